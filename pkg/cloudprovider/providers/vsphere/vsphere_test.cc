/*
 * Checks the provider at two levels: configuration, serial and device helpers as plain functions,
 * and the rest through a VSphere object that talks to the fixture's fake vCenter. Such a test
 * typically adjusts cfg_ or the fake's inventory, builds a provider with New(), runs operations
 * and compares both the answers and what the fake recorded: calls, logins, files and devices.
 * Order matters, because failures are injected into the fake just before the operation they should
 * hit, and later steps build on the disks and controllers that earlier ones left. Many error and
 * log texts are compared word for word, so rewording one in the provider breaks a test here, while
 * sentinel errors are matched with base::Is.
 */
#include "pkg/cloudprovider/providers/vsphere/vsphere.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/strings/quote.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "pkg/cloudprovider/fakecloud/pki.h"
#include "pkg/cloudprovider/providers/vsphere/fake/fake.h"
#include "pkg/cloudprovider/providers/vsphere/vsphere_fixture.h"
#include "pkg/volume/testing/fake_host.h"
#include "pkg/volume/util/testing/disk_node_bed.h"

namespace unicorv::pkg::cloudprovider::vsphere {
namespace {

using ::testing::HasSubstr;
namespace unet = machinery::util::net;

// A parse error and a construction error come back through the same result, so a test can read
// either message the same way. The settings are the defaults, so the text should give a vm-name;
// without one, construction would look for the machine's own serial and a real vCenter.
base::Result<std::unique_ptr<VSphere>> FromText(const std::string& text) {
  std::istringstream in(text);
  UNICORV_ASSIGN_OR_RETURN(auto c, ReadConfig(&in));
  return VSphere::New(std::move(c));
}

// A 1 MiB volume "data" on `datastore`, made without a policy.
volume::vsphere_volume::VSphereVolumeOptions DataVolume(std::string datastore) {
  volume::vsphere_volume::VSphereVolumeOptions o;
  // On the datastore "ds1" this name gives the disk "[ds1] corvvols/data.vmdk". DiskFormat stays
  // empty, which leaves the choice of format to CreateVolume.
  o.Name = "data";
  o.CapacityKB = 1024;
  o.Datastore = std::move(datastore);
  return o;
}

TEST(VSphereConfig, DefaultsNormalisationAndRefusals) {
  auto vs = FromText("[Global]\nvm-name = node-a\nworking-dir = cluster/nodes//\n");
  ASSERT_TRUE(vs.ok()) << vs.status().message();
  EXPECT_EQ((*vs)->config().SCSIControllerType, "pvscsi");
  EXPECT_EQ((*vs)->config().VCenterPort, "443");
  EXPECT_EQ((*vs)->config().RoundTripperCount, 3u);
  // Repeated slashes shrink to the single one that lets a VM name be appended: "cluster/nodes/"
  // and "node-a" make "cluster/nodes/node-a".
  EXPECT_EQ((*vs)->config().WorkingDir, "cluster/nodes/");
  EXPECT_EQ((*vs)->LocalInstanceID(), "node-a");
  EXPECT_EQ(*(*vs)->ExternalID("node-a"), "cluster/nodes/node-a");  // local: nothing asked
  // For the local node both IDs are the working folder plus the name. The leading slash that
  // InstanceID gives other nodes is absent here.
  EXPECT_EQ(*(*vs)->InstanceID("node-a"), "cluster/nodes/node-a");
  EXPECT_EQ(*(*vs)->CurrentNodeName("whatever"), "node-a");
  EXPECT_EQ((*vs)->GetZones(), nullptr);
  // "." is dropped and "b/.." cancels out, so a/./b/../c becomes a/c and then gets its closing
  // slash. The odd capitals in the section and key show that names ignore case.
  EXPECT_EQ(FromText("[GLOBAL]\nVM-Name = n\nworking-dir = a/./b/../c\n").value()->config().WorkingDir, "a/c/");

  auto lsi = FromText("[Global]\nvm-name = n\n[disk]\nSCSIControllerType = lsilogic-sas\n");
  ASSERT_TRUE(lsi.ok()) << lsi.status().message();
  EXPECT_EQ((*lsi)->config().SCSIControllerType, "lsilogic-sas");
  // Only names ignore case, not values: the key is accepted in lower case, but the controller type
  // in capitals is refused.
  EXPECT_EQ(FromText("[Global]\nvm-name = n\n[Disk]\nscsicontrollertype = LSILOGIC-SAS\n").status().message(),
            "Controller type not supported. Please configure 'lsilogic-sas' OR 'pvscsi'");
  // In order: a misspelt key, an unknown key, an unknown section with and without a key, a section
  // with a subsection name, a value that is no boolean, and a negative count. An unknown section
  // is refused even when it is empty.
  for (const char* bad : {"[Disk]\nscsi-controller-type = pvscsi\n", "[Global]\nzone = a\n", "[Other]\nuser = u\n",
                          "[Global]\nvm-name = n\n[Other]\n", "[Global \"a\"]\nvm-name = n\n",
                          "[Global]\ninsecure-flag = maybe\n", "[Global]\nsoap-roundtrip-count = -1\n"}) {
    std::istringstream in(bad);
    EXPECT_FALSE(ReadConfig(&in).ok()) << bad;
  }
  // The count takes every value of its type, leading zeros too, and refuses
  // the first past it.
  for (const auto& [text, count] : std::vector<std::pair<std::string, unsigned>>{
           {"7", 7u}, {"1000000000", 1000000000u}, {"4294967295", 4294967295u}, {"00000000000012", 12u}}) {
    // 4294967295 is the largest 32-bit unsigned value. The zero-padded 12 has more digits than
    // that maximum, so a check on length alone would wrongly refuse it.
    std::istringstream in("[Global]\nsoap-roundtrip-count = " + text + "\n");
    auto c = ReadConfig(&in);
    ASSERT_TRUE(c.ok()) << text << ": " << c.status().message();
    EXPECT_EQ(c->RoundTripperCount, count) << text;
  }
  std::istringstream past("[Global]\nsoap-roundtrip-count = 4294967296\n");
  EXPECT_EQ(ReadConfig(&past).status().message(), "line 2: soap-roundtrip-count 4294967296 is out of range (at most 4294967295)");
  EXPECT_EQ(ReadConfig(nullptr).status().message(), "no vSphere cloud provider config file given");
  EXPECT_TRUE(CheckControllerSupported("pvscsi"));
  EXPECT_FALSE(CheckControllerSupported("lsiLogic-sas"));
}

TEST(VSphereConfig, UUIDFromProductSerial) {
  struct Case {
    std::string serial, uuid, error;
  };
  // Outer blanks and the line end are trimmed, the prefix is taken off, and blanks and dashes are
  // removed; what is left must be 32 digits, which are then cut 8-4-4-4-12. "42 1a" leaves only 4
  // and fails. The digits keep their case, as the final "F8" of the first serial shows.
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

// The working folder names the same VMs however it is written: relative to
// the datacenter's VM folder or from the inventory's root.
TEST_F(VSphereFake, WorkingFolderForms) {
  // Each pair must resolve to one canonical path, so that a node's ID does not change when an
  // administrator rewrites the folder or puts a slash before the datacenter.
  for (const auto& [datacenter, dir] : std::vector<std::pair<std::string, std::string>>{
           {"dc1", "corv"}, {"dc1", "corv//"}, {"dc1", "./corv"}, {"dc1", "/dc1/vm/corv"},
           {"dc1", "/dc1/vm/corv/"}, {"/dc1", "corv"}, {"/dc1", "/dc1/vm//corv/."}}) {
    SCOPED_TRACE(datacenter + " " + dir);
    cfg_.Datacenter = datacenter;
    cfg_.WorkingDir = dir;
    auto vs = New();
    ASSERT_TRUE(vs);
    auto ext = vs->ExternalID("node-b");
    ASSERT_TRUE(ext.ok()) << ext.status().message();
    EXPECT_EQ(*ext, "dc1/vm/corv/node-b");
    EXPECT_TRUE(*vs->NodeExists("node-b"));
    // A name that matches no VM must give the not-found sentinel under every spelling of the
    // folder, not some path error.
    EXPECT_TRUE(base::Is(vs->ExternalID("ghost").status(), kInstanceNotFound));
  }
}

TEST_F(VSphereFake, InstancesOfNodes) {
  auto vs = New();
  ASSERT_TRUE(vs);
  EXPECT_TRUE(vc_->Calls().empty()) << "with vm-name set, construction connects to nothing";
  struct Case {
    std::string node, external, error;
    bool exists;
  };
  // node-off is powered off, and golden is a template that is also off. Both are in the inventory,
  // yet their IDs are refused as if there were no such instance.
  for (const auto& c : std::vector<Case>{
           {"node-b", "dc1/vm/corv/node-b", "", true},
           {"node-off", "", "instance not found", false},
           {"golden", "", "instance not found", false},
       }) {
    SCOPED_TRACE(c.node);
    auto ext = vs->ExternalID(c.node);
    auto inst = vs->InstanceID(c.node);
    if (c.error.empty()) {
      EXPECT_EQ(*ext, c.external);
      // InstanceID is the inventory path from the root, hence the slash that ExternalID leaves
      // out.
      EXPECT_EQ(*inst, "/" + c.external);
    } else {
      EXPECT_TRUE(base::Is(ext.status(), kInstanceNotFound)) << ext.status().message();
      EXPECT_TRUE(base::Is(inst.status(), kInstanceNotFound));
    }
    // A VM that is found but not running is an answer, false, and not an error. Only a name that
    // matches no VM, such as ghost below, makes NodeExists fail.
    auto exists = vs->NodeExists(c.node);
    ASSERT_TRUE(exists.ok()) << exists.status().message();
    EXPECT_EQ(*exists, c.exists);
  }
  EXPECT_TRUE(base::Is(vs->InstanceID("ghost").status(), kInstanceNotFound));
  EXPECT_TRUE(base::Is(vs->NodeExists("ghost").status(), kInstanceNotFound));
  const size_t calls = vc_->Calls().size();
  // An empty name is answered before the session is even checked, so the count of calls stays the
  // same.
  EXPECT_FALSE(*vs->NodeExists(""));
  EXPECT_EQ(vc_->Calls().size(), calls);
  EXPECT_EQ(vc_->Logins(), 1) << "one session serves every call";

  // Public-network IPv4 addresses, each once per type.
  EXPECT_EQ(*vs->NodeAddresses("node-b"),
            (std::vector<api::NodeAddress>{{"ExternalIP", "10.0.0.2"}, {"InternalIP", "10.0.0.2"}}));
  // A VM without guest addresses gives a successful, empty list.
  EXPECT_TRUE(vs->NodeAddresses("node-off")->empty());
  // An address goes out as the guest spelled it.
  vc_->AddVm({"dc1/vm/corv/node-m", "", "poweredOn", false, {{"VM Network", {"::ffff:10.0.0.9"}}}});
  // The IPv4-mapped form passes the filter that drops node-b's fe80::2, and it is not shortened to
  // 10.0.0.9.
  EXPECT_EQ(*vs->NodeAddresses("node-m"),
            (std::vector<api::NodeAddress>{{"ExternalIP", "::ffff:10.0.0.9"}, {"InternalIP", "::ffff:10.0.0.9"}}));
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
  // The local node's addresses come from its own interfaces, so they are available even when
  // vCenter cannot be reached.
  EXPECT_TRUE(vc_->Calls().empty());
}

TEST_F(VSphereFake, SessionsAreCheckedAndMadeAgain) {
  auto vs = New();
  ASSERT_TRUE(vs);
  ASSERT_TRUE(vs->ExternalID("node-b").ok());
  ASSERT_TRUE(vs->ExternalID("node-b").ok());
  EXPECT_EQ(vc_->Logins(), 1);
  // The fake forgets the session while the provider still holds it. The check before the next
  // operation notices this and logs in again, taking the count from 1 to 2 without the caller
  // seeing an error.
  vc_->Expire();
  ASSERT_TRUE(vs->ExternalID("node-b").ok());
  EXPECT_EQ(vc_->Logins(), 2) << "an expired session is replaced once";

  cfg_.Password = "wrong";
  auto refused = New();
  // Construction succeeds with a wrong password because it does not log in when vm-name is set;
  // the refusal shows up at the first operation.
  EXPECT_THAT(refused->ExternalID("node-b").status().message(), HasSubstr("InvalidLogin"));

  // The server's certificate is checked: without the test's CA, no session.
  cfg_.Password = "pw";
  // An empty CA file means the system's roots, which do not include the authority made for this
  // test.
  cfg_.CAFile.clear();
  auto untrusted = New();
  EXPECT_THAT(untrusted->ExternalID("node-b").status().message(), HasSubstr("certificate verify failed"));
}

TEST_F(VSphereFake, TheLocalVmIsFoundByItsBiosUuid) {
  // Without a VM name, construction has to read the BIOS UUID and ask vCenter whose it is.
  cfg_.VMName.clear();
  // The temporary stream closes at the end of this statement, so the file is complete before New()
  // reads it. The serial ends in 02 and becomes 4211aaaa-0000-0000-0000-000000000002, which is
  // node-b.
  std::ofstream(settings_.product_serial_file) << "VMware-42 11 aa aa 00 00 00 00-00 00 00 00 00 00 00 02\n";
  auto vs = New();
  ASSERT_TRUE(vs);
  EXPECT_EQ(vs->LocalInstanceID(), "node-b");
  EXPECT_EQ(vc_->Calls().back(), "Logout") << "the construction's session is not kept";

  // A serial ending in 09 belongs to no VM of the fake. VSphere::New is called directly here
  // because the fixture's New() would count the expected failure against the test.
  std::ofstream(settings_.product_serial_file, std::ios::trunc) << "VMware-42 11 aa aa 00 00 00 00-00 00 00 00 00 00 00 09\n";
  EXPECT_EQ(VSphere::New(cfg_, settings_).status().message(), "unable to find machine reference by UUID");
  // The file still holds the serial ending in 09, so finding node-a proves that the configured
  // UUID wins. Its capitals must match the inventory's lower case.
  cfg_.VMUUID = "4211AAAA-0000-0000-0000-000000000001";  // configured: the file is not read
  auto configured = VSphere::New(cfg_, settings_);
  ASSERT_TRUE(configured.ok()) << configured.status().message();
  EXPECT_EQ((*configured)->LocalInstanceID(), "node-a");
}

// A serial that cannot be read names why, not only where.
TEST_F(VSphereFake, AnUnreadableSerialNamesItsCause) {
  cfg_.VMName.clear();
  const std::string path = settings_.product_serial_file;
  struct Case {
    const char* what;
    std::function<void()> make;
    // The message carries the step that failed. A missing file fails at open, while a directory
    // opens on Linux and fails only when it is read, with EISDIR.
    std::string want;
  } cases[] = {
      {"missing", [] {}, "error retrieving vm uuid: open " + path + ": " + std::strerror(ENOENT)},
      {"a directory", [&] { std::filesystem::create_directory(path); },
       "error retrieving vm uuid: read " + path + ": " + std::strerror(EISDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left at the path; remove_all accepts both a directory and
    // nothing at all.
    std::filesystem::remove_all(path);
    c.make();
    EXPECT_EQ(VSphere::New(cfg_, settings_).status().message(), c.want);
  }
}

// The server and port make the SDK endpoint as they are: one that would
// name another host, port or path, or carry credentials, is refused before
// any request, since the login's password would go there.
TEST_F(VSphereFake, AServerOrPortThatMakesNoEndpointIsRefused) {
  // The loop overwrites cfg_.VCenterPort, so the fake's real port is saved for the bad-server
  // cases and for the valid pair at the end.
  const std::string port = cfg_.VCenterPort;
  for (const auto& [server, p] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1/x", port}, {"evil@127.0.0.1", port}, {"127.0.0.1:1", port}, {"127.0.0.1?x=", port},
           {"127.0.0.1#x", port}, {"[127.0.0.1", port}, {"127.0.0.1", "44a"}, {"127.0.0.1", "1/x"},
           {"127.0.0.1", "+443"}}) {
    cfg_.VCenterIP = server;
    cfg_.VCenterPort = p;
    auto vs = New();
    ASSERT_TRUE(vs);
    // The provider is built without complaint; the pair is checked when the endpoint is needed.
    // The message quotes both values, so a stray character in either is visible.
    EXPECT_EQ(vs->NodeAddresses("node-b").status().message(),
              fmt::format("vSphere: server {} and port {} make no valid endpoint", base::strings::Quote(server),
                          base::strings::Quote(p)));
  }
  // The same host and port written plainly must work, which shows that the refusals above come
  // from the spelling and not from an unreachable server.
  cfg_.VCenterIP = "127.0.0.1";
  cfg_.VCenterPort = port;
  auto vs = New();
  ASSERT_TRUE(vs);
  EXPECT_TRUE(vs->NodeAddresses("node-b").ok());
}

TEST_F(VSphereFake, RegisteredUnderItsName) {
  Register();
  // The local VM is named, so building the provider does not connect and it does not matter that
  // nothing may listen on the default port 443.
  std::istringstream in("[Global]\nserver = 127.0.0.1\nvm-name = node-a\n");
  auto cloud = GetCloudProvider("vsphere", &in);
  ASSERT_TRUE(cloud.ok()) << cloud.status().message();
  ASSERT_NE(*cloud, nullptr);
  EXPECT_EQ((*cloud)->ProviderName(), "vsphere");
  EXPECT_EQ((*cloud)->GetLoadBalancer(), nullptr);
  // A null stream reaches ReadConfig, and its error comes back through the registry unchanged.
  EXPECT_EQ(GetCloudProvider("vsphere", nullptr).status().message(), "no vSphere cloud provider config file given");
}

TEST(VSphereDevices, ControllersUnitsAndPaths) {
  // Each disk names its controller by key, and its own key follows from its unit: unit 3 gets key
  // 3003.
  auto disk = [](int ctrl, int unit) { return Device{"VirtualDisk", 3000 + unit, ctrl, unit}; };
  Device pv1{"ParaVirtualSCSIController", 1000, 100, 7}, pv2{"ParaVirtualSCSIController", 1001, 100, 7};
  std::vector<Device> devices = {pv1, pv2, {"VirtualLsiLogicController", 1002}, {"VirtualE1000", 4000}};
  // AvailableSCSIController goes by the length of this list, so the values need not match real
  // device keys. 15 entries make controller 1000 full, and the choice falls on 1001 with its 3.
  for (int u = 0; u < 15; ++u) devices[0].devices.push_back(u);
  devices[1].devices = {1, 2, 3};
  // 14 disks hold units 0 to 14 except 7, so the lowest number not in use is 7, and the answer
  // must still be 15.
  for (int u : {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14}) devices.push_back(disk(1000, u));
  EXPECT_EQ(SCSIControllers(devices).size(), 3u);
  auto pvscsi = SCSIControllersOfType(devices, "pvscsi");
  ASSERT_EQ(pvscsi.size(), 2u);
  // The pointers refer to elements of `devices`, so they are used before the push_back below,
  // which may move those elements.
  EXPECT_EQ(AvailableSCSIController(pvscsi)->key, 1001);
  EXPECT_EQ(*NextUnitNumber(devices, devices[0]), 15) << "never 7";
  // Now every unit from 0 to 15 but 7 is taken, and a free 7 alone must count as no room.
  devices.push_back(disk(1000, 15));
  EXPECT_EQ(NextUnitNumber(devices, devices[0]).status().message(),
            "SCSI Controller with key=1000 does not have any available slots (LUN).");
  // Units are counted from the disks whose controller_key matches, not from the controller's own
  // list: 1001 lists three keys, but no disk here names it, so unit 0 is free.
  EXPECT_EQ(*NextUnitNumber(devices, devices[1]), 0);

  struct Kind {
    std::string type, kind;
  };
  // The SAS controller needs its own kind, since "lsilogic-sas" can be configured and plain
  // "lsilogic" cannot. The network card classes all share one kind.
  for (const auto& k : std::vector<Kind>{{"ParaVirtualSCSIController", "pvscsi"},
                                         {"VirtualLsiLogicSASController", "lsilogic-sas"},
                                         {"VirtualLsiLogicController", "lsilogic"},
                                         {"VirtualBusLogicController", "buslogic"},
                                         {"VirtualSCSIController", "scsi"},
                                         {"VirtualDisk", "disk"},
                                         {"VirtualMachineVideoCard", "video"},
                                         {"VirtualE1000", "ethernet"},
                                         {"VirtualE1000e", "ethernet"},
                                         {"VirtualPCNet32", "ethernet"},
                                         {"VirtualVmxnet2", "ethernet"},
                                         {"VirtualVmxnet3", "ethernet"},
                                         {"VirtualSriovEthernetCard", "ethernet"}}) {
    EXPECT_EQ(DeviceKind(k.type), k.kind) << k.type;
  }
  // Only the part before the slash inside the brackets goes; the slash in the file's path stays.
  EXPECT_EQ(RemoveClusterFromVDiskPath("[cluster-a/ds1] corvvols/d.vmdk"), "[ds1] corvvols/d.vmdk");
  EXPECT_EQ(RemoveClusterFromVDiskPath("[ds1] corvvols/d.vmdk"), "[ds1] corvvols/d.vmdk");
  EXPECT_EQ(RemoveClusterFromVDiskPath("no brackets"), "no brackets");
  EXPECT_EQ(FormatVirtualDiskUUID("60 00 C2 9a-4A"), "6000c29a4a");
}

TEST_F(VSphereFake, DisksThroughCreateAttachDetachAndDelete) {
  // A datastore inside a datastore cluster: named "cluster-a/ds1" when a
  // volume is made, "ds1" in the disk paths vCenter is given.
  vc_->AddDatastore("ds1", 0, "VMFS", "cluster-a");
  auto vs = New();
  ASSERT_TRUE(vs);
  auto o = DataVolume("cluster-a/ds1");
  // The format is shown in ASCII, whatever it holds.
  for (const auto& [format, shown] : std::vector<std::pair<std::string, std::string>>{
           {"Thin", R"("Thin")"},
           {"th\xc3\xafn", R"("th\u00efn")"},
           {"t\xf0\x9f\x98\x80\t", R"("t\U0001f600\t")"},
           {"t\xff\xc3", R"("t\xff\xc3")"}}) {
    // "Thin" is refused because formats are compared with their case. Valid characters beyond
    // ASCII show as code points, while bytes that form no UTF-8 character, such as \xff or a \xc3
    // with nothing after it, show as bytes.
    o.DiskFormat = format;
    EXPECT_THAT(vs->CreateVolume(&o).status().message(),
                HasSubstr("Cannot create disk. Error diskformat " + shown + ". Valid options are"));
  }
  o.DiskFormat.clear();
  auto path = vs->CreateVolume(&o);
  ASSERT_TRUE(path.ok()) << path.status().message();
  EXPECT_EQ(*path, "[cluster-a/ds1] corvvols/data.vmdk");
  // An empty format is filled in through the pointer, so the caller learns which one was used.
  EXPECT_EQ(o.DiskFormat, "thin");
  // The caller keeps the path with the cluster, but the file itself is known without it. Later
  // operations must therefore strip the cluster before they compare or send the path.
  EXPECT_EQ(vc_->Files(), std::vector<std::string>{"[ds1] corvvols/data.vmdk"});

  // node-b has no controller: one of the configured kind is added first.
  auto ids = vs->AttachDisk(*path, "", "node-b");
  ASSERT_TRUE(ids.ok()) << ids.status().message();
  auto devices = vc_->Devices("dc1/vm/corv/node-b");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].type, "ParaVirtualSCSIController");
  EXPECT_EQ(devices[0].unit, 7) << "the controller's own unit";
  EXPECT_EQ(devices[0].bus, 0);
  EXPECT_EQ(devices[0].shared_bus, "noSharing");
  EXPECT_TRUE(devices[0].hot_add_remove);
  EXPECT_EQ(devices[1].file, "[ds1] corvvols/data.vmdk");
  // The disk's name is built from its controller's key and its unit: with key 1000 and the first
  // free unit it would be "disk-1000-0".
  EXPECT_EQ(ids->first, fmt::format("disk-{}-0", devices[0].key));
  EXPECT_EQ(ids->second.size(), 32u);
  // Normalising the UUID again changes nothing, so it was already in lower case without blanks or
  // dashes.
  EXPECT_EQ(ids->second, FormatVirtualDiskUUID(ids->second));
  EXPECT_EQ(*vs->AttachDisk(*path, "", "node-b"), *ids) << "attached already: the same answer, nothing changed";
  // The file may go between the look that finds the disk and any later one:
  // the answer still carries the disk's own UUID, never an empty one.
  vc_->FailDiskUuidAfter(1);
  // The one lookup that still works finds the disk on the VM; a second lookup for the answer would
  // fail.
  auto again = vs->AttachDisk(*path, "", "node-b");
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(*again, *ids);
  // Turns the injected failure off, as the checks below need file lookups to work.
  vc_->FailDiskUuidAfter(-1);
  EXPECT_EQ(vc_->Devices("dc1/vm/corv/node-b").size(), 2u);
  EXPECT_TRUE(*vs->DiskIsAttached(*path, "node-b"));
  // node-off is in the inventory but not running, and gets a message of its own. A node with no VM
  // at all, as in the next check but one, gives the sentinel.
  EXPECT_EQ(vs->DiskIsAttached(*path, "node-off").status().message(),
            "DiskIsAttached failed to determine whether disk \"" + *path +
                "\" is still attached: node \"node-off\" does not exist");
  EXPECT_TRUE(base::Is(vs->DiskIsAttached(*path, "ghost").status(), kInstanceNotFound));
  // The paths print as a list does in messages: bracketed, blank-separated, unquoted.
  EXPECT_EQ(vs->DisksAreAttached({*path, "[ds1] corvvols/none.vmdk"}, "node-off").status().message(),
            "DisksAreAttached failed to determine whether disks [" + *path +
                " [ds1] corvvols/none.vmdk] are still attached: node \"node-off\" does not exist");
  // One unknown file fails the whole call, even though the other disk in the list is attached.
  EXPECT_EQ(vs->DisksAreAttached({*path, "[ds1] corvvols/none.vmdk"}, "node-b").status().message(),
            "No disk UUID found");
  // The disk is still on node-b, so vCenter refuses to delete it; that is why the detach comes
  // first.
  EXPECT_THAT(vs->DeleteVolume(*path).message(), HasSubstr("in use"));

  ASSERT_TRUE(vs->DetachDisk(*path, "node-b").ok());
  EXPECT_FALSE(*vs->DiskIsAttached(*path, "node-b"));
  {
    // A disk no longer on the VM: the warning names it, and the error is the
    // one value callers test for.
    base::testing::LogCapture log;
    // The file still exists and so its UUID is found, but no device of the VM has it. That is a
    // different error from the unknown file below, where the lookup of the UUID itself fails.
    const base::Status gone = vs->DetachDisk(*path, "node-b");
    EXPECT_EQ(gone.message(), "No vSphere disk ID found");
    EXPECT_TRUE(base::Is(gone, kDiskIDMissing));
    EXPECT_TRUE(log.Has("disk ID not found for " + RemoveClusterFromVDiskPath(*path) + " "))
        << ::testing::PrintToString(log.Lines());
  }
  {
    // A file vCenter does not know: a detach only warns.
    base::testing::LogCapture log;
    EXPECT_EQ(vs->DetachDisk("[ds1] corvvols/none.vmdk", "node-b").message(), "No disk UUID found");
    EXPECT_TRUE(log.Has("disk uuid not found for [ds1] corvvols/none.vmdk "));
    EXPECT_TRUE(log.Has("disk ID not found for [ds1] corvvols/none.vmdk "));
    // The longer warning with ". err" belongs to the attach path and must not appear for a detach.
    EXPECT_THAT(log.Lines(), ::testing::Not(::testing::Contains(::testing::StartsWith("disk uuid not found for [ds1] corvvols/none.vmdk. err"))));
  }
  {
    // ... and an attach of it says why the check failed, before anything changes.
    const size_t before = vc_->Devices("dc1/vm/corv/node-b").size();
    base::testing::LogCapture log;
    EXPECT_EQ(vs->AttachDisk("[ds1] corvvols/none.vmdk", "", "node-b").status().message(), "No disk UUID found");
    EXPECT_TRUE(log.Has("disk uuid not found for [ds1] corvvols/none.vmdk. err: No disk UUID found"));
    EXPECT_TRUE(log.Has("Failed to check whether disk is attached. err: No disk UUID found"));
    EXPECT_EQ(vc_->Devices("dc1/vm/corv/node-b").size(), before);
  }
  // The injected failure is spent on this attach; the one to node-full further down changes its VM
  // without any reset.
  vc_->FailReconfigure();
  {
    // The policy ID is quoted with every non-ASCII character escaped.
    base::testing::LogCapture log;
    EXPECT_THAT(vs->AttachDisk(*path, "p\u00f6licy", "node-b").status().message(), HasSubstr("injected"));
    EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::StartsWith(
                                 "Failed to attach the disk with storagePolicy: \"p\\u00f6licy\" with err - ")));
  }

  // A machine vCenter has no configuration of: the error names its state.
  fake::Vm lost{"dc1/vm/corv/node-lost"};
  lost.no_config = true;
  lost.connection_state = "disconnected";
  vc_->AddVm(lost);
  EXPECT_THAT(vs->DiskIsAttached(*path, "node-lost").status().message(),
              HasSubstr("Config is not available, connectionState=disconnected"));

  // A full controller gets a second one, on the next bus.
  fake::Vm full{"dc1/vm/corv/node-full"};
  full.devices.push_back({"ParaVirtualSCSIController", 1000, 100, 7, "", 0});
  // Units 0 to 15 without 7 make 15 disks, which is the limit for a controller.
  for (int u : {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15}) {
    full.devices.push_back({"VirtualDisk", 3000 + u, 1000, u, fmt::format("[ds1] other/{}.vmdk", u)});
  }
  vc_->AddVm(full);
  ASSERT_TRUE(vs->AttachDisk(*path, "", "node-full").ok());
  auto grown = vc_->Devices("dc1/vm/corv/node-full");
  // One controller and 15 disks were there; the attach adds a controller at index 16 and then the
  // disk at index 17, making 18.
  ASSERT_EQ(grown.size(), 18u);
  EXPECT_EQ(grown[16].type, "ParaVirtualSCSIController");
  EXPECT_EQ(grown[16].bus, 1);
  EXPECT_EQ(grown[17].controller_key, grown[16].key);
  // The disk must leave this VM too, or the deletion below would be refused as in use.
  ASSERT_TRUE(vs->DetachDisk(*path, "node-full").ok());

  ASSERT_TRUE(vs->DeleteVolume("[cluster-a/ds1] corvvols/data").ok()) << "\".vmdk\" is added, the folder dropped";
  EXPECT_TRUE(vc_->Files().empty());
}

// The volume plug-in provisions, attaches, detaches and deletes a disk
// through the provider against the fake vCenter.
// A VM with four SCSI controllers, none of the configured kind, gets no
// fifth; a controller addition that vCenter refuses leaves the VM's own
// controllers in place.
TEST_F(VSphereFake, ControllerLimitAndARefusedAddition) {
  vc_->AddDatastore("ds1");
  fake::Vm four{"dc1/vm/corv/node-four"};
  // The controllers take buses 0 to 3. None is pvscsi, the default kind, so an attach would need a
  // new one even though all four have free units.
  for (int bus = 0; bus < 4; ++bus) four.devices.push_back({"VirtualLsiLogicController", 1000 + bus, 100, 7, "", bus});
  vc_->AddVm(four);
  fake::Vm full{"dc1/vm/corv/node-full"};
  full.devices.push_back({"ParaVirtualSCSIController", 1000, 100, 7, "", 0});
  for (int u : {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15}) {
    full.devices.push_back({"VirtualDisk", 3000 + u, 1000, u, fmt::format("[ds1] other/{}.vmdk", u)});
  }
  vc_->AddVm(full);
  auto vs = New();
  ASSERT_TRUE(vs);
  auto o = DataVolume("ds1");
  auto path = vs->CreateVolume(&o);
  ASSERT_TRUE(path.ok()) << path.status().message();

  // Counts the requests to change a VM, so a test can tell a refusal by the provider from one by
  // vCenter.
  const auto reconfigs = [&] {
    auto calls = vc_->Calls();
    return std::count(calls.begin(), calls.end(), "ReconfigVM_Task");
  };
  const auto before = reconfigs();
  EXPECT_EQ(vs->AttachDisk(*path, "", "node-four").status().message(),
            "SCSI Controller Limit of 4 has been reached, cannot create another SCSI controller");
  EXPECT_EQ(reconfigs(), before) << "nothing asked of vCenter";
  EXPECT_EQ(vc_->Devices("dc1/vm/corv/node-four").size(), 4u);

  // node-full has its 15 disks, so the first change the attach asks for is a second controller,
  // and that is what fails.
  vc_->FailReconfigure();
  EXPECT_FALSE(vs->AttachDisk(*path, "", "node-full").ok());
  auto kept = vc_->Devices("dc1/vm/corv/node-full");
  // Still one controller and 15 disks. Cleaning up after the failure must not take controller 1000
  // for the one that was to be added.
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept[0].type, "ParaVirtualSCSIController");
  EXPECT_EQ(kept[0].key, 1000);
}

// A plain creation that fails names the disk path its task was given, or
// none when no task started: the volumes folder could not be made.
TEST_F(VSphereFake, FailedPlainCreationNamesTheDiskItsTaskWasGiven) {
  vc_->AddDatastore("ds1");
  auto vs = New();
  ASSERT_TRUE(vs);
  auto o = DataVolume("ds1");

  // The folder is made before the disk's task starts, so at this point there is no path to report
  // and the name is empty.
  vc_->FailMakeDirectory();
  auto refused = vs->CreateVolume(&o);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.status().message(),
              ::testing::StartsWith("Failed to create the virtual disk having name: \"\" with err: "));
  EXPECT_THAT(refused.status().message(), HasSubstr("Permission to perform this operation was denied."));

  // This time the folder step passes and the task runs into a file already at its path, so the
  // message names that path.
  vc_->AddFile("[ds1] corvvols/data.vmdk", "60 00 C2 91 4a 2b 3c 4d-5e 6f 70 81 92 a3 b4 c5");
  auto exists = vs->CreateVolume(&o);
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.status().message(),
            "Failed to create the virtual disk having name: \"[ds1] corvvols/data.vmdk\" with err: Cannot complete "
            "the operation because the file or folder [ds1] corvvols/data.vmdk already exists");
}

// A node's devices that cannot be read are logged with the VM's name in
// back quotes, or double-quoted with escapes where back quotes cannot hold it.
TEST_F(VSphereFake, UnreadableDevicesNameTheVmInBackQuotes) {
  vc_->AddDatastore("ds1");
  vc_->AddFile("[ds1] corvvols/data.vmdk", "60 00 C2 91 4a 2b 3c 4d-5e 6f 70 81 92 a3 b4 c5");
  auto vs = New();
  ASSERT_TRUE(vs);
  struct Case {
    std::string node, shown;
  } cases[] = {
      {"node-lost", "`node-lost`"},
      {"n\u00f6de", "`n\u00f6de`"},
      {"node`q", "\"node`q\""},
      {"node\x01", "\"node\\x01\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    fake::Vm lost{"dc1/vm/corv/" + c.node};
    lost.no_config = true;
    lost.connection_state = "disconnected";
    vc_->AddVm(lost);
    // A new capture for each case, so a line logged for an earlier node cannot satisfy this one.
    base::testing::LogCapture log;
    EXPECT_FALSE(vs->DiskIsAttached("[ds1] corvvols/data.vmdk", c.node).ok());
    // Only the start is compared, because the reason the devices could not be read follows it.
    const std::string want = "Failed to get VM devices for VM " + c.shown + ". err: ";
    auto lines = log.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(want); }))
        << want;
  }
}

TEST_F(VSphereFake, VolumePluginDrivesTheProvider) {
  vc_->AddDatastore("ds1");
  // The claim below asks only for a size, so the datastore has to come from the configuration.
  cfg_.Datastore = "ds1";
  auto vs = New();
  ASSERT_TRUE(vs);
  volume::testing::FakeVolumeHost host(dir_ / "agent", nullptr);
  auto plugin = Plugin(host, *vs);
  ASSERT_TRUE(plugin);
  auto pv = volume::util::testing::DiskNodeBed::Provision(*plugin, {"1Gi", {}, {}});
  ASSERT_TRUE(pv.ok()) << pv.status().message();
  const std::string path = pv->Spec.PersistentVolumeSource.VsphereVolume->VolumePath;
  // ds1 is in no cluster here, so the path in the volume and the file in vCenter are spelled
  // alike.
  EXPECT_EQ(vc_->Files(), std::vector<std::string>{path});

  // The answer of VolumesAreAttached is keyed by the spec's address, so the same object must be
  // passed in and looked up.
  auto spec = std::make_shared<const volume::Spec>(
      volume::NewSpecFromPersistentVolume(std::make_shared<const api::PersistentVolume>(*pv), false));
  auto attacher = *plugin->NewAttacher();
  auto device = attacher->Attach(*spec, "node-b");
  ASSERT_TRUE(device.ok()) << device.status().message();
  EXPECT_THAT(*device, ::testing::StartsWith("/dev/disk/by-id/wwn-0x"));
  auto attached = attacher->VolumesAreAttached({spec}, "node-b");
  ASSERT_TRUE(attached.ok()) << attached.status().message();
  EXPECT_TRUE(attached->at(spec.get()));
  auto detacher = *plugin->NewDetacher();
  ASSERT_TRUE(detacher->Detach(path, "node-b").ok());
  // The provider reports an error when a disk is no longer on the VM; through the plug-in, a
  // repeated detach must still succeed.
  ASSERT_TRUE(detacher->Detach(path, "node-b").ok()) << "detached already";
  EXPECT_EQ(vc_->Devices("dc1/vm/corv/node-b").size(), 1u) << "the controller stays";
  // Deletion is a separate interface of the same plug-in object, hence the cast. It comes after
  // the detach because vCenter refuses to delete a disk in use.
  auto deleter = std::dynamic_pointer_cast<volume::DeletableVolumePlugin>(plugin)->NewDeleter(*spec);
  ASSERT_TRUE(deleter.ok()) << deleter.status().message();
  ASSERT_TRUE((*deleter)->Delete().ok());
  EXPECT_TRUE(vc_->Files().empty());
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::vsphere
