#include "pkg/credentialprovider/azure/azure.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "base/http/test_util.h"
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

TEST(AzureProviderTest, DisabledWithoutAUsableConfiguration) {
  base::testing::TempDir dir;
  Settings s;
  EXPECT_FALSE(NewAcrProvider(s)->Enabled());
  s.config_file = dir.path() + "/missing.json";
  EXPECT_FALSE(NewAcrProvider(s)->Enabled());
  s.config_file = dir.path() + "/bad.json";
  std::ofstream(s.config_file) << "{ not: [ closed";
  EXPECT_FALSE(NewAcrProvider(s)->Enabled());
  std::ofstream(s.config_file) << R"({"cloud":"Elsewhere","tenantId":"t","aadClientId":"c","aadClientSecret":"s"})";
  EXPECT_FALSE(NewAcrProvider(s)->Enabled());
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
