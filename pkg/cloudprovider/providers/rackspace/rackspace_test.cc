#include "pkg/cloudprovider/providers/rackspace/rackspace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/cloudprovider/providers/openstack/fake/fake.h"

namespace unicorv::pkg::cloudprovider::rackspace {
namespace {

using namespace std::chrono_literals;

TEST(RackspaceConfig, TablesAndRefusals) {
  auto c = ReadConfig("[global]\nUsername = u\nAPI-KEY = k\nregion = DFW\ndomain-id = d\n[LoadBalancer]\nmonitor-delay = 5s\n");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->Global.ApiKey, "k");
  EXPECT_EQ(c->Global.Region, "DFW");
  EXPECT_EQ(c->LoadBalancer.MonitorDelay, 5s);
  for (const char* bad : {"[Global]\ntrust-id = t\n", "[Route]\nrouter-id = r\n", "[LoadBalancer]\nlb-version = v2\n",
                          "[LoadBalancer]\nmonitor-max-retries = x\n"}) {
    EXPECT_FALSE(ReadConfig(bad).ok()) << bad;
  }
}

TEST(RackspaceAddresses, FirstOfPrivateThenPublicThenAccess) {
  openstack::Server s{"id", "n", "198.51.100.7", "", {{"private", {{"", ""}}}, {"public", {{"", "203.0.113.4"}, {"", "x"}}}}};
  EXPECT_EQ(*AddressOfServer(s), "203.0.113.4");
  EXPECT_TRUE(ServerHasAddress(s, "198.51.100.7"));
  EXPECT_FALSE(ServerHasAddress(s, "x")) << "only the first address of a network counts";
  EXPECT_TRUE(base::Is(AddressOfServer(openstack::Server{}).status(), openstack::kNoHostAddress));
}

class RackspaceFake : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = *fakecloud::Pki::New();
    fake_ = *openstack::fake::FakeOpenStack::Start(*pki_);
    cfg_.Global.AuthUrl = fake_->Url() + "/identity/v2.0";
    cfg_.Global.Username = "corv";
    cfg_.Global.ApiKey = "key-1";
    cfg_.Global.Region = "RegionOne";
    cfg_.Global.CAFile = pki_->ca_file;
    settings_.metadata_file = pki_->dir + "/configdrive/meta_data.json";
    settings_.request_timeout = 30s;
    fake_->AddServer({"id-1", "node-1", "ACTIVE", {{"private", {{"fixed", "10.0.0.1"}}}}, "203.0.113.1"});
    fake_->AddServer({"id-2", "node.2", "ACTIVE", {{"public", {{"fixed", "203.0.113.2"}}}}, ""});
    fake_->AddServer({"id-3", "nodex2", "ACTIVE", {{"private", {{"fixed", "10.0.0.3"}}}}, ""});
  }
  std::unique_ptr<Rackspace> New() {
    auto r = Rackspace::New(cfg_, settings_);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? std::move(*r) : nullptr;
  }

  std::unique_ptr<fakecloud::Pki> pki_;
  std::unique_ptr<openstack::fake::FakeOpenStack> fake_;
  Config cfg_;
  Settings settings_;
};

TEST_F(RackspaceFake, ApiKeyTokenAndServersByNameOrAddress) {
  auto r = New();
  ASSERT_TRUE(r);
  EXPECT_NE(fake_->LastAuth().find("RAX-KSKEY:apiKeyCredentials"), std::string::npos) << fake_->LastAuth();
  EXPECT_EQ(r->ProviderName(), "rackspace");
  EXPECT_EQ(r->GetRoutes(), nullptr);
  EXPECT_EQ(r->GetZones()->GetZone()->Region, "RegionOne");
  EXPECT_EQ(r->GetZones()->GetZone()->FailureDomain, "");
  Instances* in = r->GetInstances();
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(*in->InstanceID("node.2"), "id-2");  // the dot is literal: "nodex2" is not a second match
  EXPECT_EQ(*in->ExternalID("10.0.0.3"), "id-3");   // an address is looked up among all servers
  EXPECT_EQ(*in->NodeAddresses("node.2"),
            (std::vector<api::NodeAddress>{{"InternalIP", "203.0.113.2"}, {"ExternalIP", "203.0.113.2"}}));
  EXPECT_EQ(in->InstanceID("missing").status().message(), "Failed to find object");
  EXPECT_NE(r->LocalInstanceID().status().message().find("Cannot open"), std::string::npos);

  cfg_.Global.ApiKey = "wrong";
  EXPECT_FALSE(Rackspace::New(cfg_, settings_).ok());
}

TEST_F(RackspaceFake, TheConfigDriveAnswersOnlyForTheLocalNode) {
  std::filesystem::create_directories(pki_->dir + "/configdrive");
  std::ofstream(settings_.metadata_file) << R"({"uuid":"id-1","name":"Node-1"})";
  auto r = New();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->LocalInstanceID(), "id-1");
  Instances* in = r->GetInstances();
  EXPECT_EQ(*in->InstanceID("node-1"), "id-1");
  EXPECT_EQ(*in->InstanceID("node.2"), "id-2") << "another node is not the local machine";
  EXPECT_EQ(*in->NodeAddresses("node-1"),
            (std::vector<api::NodeAddress>{{"InternalIP", "10.0.0.1"}, {"ExternalIP", "10.0.0.1"}}));
  EXPECT_EQ(fake_->server().Count("GET", "/servers/id-1"), 1u) << "the local server is read by its ID";
  std::ofstream(settings_.metadata_file) << "{";
  EXPECT_NE(r->LocalInstanceID().status().message().find("Cannot parse"), std::string::npos);
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::rackspace
