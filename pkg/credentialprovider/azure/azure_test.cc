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
          if (r.path == "/subscriptions/sub-1/providers/Microsoft.ContainerRegistry/registries") {
            bearer = std::string(r.msg[base::http::bh::field::authorization]);
            (void)w.Send(bt::Text(200, R"({"value":[{"properties":{"loginServer":"one.azurecr.io"}},
                                                   {"properties":{"loginServer":"two.azurecr.io"}}]})"));
            return;
          }
          (void)w.Send(bt::Text(404, ""));
        }) {}
  std::mutex mu;
  int tokens = 0;
  std::string form, bearer;
  bt::TestServer srv;
};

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
  Settings s;
  s.config_file = dir.path() + "/azure.yaml";
  std::ofstream(s.config_file) << "cloud: AzurePublicCloud\ntenantId: tenant-1\nsubscriptionId: sub-1\n"
                                  "aadClientId: client-1\naadClientSecret: s3cret\n";
  s.active_directory_endpoint = "http://" + fake.srv.addr;
  s.resource_manager_endpoint = "http://" + fake.srv.addr + "/";
  auto p = NewAcrProvider(s);
  ASSERT_TRUE(p->Enabled());
  {
    std::lock_guard<std::mutex> l(fake.mu);
    EXPECT_EQ(fake.tokens, 0);  // nothing asked until credentials are wanted
  }
  auto cfg = p->Provide();
  ASSERT_EQ(cfg.size(), 2u);
  EXPECT_EQ(cfg.at("one.azurecr.io").Username, "client-1");
  EXPECT_EQ(cfg.at("two.azurecr.io").Password, "s3cret");
  p->Provide();
  std::lock_guard<std::mutex> l(fake.mu);
  EXPECT_EQ(fake.tokens, 1);  // the token is kept until it expires
  EXPECT_EQ(fake.bearer, "Bearer arm-token");
  EXPECT_NE(fake.form.find("grant_type=client_credentials"), std::string::npos);
  EXPECT_NE(fake.form.find("client_id=client-1"), std::string::npos);
}

}  // namespace
}  // namespace unicorv::pkg::credentialprovider::azure
