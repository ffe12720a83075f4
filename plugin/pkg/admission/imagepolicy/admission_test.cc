/*
 * Tests the plugin in three ways: Admit with a fake client and clock, the configuration reader
 * alone, and the registered plugin against an HTTPS server. In the first group the fake counts its
 * calls and keeps the last review, so an unchanged count shows that an answer came from the cache.
 * Time there moves only when a test steps the clock.
 */
#include "plugin/pkg/admission/imagepolicy/admission.h"

#include <gtest/gtest.h>

#include "machinery/api/errors/errors.h"
#include "pkg/api/types.h"
#include "server/admission/attributes.h"
#include "server/authentication/testing/fakewebhook.h"
#include "server/authentication/testing/tempdir.h"

namespace unicorv::plugin::pkg::admission::imagepolicy {
namespace {

namespace api = ::unicorv::pkg::api;
using sadmission::AttributesRecord;
using sadmission::Error;
using namespace std::chrono_literals;

// Allows images that start with "good/"; fails while `down`.
struct FakeWebhook : ReviewClient {
  Error Review(const sadmission::request::Context&, const imagepolicy::ImageReview& review,
               imagepolicy::ImageReview* answer) const override {
    // Counted and kept before the failure check, so calls made while `down` is set are seen as
    // well.
    ++calls;
    last = review;
    if (down) return Error(base::Unavailable("connection refused"));
    // Starts as allowed, and a single bad image turns the whole answer: "good/app" with
    // "evil/miner" is denied.
    answer->Status.Allowed = true;
    for (const auto& c : review.Spec.Containers) {
      if (!c.Image.starts_with("good/")) {
        answer->Status.Allowed = false;
        answer->Status.Reason = reason;
      }
    }
    return {};
  }
  // Review is const in the interface, so what it records has to be mutable.
  mutable int calls = 0;
  mutable imagepolicy::ImageReview last;
  bool down = false;
  std::string reason = "not from our registry";
};

class ImagePolicyTest : public ::testing::Test {
 protected:
  // Builds a new pod on each call with a fixed name and namespace, so only the images and
  // annotations can change the cache key.
  Error Admit(ImagePolicyWebhook& plugin, const std::vector<std::string>& images,
              std::map<std::string, std::string> annotations = {}, api::Pod* out = nullptr) {
    api::Pod pod;
    pod.ObjectMeta.Name = "web";
    pod.ObjectMeta.Annotations = std::move(annotations);
    for (const auto& i : images) pod.Spec.Containers.push_back({.Name = "c", .Image = i});
    auto obj = machinery::runtime::MakeObject(pod);
    Error err = plugin.Admit(sadmission::request::Context(),
                             AttributesRecord({"", "v1", "Pod"}, "team", "web", {"", "v1", "pods"}, "",
                                              sadmission::Operation::kCreate, obj, nullptr, nullptr));
    // Read from obj, which was handed to the plugin, so that annotations added by Admit are
    // visible to the caller.
    if (out) *out = *obj->As<api::Pod>();
    return err;
  }
  // Plugins keep a pointer to this clock; they are locals of the test bodies, so the fixture
  // outlives them.
  base::clock::FakeClock clock_;
  std::shared_ptr<FakeWebhook> webhook_ = std::make_shared<FakeWebhook>();
};

TEST_F(ImagePolicyTest, AnswersAndTheirCache) {
  Config config;
  // The 11 s step below falls between the two TTLs: past the 10 s of a denial, short of the 60 s
  // of an allowance.
  config.allow_ttl = 60s;
  config.deny_ttl = 10s;
  ImagePolicyWebhook plugin(webhook_, config, &clock_);

  EXPECT_FALSE(Admit(plugin, {"good/app"}));
  EXPECT_EQ(Admit(plugin, {"good/app", "evil/miner"}).Text(),
            R"(pods "web" is forbidden: image policy webhook backend denied one or more images: not from our registry)");
  // Two different image lists make two keys, hence two calls.
  EXPECT_EQ(webhook_->calls, 2);
  // Both answers come from the cache now.
  EXPECT_FALSE(Admit(plugin, {"good/app"}));
  EXPECT_TRUE(machinery::api::errors::IsForbidden(Admit(plugin, {"good/app", "evil/miner"})));
  EXPECT_EQ(webhook_->calls, 2);
  // A denial is asked again after its shorter TTL; the allowance is not.
  clock_.Step(11s);
  // A cached denial would still name the registry, so the general text expected next proves a new
  // answer.
  webhook_->reason = "";
  EXPECT_EQ(Admit(plugin, {"good/app", "evil/miner"}).Text(),
            R"(pods "web" is forbidden: one or more images rejected by webhook backend)");
  EXPECT_FALSE(Admit(plugin, {"good/app"}));
  // The third call is the renewed denial; the allowance, 11 s old, still came from the cache.
  EXPECT_EQ(webhook_->calls, 3);
}

TEST_F(ImagePolicyTest, WhatTheReviewCarries) {
  ImagePolicyWebhook plugin(webhook_, Config(), &clock_);
  // One key for each outcome: a domain with the suffix, a foreign domain, and a key with no slash.
  // Only the first may reach the review.
  ASSERT_FALSE(Admit(plugin, {"good/app"},
                     {{"mycluster.image-policy.corvane.internal/ticket", "1234"}, {"other.corvane.internal/x", "y"},
                      {"image-policy.corvane.internal", "no slash"}}));
  const auto& spec = webhook_->last.Spec;
  // Stops the test here if the list has another size, since the next line indexes it.
  ASSERT_EQ(spec.Containers.size(), 1u);
  EXPECT_EQ(spec.Containers[0].Image, "good/app");
  EXPECT_EQ(spec.Namespace, "team");
  EXPECT_EQ(spec.Annotations, (std::map<std::string, std::string>{{"mycluster.image-policy.corvane.internal/ticket", "1234"}}));
}

TEST_F(ImagePolicyTest, AnUnreachableWebhook) {
  webhook_->down = true;
  // A plain Config has default_allow false, so the failed call refuses the pod and the client's
  // error becomes the reason.
  ImagePolicyWebhook closed(webhook_, Config(), &clock_);
  Error err = Admit(closed, {"good/app"});
  EXPECT_EQ(err.Text(), R"(pods "web" is forbidden: connection refused)");

  Config open_config;
  open_config.default_allow = true;
  ImagePolicyWebhook open(webhook_, open_config, &clock_);
  api::Pod got;
  // Admitted although the fake would deny this image, because no answer came; the annotation is
  // what tells such a pod apart.
  EXPECT_FALSE(Admit(open, {"evil/miner"}, {}, &got));
  EXPECT_EQ(got.ObjectMeta.Annotations.at(kFailedOpenAnnotation), "true");
  // Failures are not cached.
  webhook_->down = false;
  // The same plugin and image, now with an answer: had the earlier admission been cached, this
  // would pass.
  EXPECT_TRUE(machinery::api::errors::IsForbidden(Admit(open, {"evil/miner"})));
}

TEST(ImagePolicyConfig, Read) {
  // Each value differs from its default, so a key that is ignored makes its check fail.
  auto c = ReadConfig("imagePolicy:\n  corvConfigFile: /etc/webhook.conf\n  allowTTL: 50\n  denyTTL: 5\n"
                      "  retryBackoff: 100\n  defaultAllow: true\n");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->corv_config_file, "/etc/webhook.conf");
  EXPECT_EQ(c->allow_ttl, 50s);
  EXPECT_EQ(c->deny_ttl, 5s);
  EXPECT_EQ(c->retry_backoff, 100ms);
  EXPECT_TRUE(c->default_allow);
  // JSON goes through the same reader. With just the required key given, the defaults must show: 5
  // minutes is 300 s.
  auto d = ReadConfig(R"({"imagePolicy":{"corvConfigFile":"/k"}})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->allow_ttl, 300s);
  EXPECT_EQ(d->deny_ttl, 30s);
  EXPECT_EQ(d->retry_backoff, 500ms);
  EXPECT_FALSE(d->default_allow);
  // One mistake per row, with the whole message compared. 3600 s is 60 minutes against a limit of
  // 30, and 600000 ms is 10 minutes against a limit of 5.
  const struct {
    const char* text;
    const char* message;
  } bad[] = {
      {"", "no imagePolicy section in the configuration"},
      {"other: 1", "no imagePolicy section in the configuration"},
      {"imagePolicy: {}", "imagePolicy.corvConfigFile is required"},
      {"imagePolicy:\n  corvConfigFile: /k\n  allowTTL: 0", "imagePolicy.allowTTL 0 is out of range"},
      {"imagePolicy:\n  corvConfigFile: /k\n  allowTTL: soon", "imagePolicy.allowTTL must be a whole number"},
      {"imagePolicy:\n  corvConfigFile: /k\n  denyTTL: 3600", "imagePolicy.denyTTL 3600 is out of range"},
      {"imagePolicy:\n  corvConfigFile: /k\n  retryBackoff: 600000", "imagePolicy.retryBackoff 600000 is out of range"},
      {"imagePolicy:\n  corvConfigFile: /k\n  defaultAllow: maybe", "imagePolicy.defaultAllow must be a boolean"},
  };
  for (const auto& c : bad) {
    auto got = ReadConfig(std::string(c.text));
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.status().message(), c.message) << c.text;
  }
  // No configuration at all has its own message, apart from one that was given but lacks the
  // section.
  EXPECT_EQ(ReadConfig(std::nullopt).status().message(), "no config specified");
}

// Built by the registry from its configuration, against a webhook served
// over HTTPS.
TEST(ImagePolicyRegistered, AsksTheConfiguredWebhook) {
  namespace t = server::authentication::testing;
  // Searches the raw request body, so the verdict depends on what was really sent over the
  // connection.
  t::FakeWebhook hook([](const base::http::ServerRequest& r) {
    const bool bad = std::string(r.msg.body()).find("evil/") != std::string::npos;
    return t::JSONAnswer(200, std::string(R"({"apiVersion":"imagepolicy.cvz.internal/v1alpha1","kind":"ImageReview",)") +
                                  (bad ? R"("status":{"allowed":false,"reason":"no"}})" : R"("status":{"allowed":true}})"));
  });
  ASSERT_TRUE(hook.ok());
  t::TempDir dir;
  // Has to exist before InitPlugin, because the factory builds the client from this path right
  // away.
  const std::string file = dir.Write("hook.yaml", hook.ConfigYAML());
  sadmission::Plugins plugins;
  Register(plugins);
  // The plugin implements no Wants interface, so an initializer that does nothing is enough.
  struct NoInit : sadmission::PluginInitializer {
    void Initialize(sadmission::Interface&) const override {}
  };
  auto plugin = plugins.InitPlugin(kPluginName, "imagePolicy:\n  corvConfigFile: " + file + "\n", NoInit());
  ASSERT_TRUE(plugin.ok()) << plugin.status().message();
  auto admit = [&](const std::string& image) {
    api::Pod pod;
    pod.ObjectMeta.Name = "web";
    pod.Spec.Containers = {{.Name = "c", .Image = image}};
    return (*plugin)->Admit(sadmission::request::Context(),
                            AttributesRecord({"", "v1", "Pod"}, "team", "web", {"", "v1", "pods"}, "",
                                             sadmission::Operation::kCreate, machinery::runtime::MakeObject(pod),
                                             nullptr, nullptr));
  };
  EXPECT_FALSE(admit("good/app"));
  // Checks the JSON form of the review, where the member Image is written as "image".
  EXPECT_NE(hook.LastBody().find(R"("image":"good/app")"), std::string::npos) << hook.LastBody();
  // Another image is another key, so the allowance just cached does not apply and the webhook is
  // asked again.
  EXPECT_EQ(admit("evil/miner").Text(),
            R"(pods "web" is forbidden: image policy webhook backend denied one or more images: no)");
  auto unconfigured = plugins.InitPlugin(kPluginName, std::nullopt, NoInit());
  ASSERT_FALSE(unconfigured.ok());
  // Looks for the reader's message inside the error, so text added around it on the way out does
  // not matter.
  EXPECT_NE(unconfigured.status().message().find("no config specified"), std::string::npos)
      << unconfigured.status().message();
}

}  // namespace
}  // namespace unicorv::plugin::pkg::admission::imagepolicy
