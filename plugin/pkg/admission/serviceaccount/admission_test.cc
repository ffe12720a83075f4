/*
 * Drives the plugin with in-memory listers that hold a few accounts and tokens in the namespace
 * "team". The fixture's Admit wraps a pod in a create request, runs the plugin and copies the
 * changed pod back, so tests can look at both the error and the result. One test follows the
 * default path in detail, a table covers variations and refusals, and the last checks which
 * requests are left alone.
 */
#include "plugin/pkg/admission/serviceaccount/admission.h"

#include <gtest/gtest.h>

#include <map>

#include "machinery/api/errors/errors.h"
#include "server/admission/attributes.h"

namespace unicorv::plugin::pkg::admission::serviceaccount {
namespace {

namespace apierrors = machinery::api::errors;
using machinery::runtime::MakeObject;
using sadmission::AttributesRecord;
using sadmission::Error;
using sadmission::Operation;

// Accounts are keyed as "namespace/name", for example "team/default".
struct FakeAccounts : listers::ServiceAccountLister {
  listers::Got<api::ServiceAccount> Get(const std::string& ns, const std::string& name) const override {
    auto it = accounts.find(ns + "/" + name);
    // It has to be a real not-found error, because the plugin words that case differently from
    // other lookup failures.
    if (it == accounts.end()) return {{}, apierrors::ToError(apierrors::NewNotFound({"", "serviceaccount"}, name))};
    return {it->second, {}};
  }
  std::map<std::string, api::ServiceAccount> accounts;
};

// Keeps the secrets in insertion order, which lets the fixture put the larger token name first.
struct FakeSecrets : listers::SecretLister {
  listers::Got<std::vector<api::Secret>> List(const std::string& ns) const override {
    std::vector<api::Secret> out;
    for (const auto& s : secrets) {
      if (s.ObjectMeta.Namespace == ns) out.push_back(s);
    }
    return {out, {}};
  }
  std::vector<api::Secret> secrets;
};

// The UID is derived from the name, so "builder" gets "builder-uid"; tokens meant to match must be
// made with that same form.
api::ServiceAccount Account(const std::string& name, std::vector<std::string> secrets) {
  api::ServiceAccount sa;
  sa.ObjectMeta.Name = name;
  sa.ObjectMeta.Namespace = "team";
  sa.ObjectMeta.UID = name + "-uid";
  for (auto& s : secrets) sa.Secrets.push_back({.Name = s});
  return sa;
}

// Carries the type and both annotations that the plugin compares, so a test can break the match by
// changing the account or the UID alone.
api::Secret Token(const std::string& name, const std::string& account, const std::string& uid) {
  api::Secret s;
  s.ObjectMeta.Name = name;
  s.ObjectMeta.Namespace = "team";
  s.Type = api::kSecretTypeServiceAccountToken;
  s.ObjectMeta.Annotations = {{api::kServiceAccountNameKey, account}, {api::kServiceAccountUIDKey, uid}};
  return s;
}

// An empty account leaves the choice to the plugin. The pod has one init and one ordinary
// container, so mounts can be checked in both lists.
api::Pod PodWith(std::string account = "") {
  api::Pod p;
  p.ObjectMeta.Name = "web";
  p.Spec.ServiceAccountName = std::move(account);
  api::Container c;
  c.Name = "app";
  p.Spec.Containers = {c};
  p.Spec.InitContainers = {c};
  p.Spec.InitContainers[0].Name = "setup";
  return p;
}

class ServiceAccountTest : public ::testing::Test {
 protected:
  ServiceAccountTest() : accounts_(std::make_shared<FakeAccounts>()), secrets_(std::make_shared<FakeSecrets>()) {
    // No synced function is passed, so the tests do not wait for the listers.
    plugin_.SetListers(accounts_, secrets_);
    // "default-token-b" comes before "default-token-a" here and in the stored secrets, so picking
    // the first match would fail the test. "unrelated" has no stored secret and must be passed
    // over.
    auto def = Account("default", {"default-token-b", "default-token-a", "unrelated"});
    def.ImagePullSecrets = {{.Name = "registry"}};
    accounts_->accounts["team/default"] = def;
    // The account lists "builder-token", but that token is stored below with "old-uid", so the
    // account has no usable token.
    accounts_->accounts["team/builder"] = Account("builder", {"builder-token"});
    auto strict = Account("strict", {"strict-token", "allowed"});
    strict.ObjectMeta.Annotations[kEnforceMountableSecretsAnnotation] = "true";
    accounts_->accounts["team/strict"] = strict;
    // With no secrets listed, this account stands for one whose token has not been made yet.
    accounts_->accounts["team/fresh"] = Account("fresh", {});
    secrets_->secrets = {Token("default-token-b", "default", "default-uid"),
                         Token("default-token-a", "default", "default-uid"),
                         // A token of an earlier account of the same name.
                         Token("builder-token", "builder", "old-uid"), Token("strict-token", "strict", "strict-uid")};
  }
  Error Admit(api::Pod& pod) {
    auto obj = MakeObject(pod);
    Error err = plugin_.Admit(sadmission::request::Context(),
                              AttributesRecord({"", "v1", "Pod"}, "team", "web", {"", "v1", "pods"}, "",
                                               Operation::kCreate, obj, nullptr, nullptr));
    // The plugin edits the object inside obj, so the result is copied back to the caller's pod,
    // even after an error.
    pod = *obj->As<api::Pod>();
    return err;
  }

  std::shared_ptr<FakeAccounts> accounts_;
  std::shared_ptr<FakeSecrets> secrets_;
  ServiceAccount plugin_;
};

// A pod that names nothing gets the account, one token volume, a read-only mount in both kinds of
// container, and the pull secret.
TEST_F(ServiceAccountTest, DefaultAccountAndTokenVolume) {
  api::Pod pod = PodWith();
  ASSERT_FALSE(Admit(pod));
  EXPECT_EQ(pod.Spec.ServiceAccountName, "default");
  ASSERT_EQ(pod.Spec.Volumes.size(), 1u);
  EXPECT_EQ(pod.Spec.Volumes[0].Name, "default-token-a");
  ASSERT_TRUE(pod.Spec.Volumes[0].VolumeSource.Secret);
  EXPECT_EQ(pod.Spec.Volumes[0].VolumeSource.Secret->SecretName, "default-token-a");
  for (const auto* list : {&pod.Spec.Containers, &pod.Spec.InitContainers}) {
    ASSERT_EQ((*list)[0].VolumeMounts.size(), 1u);
    const auto& m = (*list)[0].VolumeMounts[0];
    EXPECT_EQ(m.Name, "default-token-a");
    EXPECT_TRUE(m.ReadOnly);
    EXPECT_EQ(m.MountPath, "/var/run/secrets/corvane.internal/serviceaccount");
  }
  ASSERT_EQ(pod.Spec.ImagePullSecrets.size(), 1u);
  EXPECT_EQ(pod.Spec.ImagePullSecrets[0].Name, "registry");
}

TEST_F(ServiceAccountTest, Cases) {
  struct Case {
    const char* what;
    api::Pod pod;
    std::string error;
    // The size and volume name are checked only for cases that expect no error, so refusals leave
    // them at their defaults.
    size_t volumes = 0;
    std::string volume;  // name of the token volume, when one is expected
  };
  auto own_mount = PodWith();
  own_mount.Spec.Containers[0].VolumeMounts = {{.Name = "mine", .MountPath = kDefaultAPITokenMountPath}};
  // This volume has no secret source, so it cannot serve as the token volume. A second one is
  // added, which the init container mounts.
  own_mount.Spec.Volumes = {{.Name = "mine"}};
  auto clash = PodWith();
  // The name is the token's but the volume does not hold the secret, so the plugin must not reuse
  // it and has to find another name.
  clash.Spec.Volumes = {{.Name = "default-token-a"}};
  auto opt_out = PodWith();
  opt_out.Spec.AutomountServiceAccountToken = false;
  auto mirror = PodWith();
  // The plugin looks only for the key, so the value is arbitrary.
  mirror.ObjectMeta.Annotations["corvane.internal/config.mirror"] = "x";
  auto mirror_sa = mirror;
  mirror_sa.Spec.ServiceAccountName = "default";
  auto mirror_secret = mirror;
  api::Volume sv;
  sv.Name = "s";
  sv.VolumeSource.Secret.emplace();
  sv.VolumeSource.Secret->SecretName = "creds";
  mirror_secret.Spec.Volumes = {sv};
  auto strict_bad = PodWith("strict");
  strict_bad.Spec.Volumes = {sv};
  auto strict_ok = PodWith("strict");
  // The earlier pods hold their own copies of sv, so changing the secret name here leaves
  // strict_bad with "creds".
  sv.VolumeSource.Secret->SecretName = "allowed";
  strict_ok.Spec.Volumes = {sv};
  auto strict_odd = PodWith("strict");
  // Holds a quote and a newline, both of which must appear escaped in the refusal.
  sv.VolumeSource.Secret->SecretName = "cr\"eds\n";
  strict_odd.Spec.Volumes = {sv};

  std::vector<Case> cases = {
      {"a mount of its own at the token path is kept", own_mount, "", 2, "default-token-a"},
      {"a clashing volume name gets a suffix", clash, "", 2, "default-token-a-1"},
      {"opting out mounts nothing", opt_out, "", 0, ""},
      {"a missing account", PodWith("ghost"),
       R"(pods "web" is forbidden: service account team/ghost was not found, retry after the service account is created)"},
      {"a token of an earlier account of the name", PodWith("builder"),
       R"(No API token found for service account "builder", retry after the token is automatically created and added to the service account)"},
      {"no token yet", PodWith("fresh"),
       R"(No API token found for service account "fresh", retry after the token is automatically created and added to the service account)"},
      {"a mirror pod", mirror, "", 0, ""},
      {"a mirror pod with an account", mirror_sa,
       R"(pods "web" is forbidden: a mirror pod may not reference service accounts)"},
      {"a mirror pod with a secret", mirror_secret, R"(pods "web" is forbidden: a mirror pod may not reference secrets)"},
      {"an unlisted secret under enforcement", strict_bad,
       R"(pods "web" is forbidden: volume with secret.secretName="creds" is not allowed because service account strict does not reference that secret)"},
      {"an unlisted secret's name is quoted with escapes", strict_odd,
       R"(pods "web" is forbidden: volume with secret.secretName="cr\"eds\n" is not allowed because service account strict does not reference that secret)"},
      {"a listed secret under enforcement", strict_ok, "", 2, "strict-token"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Error err = Admit(c.pod);
    EXPECT_EQ(err.Text(), c.error);
    // A refused pod may be partly changed, so its volumes are not compared.
    if (err) continue;
    EXPECT_EQ(c.pod.Spec.Volumes.size(), c.volumes);
    if (c.volume.empty()) continue;
    // The plugin appends its volume and mounts, so they are last. For strict_ok that means "s"
    // first and "strict-token" second.
    EXPECT_EQ(c.pod.Spec.Volumes.back().Name, c.volume);
    EXPECT_EQ(c.pod.Spec.InitContainers[0].VolumeMounts.back().Name, c.volume);
  }
  // A missing token is a server timeout, which clients retry.
  api::Pod fresh = PodWith("fresh");
  // The table compares only text; this checks the kind of error as well.
  EXPECT_TRUE(apierrors::IsServerTimeout(Admit(fresh)));

  // The container that mounted its own volume at the path keeps it alone.
  Admit(own_mount);
  // The table took a copy of own_mount, so this pod has been through the plugin just once.
  ASSERT_EQ(own_mount.Spec.Containers[0].VolumeMounts.size(), 1u);
  EXPECT_EQ(own_mount.Spec.Containers[0].VolumeMounts[0].Name, "mine");
}

// Updates are declined by Handles, while a request for a subresource is let through by Admit
// without touching the pod.
TEST_F(ServiceAccountTest, OnlyPodCreates) {
  EXPECT_TRUE(plugin_.Handles(Operation::kCreate));
  EXPECT_FALSE(plugin_.Handles(Operation::kUpdate));
  api::Pod pod = PodWith();
  auto obj = MakeObject(pod);
  EXPECT_FALSE(plugin_.Admit(sadmission::request::Context(),
                             AttributesRecord({"", "v1", "Pod"}, "team", "web", {"", "v1", "pods"}, "binding",
                                              Operation::kCreate, obj, nullptr, nullptr)));
  // Still empty although a plain create would have set "default", which proves the early return.
  EXPECT_TRUE(obj->As<api::Pod>()->Spec.ServiceAccountName.empty());
  // Both listers are missing here, and the account lister is the one reported because it is
  // checked first.
  ServiceAccount bare;
  EXPECT_EQ(bare.Validate().Text(), "missing service account lister");
}

}  // namespace
}  // namespace unicorv::plugin::pkg::admission::serviceaccount
