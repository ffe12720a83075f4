#include "pkg/cloudprovider/providers/vsphere/vsphere.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "pkg/cloudprovider/fakecloud/pki.h"
#include "pkg/cloudprovider/providers/vsphere/fake/fake.h"

namespace unicorv::pkg::cloudprovider::vsphere {
namespace {

using ::testing::HasSubstr;
namespace unet = machinery::util::net;

base::Result<std::unique_ptr<VSphere>> FromText(const std::string& text) {
  std::istringstream in(text);
  UNICORV_ASSIGN_OR_RETURN(auto c, ReadConfig(&in));
  return VSphere::New(std::move(c));
}

TEST(VSphereConfig, DefaultsNormalisationAndRefusals) {
  auto vs = FromText("[Global]\nvm-name = node-a\nworking-dir = cluster/nodes//\n");
  ASSERT_TRUE(vs.ok()) << vs.status().message();
  EXPECT_EQ((*vs)->config().SCSIControllerType, "pvscsi");
  EXPECT_EQ((*vs)->config().VCenterPort, "443");
  EXPECT_EQ((*vs)->config().RoundTripperCount, 3u);
  EXPECT_EQ((*vs)->config().WorkingDir, "cluster/nodes/");
  EXPECT_EQ((*vs)->LocalInstanceID(), "node-a");
  EXPECT_EQ(*(*vs)->ExternalID("node-a"), "cluster/nodes/node-a");  // local: nothing asked
  EXPECT_EQ(*(*vs)->InstanceID("node-a"), "cluster/nodes/node-a");
  EXPECT_EQ(*(*vs)->CurrentNodeName("whatever"), "node-a");
  EXPECT_EQ((*vs)->GetZones(), nullptr);
  EXPECT_EQ(FromText("[GLOBAL]\nVM-Name = n\nworking-dir = a/./b/../c\n").value()->config().WorkingDir, "a/c/");

  auto lsi = FromText("[Global]\nvm-name = n\n[disk]\nSCSIControllerType = lsilogic-sas\n");
  ASSERT_TRUE(lsi.ok()) << lsi.status().message();
  EXPECT_EQ((*lsi)->config().SCSIControllerType, "lsilogic-sas");
  EXPECT_EQ(FromText("[Global]\nvm-name = n\n[Disk]\nscsicontrollertype = LSILOGIC-SAS\n").status().message(),
            "Controller type not supported. Please configure 'lsilogic-sas' OR 'pvscsi'");
  for (const char* bad : {"[Disk]\nscsi-controller-type = pvscsi\n", "[Global]\nzone = a\n", "[Other]\nuser = u\n",
                          "[Global]\ninsecure-flag = maybe\n", "[Global]\nsoap-roundtrip-count = -1\n"}) {
    std::istringstream in(bad);
    EXPECT_FALSE(ReadConfig(&in).ok()) << bad;
  }
  EXPECT_EQ(ReadConfig(nullptr).status().message(), "no vSphere cloud provider config file given");
  EXPECT_TRUE(CheckControllerSupported("pvscsi"));
  EXPECT_FALSE(CheckControllerSupported("lsiLogic-sas"));
}

TEST(VSphereConfig, UUIDFromProductSerial) {
  struct Case {
    std::string serial, uuid, error;
  };
  for (const auto& c : std::vector<Case>{
           {"VMware-42 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 F8\n", "421a2b3c-4d5e-6f70-8192-a3b4c5d6e7F8", ""},
           {"  VMware-421a2b3c4d5e6f708192a3b4c5d6e7f8  ", "421a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8", ""},
           {"Dell-1234", "", "Failed to match Prefix, UUID read from the file is Dell-1234"},
           {"VMware-42 1a", "", "Length check failed, UUID read from the file is VMware-42 1a"},
       }) {
    auto u = UUIDFromProductSerial(c.serial);
    if (!c.error.empty()) {
      EXPECT_EQ(u.status().message(), c.error);
    } else {
      ASSERT_TRUE(u.ok()) << u.status().message();
      EXPECT_EQ(*u, c.uuid);
    }
  }
}

class ScriptedInterfaces final : public unet::NetworkInterfacer {
 public:
  std::vector<std::pair<unet::Interface, std::vector<std::string>>> table;
  base::Result<unet::Interface> InterfaceByName(const std::string& name) const override {
    return base::NotFound(name);
  }
  base::Result<std::vector<std::string>> Addrs(const unet::Interface& iface) const override {
    for (const auto& [i, a] : table) {
      if (i.Name == iface.Name) return a;
    }
    return base::NotFound(iface.Name);
  }
  base::Result<std::vector<unet::Interface>> Interfaces() const override {
    std::vector<unet::Interface> out;
    for (const auto& [i, _] : table) out.push_back(i);
    return out;
  }
};

class VSphereFake : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = *fakecloud::Pki::New();
    auto vc = fake::VCenter::Start(*pki_, "admin", "pw");
    ASSERT_TRUE(vc.ok()) << vc.status().message();
    vc_ = std::move(*vc);
    vc_->AddDatacenter("dc1");
    vc_->AddVm({"dc1/vm/k8s/node-a", "4211aaaa-0000-0000-0000-000000000001"});
    vc_->AddVm({"dc1/vm/k8s/node-b", "4211aaaa-0000-0000-0000-000000000002", "poweredOn", false,
                {{"VM Network", {"10.0.0.2", "fe80::2", "not-an-ip"}}, {"Storage", {"192.168.0.2"}},
                 {"VM Network", {"10.0.0.2"}}}});
    vc_->AddVm({"dc1/vm/k8s/node-off", "", "poweredOff"});
    vc_->AddVm({"dc1/vm/k8s/golden", "", "poweredOff", true});
    auto host_port = vc_->HostPort();
    cfg_.VCenterIP = host_port.substr(0, host_port.rfind(':'));
    cfg_.VCenterPort = host_port.substr(host_port.rfind(':') + 1);
    cfg_.User = "admin";
    cfg_.Password = "pw";
    cfg_.Datacenter = "dc1";
    cfg_.WorkingDir = "k8s";
    cfg_.PublicNetwork = "VM Network";
    cfg_.CAFile = pki_->ca_file;
    cfg_.VMName = "node-a";
    settings_.interfaces = &ifaces_;
    settings_.product_serial_file = dir_ / "product_serial";
  }
  std::unique_ptr<VSphere> New() {
    auto vs = VSphere::New(cfg_, settings_);
    EXPECT_TRUE(vs.ok()) << vs.status().message();
    return vs.ok() ? std::move(*vs) : nullptr;
  }

  base::testing::TempDir dir_{"vsphere-test"};
  std::unique_ptr<fakecloud::Pki> pki_;
  std::unique_ptr<fake::VCenter> vc_;
  Config cfg_;
  Settings settings_;
  ScriptedInterfaces ifaces_;
};

TEST_F(VSphereFake, InstancesOfNodes) {
  auto vs = New();
  ASSERT_TRUE(vs);
  EXPECT_TRUE(vc_->Calls().empty()) << "with vm-name set, construction connects to nothing";
  struct Case {
    std::string node, external, error;
    bool exists;
  };
  for (const auto& c : std::vector<Case>{
           {"node-b", "dc1/vm/k8s/node-b", "", true},
           {"node-off", "", "instance not found", false},
           {"golden", "", "instance not found", false},
       }) {
    SCOPED_TRACE(c.node);
    auto ext = vs->ExternalID(c.node);
    auto inst = vs->InstanceID(c.node);
    if (c.error.empty()) {
      EXPECT_EQ(*ext, c.external);
      EXPECT_EQ(*inst, "/" + c.external);
    } else {
      EXPECT_TRUE(base::Is(ext.status(), kInstanceNotFound)) << ext.status().message();
      EXPECT_TRUE(base::Is(inst.status(), kInstanceNotFound));
    }
    auto exists = vs->NodeExists(c.node);
    ASSERT_TRUE(exists.ok()) << exists.status().message();
    EXPECT_EQ(*exists, c.exists);
  }
  EXPECT_TRUE(base::Is(vs->InstanceID("ghost").status(), kInstanceNotFound));
  EXPECT_TRUE(base::Is(vs->NodeExists("ghost").status(), kInstanceNotFound));
  const size_t calls = vc_->Calls().size();
  EXPECT_FALSE(*vs->NodeExists(""));
  EXPECT_EQ(vc_->Calls().size(), calls);
  EXPECT_EQ(vc_->Logins(), 1) << "one session serves every call";

  // Public-network IPv4 addresses, each once per type.
  EXPECT_EQ(*vs->NodeAddresses("node-b"),
            (std::vector<api::NodeAddress>{{"ExternalIP", "10.0.0.2"}, {"InternalIP", "10.0.0.2"}}));
  EXPECT_TRUE(vs->NodeAddresses("node-off")->empty());
}

TEST_F(VSphereFake, LocalAddressesComeFromHypervisorCards) {
  ifaces_.table = {
      {{1, 65536, "lo", "", unet::kFlagLoopback}, {"127.0.0.1/8"}},
      {{2, 1500, "ens192", "00:50:56:AA:BB:CC", unet::kFlagUp}, {"10.1.0.5/24", "fe80::5/64"}},
      {{3, 1500, "docker0", "02:42:ac:11:00:01", unet::kFlagUp}, {"172.17.0.1/16"}},
  };
  auto vs = New();
  ASSERT_TRUE(vs);
  EXPECT_EQ(*vs->NodeAddresses("node-a"),
            (std::vector<api::NodeAddress>{{"ExternalIP", "10.1.0.5"}, {"InternalIP", "10.1.0.5"}}));
  EXPECT_TRUE(vc_->Calls().empty());
}

TEST_F(VSphereFake, SessionsAreCheckedAndMadeAgain) {
  auto vs = New();
  ASSERT_TRUE(vs);
  ASSERT_TRUE(vs->ExternalID("node-b").ok());
  ASSERT_TRUE(vs->ExternalID("node-b").ok());
  EXPECT_EQ(vc_->Logins(), 1);
  vc_->Expire();
  ASSERT_TRUE(vs->ExternalID("node-b").ok());
  EXPECT_EQ(vc_->Logins(), 2) << "an expired session is replaced once";

  cfg_.Password = "wrong";
  auto refused = New();
  EXPECT_THAT(refused->ExternalID("node-b").status().message(), HasSubstr("InvalidLogin"));

  // The server's certificate is checked: without the test's CA, no session.
  cfg_.Password = "pw";
  cfg_.CAFile.clear();
  auto untrusted = New();
  EXPECT_THAT(untrusted->ExternalID("node-b").status().message(), HasSubstr("certificate verify failed"));
}

TEST_F(VSphereFake, TheLocalVmIsFoundByItsBiosUuid) {
  cfg_.VMName.clear();
  std::ofstream(settings_.product_serial_file) << "VMware-42 11 aa aa 00 00 00 00-00 00 00 00 00 00 00 02\n";
  auto vs = New();
  ASSERT_TRUE(vs);
  EXPECT_EQ(vs->LocalInstanceID(), "node-b");
  EXPECT_EQ(vc_->Calls().back(), "Logout") << "the construction's session is not kept";

  std::ofstream(settings_.product_serial_file, std::ios::trunc) << "VMware-42 11 aa aa 00 00 00 00-00 00 00 00 00 00 00 09\n";
  EXPECT_EQ(VSphere::New(cfg_, settings_).status().message(), "unable to find machine reference by UUID");
  cfg_.VMUUID = "4211AAAA-0000-0000-0000-000000000001";  // configured: the file is not read
  auto configured = VSphere::New(cfg_, settings_);
  ASSERT_TRUE(configured.ok()) << configured.status().message();
  EXPECT_EQ((*configured)->LocalInstanceID(), "node-a");
}

TEST_F(VSphereFake, RegisteredUnderItsName) {
  Register();
  std::istringstream in("[Global]\nserver = 127.0.0.1\nvm-name = node-a\n");
  auto cloud = GetCloudProvider("vsphere", &in);
  ASSERT_TRUE(cloud.ok()) << cloud.status().message();
  ASSERT_NE(*cloud, nullptr);
  EXPECT_EQ((*cloud)->ProviderName(), "vsphere");
  EXPECT_EQ((*cloud)->GetLoadBalancer(), nullptr);
  EXPECT_EQ(GetCloudProvider("vsphere", nullptr).status().message(), "no vSphere cloud provider config file given");
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::vsphere
