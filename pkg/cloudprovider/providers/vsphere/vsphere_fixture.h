// The provider against a fake vCenter on loopback, for the package's tests:
// datacenter dc1, VMs node-a (the local one), node-b (with guest
// addresses), node-off and the template golden in the folder corv.
#pragma once

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "pkg/cloudprovider/fakecloud/pki.h"
#include "pkg/cloudprovider/providers/vsphere/fake/fake.h"
#include "pkg/cloudprovider/providers/vsphere/vsphere.h"
#include "pkg/cloudprovider/testing/scripted_interfaces.h"
#include "pkg/volume/testing/fake_host.h"

namespace unicorv::pkg::cloudprovider::vsphere {

// SetUp only fills cfg_ and settings_, and VSphere::New takes both by value. A test therefore
// edits them before it calls New(); a provider made earlier does not see the change.
class VSphereFake : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = *fakecloud::Pki::New();
    auto vc = fake::VCenter::Start(*pki_, "admin", "pw");
    ASSERT_TRUE(vc.ok()) << vc.status().message();
    vc_ = std::move(*vc);
    vc_->AddDatacenter("dc1");
    vc_->AddVm({"dc1/vm/corv/node-a", "4211aaaa-0000-0000-0000-000000000001"});
    vc_->AddVm({"dc1/vm/corv/node-b", "4211aaaa-0000-0000-0000-000000000002", "poweredOn", false,
                {{"VM Network", {"10.0.0.2", "fe80::2", "not-an-ip"}}, {"Storage", {"192.168.0.2"}},
                 {"VM Network", {"10.0.0.2"}}}});
    vc_->AddVm({"dc1/vm/corv/node-off", "", "poweredOff"});
    vc_->AddVm({"dc1/vm/corv/golden", "", "poweredOff", true});
    auto host_port = vc_->HostPort();
    cfg_.VCenterIP = host_port.substr(0, host_port.rfind(':'));
    cfg_.VCenterPort = host_port.substr(host_port.rfind(':') + 1);
    cfg_.User = "admin";
    cfg_.Password = "pw";
    cfg_.Datacenter = "dc1";
    cfg_.WorkingDir = "corv";
    cfg_.PublicNetwork = "VM Network";
    cfg_.CAFile = pki_->ca_file;
    // With a name configured, construction has no VM to look up and makes no request.
    cfg_.VMName = "node-a";
    settings_.interfaces = &ifaces_;
    settings_.product_serial_file = dir_ / "product_serial";
  }
  // A failed construction is recorded without ending the test and gives null, so callers assert
  // the pointer before using it.
  std::unique_ptr<VSphere> New() {
    auto vs = VSphere::New(cfg_, settings_);
    EXPECT_TRUE(vs.ok()) << vs.status().message();
    return vs.ok() ? std::move(*vs) : nullptr;
  }

  // The vSphere volume plug-in on a host whose cloud is `vs`.
  std::shared_ptr<volume::AttachableVolumePlugin> Plugin(volume::testing::FakeVolumeHost& host, VSphere& vs) {
    // The host keeps a plain pointer, so `vs` must outlive the use of the plug-in.
    host.cloud = &vs;
    EXPECT_TRUE(host.InitPlugins({volume::vsphere_volume::ProbeVolumePlugin(dir_ / "node")}).ok());
    auto plugin = host.plugins().FindAttachablePluginByName(volume::vsphere_volume::kPluginName);
    EXPECT_TRUE(plugin.ok()) << plugin.status().message();
    return plugin.ok() ? *plugin : nullptr;
  }

  base::testing::TempDir dir_{"vsphere-test"};
  std::unique_ptr<fakecloud::Pki> pki_;
  std::unique_ptr<fake::VCenter> vc_;
  Config cfg_;
  Settings settings_;
  // settings_.interfaces points here. Providers are locals of a test body and so are gone before
  // this member is destroyed.
  cloudprovider::testing::ScriptedInterfaces ifaces_;
};

}  // namespace unicorv::pkg::cloudprovider::vsphere
