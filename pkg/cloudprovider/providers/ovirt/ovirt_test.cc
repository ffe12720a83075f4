#include "pkg/cloudprovider/providers/ovirt/ovirt.h"

#include <gtest/gtest.h>

#include <sstream>

#include "pkg/cloudprovider/fakecloud/pki.h"
#include "pkg/cloudprovider/providers/ovirt/fake/fake.h"

namespace unicorv::pkg::cloudprovider::ovirt {
namespace {

constexpr char kVms[] = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<vms>
  <vm href="/ovirt-engine/api/vms/u-1" id="u-1">
    <name>one</name>
    <status><state>UP</state></status>
    <guest_info><ips><ip address="10.0.0.11"/><ip address="10.0.0.12"/><ip address="fe80::1"/></ips>
      <fqdn>node-1.example</fqdn></guest_info>
  </vm>
  <vm id="u-2"><name>two</name><status><state>down</state></status>
    <guest_info><fqdn>node-2.example</fqdn></guest_info></vm>
  <vm id="u-3"><name>three</name><status><state>up</state></status><guest_info/></vm>
  <vm id="u-4"><name>four</name><status><state>up</state></status>
    <guest_info><ips><ip address="2001:0db8:0:0::7"/></ips><fqdn>node-4.example</fqdn></guest_info></vm>
  <vm id="u-5"><name>five</name><status><state>Up</state></status><guest_info><fqdn>localhost</fqdn></guest_info></vm>
  <vm id="u-6"><name>six</name><status><state>up</state></status>
    <guest_info><ips><ip address="not-an-ip"/></ips><fqdn>bad.example</fqdn></guest_info></vm>
</vms>)";

TEST(OVirtConfig, KeysDefaultsAndRefusals) {
  auto c = ReadConfig("[CONNECTION]\nURI = https://engine/api\nUserName = me@corp\npassword = pw\n[filters]\nVMS = cluster=c1\n");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->ApiEntry, "https://engine/api");
  EXPECT_EQ(c->Username, "me@corp");
  EXPECT_EQ(c->Password, "pw");
  EXPECT_EQ(c->VmsQuery, "cluster=c1");
  EXPECT_EQ(ReadConfig("[connection]\nuri = https://e\n")->Username, kDefaultUsername);
  for (const char* bad : {"[connection]\nuser = x\n", "[global]\nuri = x\n", "[filters]\nhosts = x\n", "[connection\n",
                          "[connection]\nuri = x\n[global]\n", "[connection \"a\"]\nuri = x\n"}) {
    EXPECT_FALSE(ReadConfig(bad).ok()) << bad;
  }
}

TEST(OVirtConfig, TheVmListRequest) {
  struct Case {
    std::string uri, query, want;
  } cases[] = {
      {"https://engine/ovirt-engine/api", "", "https://engine/ovirt-engine/api/vms?search="},
      {"https://engine/ovirt-engine/api/", "", "https://engine/ovirt-engine/api/vms?search="},
      {"https://engine:8443", "", "https://engine:8443/vms?search="},
      {"https://engine/a//b/../api?x=1", "name=n* and cluster=c1", "https://engine/a/api/vms?search=name%3Dn%2A+and+cluster%3Dc1"},
      {"https://u:secret@engine/api", "", "https://engine/api/vms?search="},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.ApiEntry = c.uri;
    cfg.VmsQuery = c.query;
    auto cloud = OVirtCloud::New(cfg);
    ASSERT_TRUE(cloud.ok()) << c.uri << ": " << cloud.status().message();
    EXPECT_EQ((*cloud)->VmsRequest(), c.want) << c.uri;
  }
  Config cfg;
  EXPECT_EQ(OVirtCloud::New(cfg).status().message(), "missing ovirt uri in cloud provider configuration");
  for (const char* bad : {"http://engine/api", "engine/api", "https://"}) {
    cfg.ApiEntry = bad;
    EXPECT_FALSE(OVirtCloud::New(cfg).ok()) << bad << ": credentials go only over https";
  }
  Register();
  EXPECT_EQ(GetCloudProvider("ovirt", nullptr).status().message(), "missing configuration file for ovirt cloud provider");
  std::istringstream only_uri("[connection]\nuri = https://engine/api\n");
  auto p = GetCloudProvider("ovirt", &only_uri);
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ((*p)->ProviderName(), "ovirt");
  EXPECT_NE((*p)->GetInstances(), nullptr);
  EXPECT_EQ((*p)->GetZones(), nullptr);
  EXPECT_EQ((*p)->GetLoadBalancer(), nullptr);
  EXPECT_EQ((*p)->GetRoutes(), nullptr);
  EXPECT_EQ((*p)->GetClusters(), nullptr);
}

TEST(OVirtXml, OnlyVmsThatAreUpWithAnFqdn) {
  auto m = GetInstancesFromXml(kVms);
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)["node-1.example"].UUID, "u-1");
  EXPECT_EQ((*m)["node-1.example"].Name, "one");
  EXPECT_EQ((*m)["node-1.example"].IPAddress, "10.0.0.11") << "the first guest address";
  EXPECT_FALSE(m->count("node-2.example")) << "down";
  EXPECT_EQ((*m)["localhost"].IPAddress, "");
  auto dup = GetInstancesFromXml(
      "<vms><vm id='a'><status><state>up</state></status><guest_info><fqdn>f</fqdn></guest_info></vm>"
      "<vm id='b'><status><state>up</state></status><guest_info><fqdn>f</fqdn></guest_info></vm></vms>");
  EXPECT_EQ((*dup)["f"].UUID, "b") << "a later VM of the same FQDN wins";
  EXPECT_TRUE(GetInstancesFromXml("<vms/>")->empty());
  EXPECT_FALSE(GetInstancesFromXml("<fault><reason>Operation Failed</reason></fault>").ok());
  EXPECT_FALSE(GetInstancesFromXml("<html>").ok());
}

class OVirtEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = *fakecloud::Pki::New();
    auto e = fake::Engine::Start(*pki_, kDefaultUsername, "pw-123");
    ASSERT_TRUE(e.ok()) << e.status().message();
    engine_ = std::move(*e);
    engine_->SetVms(kVms);
  }
  std::unique_ptr<OVirtCloud> New(std::string password = "pw-123") {
    Config c;
    c.ApiEntry = engine_->Url();
    c.Password = std::move(password);
    c.CAFile = pki_->ca_file;
    c.VmsQuery = "status=up";
    auto cloud = OVirtCloud::New(c);
    EXPECT_TRUE(cloud.ok()) << cloud.status().message();
    return cloud.ok() ? std::move(*cloud) : nullptr;
  }

  std::unique_ptr<fakecloud::Pki> pki_;
  std::unique_ptr<fake::Engine> engine_;
};

TEST_F(OVirtEngine, AnswersFromAFreshVmList) {
  auto o = New();
  ASSERT_TRUE(o);
  using A = std::vector<api::NodeAddress>;
  EXPECT_EQ(*o->NodeAddresses("node-1.example"), (A{{"InternalIP", "10.0.0.11"}, {"ExternalIP", "10.0.0.11"}}));
  EXPECT_EQ(*o->NodeAddresses("node-4.example"), (A{{"InternalIP", "2001:db8::7"}, {"ExternalIP", "2001:db8::7"}}));
  auto resolved = o->NodeAddresses("localhost");
  ASSERT_TRUE(resolved.ok()) << resolved.status().message();
  EXPECT_TRUE((*resolved)[0].Address == "127.0.0.1" || (*resolved)[0].Address == "::1") << (*resolved)[0].Address;
  EXPECT_EQ(o->NodeAddresses("bad.example").status().message(), "couldn't parse address: not-an-ip");
  EXPECT_EQ(*o->ExternalID("node-1.example"), "u-1");
  EXPECT_EQ(*o->InstanceID("node-1.example"), "/u-1");
  for (const char* missing : {"node-2.example", "three", "nobody"}) {
    auto r = o->InstanceID(missing);
    EXPECT_EQ(r.status().message(), std::string("cannot find instance: ") + missing);
    EXPECT_FALSE(base::Is(r.status(), kInstanceNotFound));
  }
  EXPECT_EQ(*o->CurrentNodeName("h.example"), "h.example");
  EXPECT_EQ(*o->InstanceType("node-1.example"), "");
  EXPECT_EQ(o->NodeAddressesByProviderID("ovirt:///u-1").status().message(), "unimplemented");
  EXPECT_EQ(engine_->Searches().size(), 9u) << "every question fetches the list again";
  EXPECT_EQ(engine_->Searches()[0], "status=up");
  engine_->SetVms("<vms/>");
  EXPECT_EQ(o->ExternalID("node-1.example").status().message(), "cannot find instance: node-1.example");
}

TEST_F(OVirtEngine, RefusalsAreErrorsNotMissingInstances) {
  auto o = New("wrong-password");
  ASSERT_TRUE(o);
  auto r = o->ExternalID("node-1.example");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("HTTP 401"), std::string::npos) << r.status().message();
  EXPECT_EQ(r.status().message().find("wrong-password"), std::string::npos);
  Config c;
  c.ApiEntry = engine_->Url();
  c.Password = "pw-123";  // the fake's certificate is not among the system's roots
  auto untrusted = OVirtCloud::New(c);
  ASSERT_TRUE(untrusted.ok());
  auto t = (*untrusted)->ExternalID("node-1.example");
  EXPECT_FALSE(t.ok());
  EXPECT_EQ(t.status().message().find("pw-123"), std::string::npos);
  EXPECT_TRUE(engine_->Searches().empty());
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::ovirt
