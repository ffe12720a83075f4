#include "pkg/credentialprovider/azure/azure.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <mutex>

#include "base/http/test_util.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"

namespace unicorv::pkg::credentialprovider::azure {
namespace {

namespace bt = ::unicorv::base::http::testing;

struct FakeAzure {
  FakeAzure()
      : srv([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
          std::lock_guard<std::mutex> l(mu);
          if (r.path == "/tenant-1/oauth2/token") {
            ++tokens;
            form = r.msg.body();
            (void)w.Send(bt::Text(200, R"({"access_token":"arm-token","expires_in":"3600"})"));
            return;
          }
          // Two pages; the first names the second.
          if (r.path == "/subscriptions/sub-1/providers/Microsoft.ContainerRegistry/registries") {
            bearer = std::string(r.msg[base::http::bh::field::authorization]);
            ++pages;
            (void)w.Send(bt::Text(200, R"({"value":[{"properties":{"loginServer":"one.azurecr.io"}},
                                                   {"properties":{"loginServer":"two.azurecr.io"}}],
                                          "nextLink":")" + next + R"("})"));
            return;
          }
          if (r.path == "/page-2") {
            ++pages;
            (void)w.Send(bt::Text(200, R"({"value":[{"properties":{"loginServer":"three.azurecr.io"}}]})"));
            return;
          }
          (void)w.Send(bt::Text(404, ""));
        }) {}
  std::mutex mu;
  int tokens = 0, pages = 0;
  std::string form, bearer;
  bt::TestServer srv;
  std::string next = "http://" + srv.addr + "/page-2?api-version=2017-10-01";
};

Settings SettingsFor(const FakeAzure& fake, const base::testing::TempDir& dir) {
  Settings s;
  s.config_file = dir.path() + "/azure.yaml";
  std::ofstream(s.config_file) << "cloud: AzurePublicCloud\ntenantId: tenant-1\nsubscriptionId: sub-1\n"
                                  "aadClientId: client-1\naadClientSecret: s3cret\n";
  s.active_directory_endpoint = "http://" + fake.srv.addr;
  s.resource_manager_endpoint = "http://" + fake.srv.addr + "/";
  return s;
}

// Each refusal says why in the log, and none asks Azure for a token.
TEST(AzureProviderTest, DisabledWithoutAUsableConfiguration) {
  FakeAzure fake;
  base::testing::TempDir dir;
  const std::string file = dir.path() + "/given.yaml";
  const std::string not_loaded = "Failed to load config from file: " + file;
  struct Case {
    const char* what;
    std::optional<std::string> text;  // none: no file
    std::vector<std::string> lines;
  } cases[] = {
      {"no file", std::nullopt, {not_loaded}},
      {"no YAML", "{ not: [ closed",
       {"Failed to load azure credential file: the configuration does not parse at line 1", not_loaded}},
      {"unknown cloud", R"({"cloud":"Elsewhere","tenantId":"t","aadClientId":"c","aadClientSecret":"s"})",
       {"Failed to load azure credential file: unknown cloud environment \"Elsewhere\"", not_loaded}},
      // The secret is the registries' password: without it there is nothing to file.
      {"no client secret", "tenantId: tenant-1\nsubscriptionId: sub-1\naadClientId: client-1\n"
                           "useManagedIdentityExtension: true\n",
       {"Failed to create service principal token: the configuration names no tenant, client or client secret"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    if (c.text) std::ofstream(file) << *c.text;
    Settings s = SettingsFor(fake, dir);
    s.config_file = file;
    base::testing::LogCapture log;
    EXPECT_FALSE(NewAcrProvider(s)->Enabled()) << c.what;
    for (const auto& line : c.lines) EXPECT_TRUE(log.Has(line)) << c.what << ": " << line;
  }
  EXPECT_FALSE(NewAcrProvider(Settings{})->Enabled()) << "no option";
  {
    std::lock_guard<std::mutex> l(fake.mu);
    EXPECT_EQ(fake.tokens, 0);
  }
  EXPECT_EQ(EnvironmentFromName("AZURECHINACLOUD")->name, "AzureChinaCloud");
}

TEST(AzureProviderTest, ThePrincipalIsFiledUnderEveryRegistryOfTheSubscription) {
  FakeAzure fake;
  ASSERT_TRUE(fake.srv.error.ok());
  base::testing::TempDir dir;
  auto p = NewAcrProvider(SettingsFor(fake, dir));
  ASSERT_TRUE(p->Enabled());
  {
    std::lock_guard<std::mutex> l(fake.mu);
    EXPECT_EQ(fake.tokens, 0);  // nothing asked until credentials are wanted
  }
  auto cfg = p->Provide();
  ASSERT_EQ(cfg.size(), 3u);  // both pages
  EXPECT_EQ(cfg.at("three.azurecr.io").Username, "client-1");
  EXPECT_EQ(cfg.at("one.azurecr.io").Username, "client-1");
  EXPECT_EQ(cfg.at("two.azurecr.io").Password, "s3cret");
  p->Provide();
  std::lock_guard<std::mutex> l(fake.mu);
  EXPECT_EQ(fake.tokens, 1);  // the token is kept until it expires
  EXPECT_EQ(fake.bearer, "Bearer arm-token");
  EXPECT_NE(fake.form.find("grant_type=client_credentials"), std::string::npos);
  EXPECT_NE(fake.form.find("client_id=client-1"), std::string::npos);
}

// The token goes only to the resource manager: a next page elsewhere is
// not followed, and the first page's registries stay.
TEST(AzureProviderTest, ANextLinkElsewhereIsNotFollowed) {
  FakeAzure fake;
  ASSERT_TRUE(fake.srv.error.ok());
  bt::TestServer other([](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    ADD_FAILURE() << "the token reached another server";
    (void)w.Send(bt::Text(500, ""));
  });
  fake.next = "http://" + other.addr + "/page-2";
  base::testing::TempDir dir;
  auto p = NewAcrProvider(SettingsFor(fake, dir));
  ASSERT_TRUE(p->Enabled());
  EXPECT_EQ(p->Provide().size(), 2u);
  // A link back to the same page ends the listing too.
  {
    std::lock_guard<std::mutex> l(fake.mu);
    fake.next = "http://" + fake.srv.addr + "/subscriptions/sub-1/providers/Microsoft.ContainerRegistry/"
                "registries?api-version=2017-10-01";
    fake.pages = 0;
  }
  EXPECT_EQ(NewAcrProvider(SettingsFor(fake, dir))->Enabled(), true);
  auto again = NewAcrProvider(SettingsFor(fake, dir));
  ASSERT_TRUE(again->Enabled());
  EXPECT_EQ(again->Provide().size(), 2u);
  std::lock_guard<std::mutex> l(fake.mu);
  EXPECT_EQ(fake.pages, 1);
}

}  // namespace
}  // namespace unicorv::pkg::credentialprovider::azure
