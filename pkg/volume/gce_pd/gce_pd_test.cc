#include "pkg/volume/gce_pd/gce_pd.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/cloudprovider/fakecloud/pki.h"
#include "pkg/cloudprovider/fakecloud/server.h"
#include "pkg/cloudprovider/providers/gce/fake/fake.h"
#include "pkg/util/exec/fake_exec.h"
#include "pkg/util/mount/testing/private_namespace.h"
#include "pkg/volume/gce_pd/plugin.h"
#include "pkg/volume/testing/fake_host.h"
#include "pkg/volume/util/disk_provision.h"
#include "pkg/volume/util/testing/disk_node_bed.h"

UNICORV_PRIVATE_MOUNT_NAMESPACE();

namespace unicorv::pkg::volume::gce_pd {
namespace {

namespace fs = std::filesystem;
namespace fakecloud = ::unicorv::pkg::cloudprovider::fakecloud;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using util::testing::DiskNodeBed;
using util::testing::FakeNodeTree;
using util::testing::LoopDevice;

constexpr char kNode[] = "node-1";

// The GCE provider against its loopback fake, a node host under a temporary
// root (real mounts in this test's own mount namespace), the plug-in
// looking at a fake /dev there and udevadm recorded, never run.
class GcePdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_->WriteFile("/dev/sda", "").ok());
    pki_ = std::move(*fakecloud::Pki::New());
    fake_ = std::move(*gce::fake::FakeGce::Start(*pki_));
    for (int i = 0; i < 2; ++i) {
      fake_->AddInstance("us-central1-b", "node-" + std::to_string(i), "10.240.0.1" + std::to_string(i), "", {"node"});
    }
    gce::Config cfg;
    cfg.api_endpoint = cfg.metadata_url = cfg.container_api_endpoint = fake_->Url();
    cfg.ca_file = pki_->ca_file;
    cfg.multizone = true;
    gce::Settings s;
    s.clock = &clock_;
    auto cloud = gce::GCECloud::New(&cfg, s);
    ASSERT_TRUE(cloud.ok()) << cloud.status().message();
    cloud_ = std::move(*cloud);
    host_->cloud = cloud_.get();
    std::vector<pkg::util::exec::FakeExec::Script> ok(100, pkg::util::exec::FakeOutput(""));
    udevadm_ = std::make_shared<pkg::util::exec::FakeExec>(ok);
    ASSERT_TRUE(host_->InitPlugins({ProbeVolumePlugin({tree_->root(), udevadm_, 1ms})}).ok());
    plugin_ = *host_->plugins().FindAttachablePluginByName(kPluginName);
  }
  void TearDown() override { EXPECT_TRUE(bed_.LeftHostUntouched().ok()); }

  base::Result<v1::PersistentVolume> Provision(const std::string& size, std::map<std::string, std::string> params,
                                               std::vector<std::string> modes = {}) {
    return DiskNodeBed::Provision(
        *plugin_, {size, std::move(params), std::move(modes), "data-web-0", "pvc-" + std::to_string(++serial_), "c1"});
  }

  DiskNodeBed bed_{"gce_pd_test"};
  const std::string& root_ = bed_.root();
  const FakeNodeTree* tree_ = &bed_.tree();
  mount::Mounter& mounter_ = bed_.mounter();
  testing::FakeVolumeHost* host_ = &bed_.host();
  int serial_ = 0;
  base::clock::FakeClock clock_;
  fakecloud::ClockPump pump_{clock_, 1s};
  std::unique_ptr<fakecloud::Pki> pki_;
  std::unique_ptr<gce::fake::FakeGce> fake_;
  std::unique_ptr<gce::GCECloud> cloud_;
  std::shared_ptr<pkg::util::exec::FakeExec> udevadm_;
  std::shared_ptr<AttachableVolumePlugin> plugin_;
};

TEST_F(GcePdTest, NamesPathsAndTheProviderCheck) {
  EXPECT_EQ(std::dynamic_pointer_cast<PersistentVolumePlugin>(plugin_)->GetAccessModes(),
            (std::vector<std::string>{"ReadWriteOnce", "ReadOnlyMany"}));
  EXPECT_EQ(GetDiskByIdPaths("d1", "2"), (std::vector<std::string>{"/dev/disk/by-id/google-d1-part2",
                                                                   "/dev/disk/by-id/scsi-0Google_PersistentDisk_d1-part2"}));
  EXPECT_EQ(GetDiskByIdPaths("d1", "")[0], "/dev/disk/by-id/google-d1");
  EXPECT_EQ(*MakeGlobalPDName(host_, "d1"), root_ + "/corvlet/plugins/corvane.internal/gce-pd/mounts/d1");
  EXPECT_FALSE(MakeGlobalPDName(host_, "..").ok());
  // The node directory comes first: made even for a spec the mount then refuses.
  EXPECT_EQ((*plugin_->NewAttacher())->MountDevice(Spec{}, root_ + "/no-device", root_ + "/no-source/m").message(),
            "Spec does not reference a GCE volume type");
  EXPECT_TRUE(fs::is_directory(root_ + "/no-source/m"));
  EXPECT_EQ(util::DynamicDiskName("c1", "pvc-0123", 63), "c1-dynamic-pvc-0123");
  const std::string long_name = util::DynamicDiskName(std::string(60, 'c'), std::string(40, 'p'), 63);
  EXPECT_EQ(long_name, std::string(22, 'c') + "-" + std::string(40, 'p'));  // 63: the prefix is cut

  // A deleter is only for a persistent volume of this plug-in.
  auto ebs = std::make_shared<v1::PersistentVolume>();
  ebs->ObjectMeta.Name = "ebs";
  ebs->Spec.PersistentVolumeSource.AWSElasticBlockStore.emplace().VolumeID = "vol-1";
  EXPECT_EQ(std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_)
                ->NewDeleter(NewSpecFromPersistentVolume(ebs, false))
                .status()
                .message(),
            "spec.PersistentVolumeSource.GCEPersistentDisk is nil");

  testing::FakeVolumeHost bare(root_ + "/bare", &mounter_);
  ASSERT_TRUE(bare.InitPlugins({ProbeVolumePlugin({"", udevadm_, 1ms})}).ok());
  base::testing::LogCapture log;
  auto no_cloud = (*bare.plugins().FindAttachablePluginByName(kPluginName))->NewAttacher();
  EXPECT_FALSE(no_cloud.ok());
  // The provider is looked for ten times before the lookup gives up.
  const auto lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Failed to get GCE Cloud Provider. plugin.host.GetCloudProvider returned <nil> instead"),
            10);
}

// A provider that cannot answer the attachment check: the failure line
// names the disks as a plain list and the error comes back.
TEST_F(GcePdTest, AFailedAttachmentCheckNamesTheDisks) {
  auto disk_spec = [](const std::string& name) {
    v1::Volume v;
    v.Name = name;
    v.VolumeSource.GCEPersistentDisk.emplace().PDName = name;
    return std::make_shared<const Spec>(NewSpecFromVolume(v));
  };
  auto attacher = *plugin_->NewAttacher();
  fake_.reset();  // the provider's endpoint is gone
  base::testing::LogCapture log;
  EXPECT_FALSE(attacher->VolumesAreAttached({disk_spec("d1"), disk_spec("d2")}, kNode).ok());
  EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::StartsWith(
                               std::string("Error checking if PDs ([d1 d2]) are already attached to current node (\"") + kNode +
                               "\"). err=")));
}

TEST_F(GcePdTest, ProvisioningParameters) {
  struct Case {
    std::string name, size;
    std::map<std::string, std::string> params;
    std::string error, capacity, zone;
  };
  for (const auto& c : std::vector<Case>{
           {"mixed-case keys", "1.5Gi", {{"Type", "pd-ssd"}, {"ZONE", "us-central1-c"}}, "", "2Gi", "us-central1-c"},
           {"zones list", "500Mi", {{"zones", "us-central1-b"}}, "", "1Gi", "us-central1-b"},
           {"provider zones", "1Gi", {}, "", "1Gi", ""},
           {"both zone keys", "1Gi", {{"zone", "a"}, {"zones", "a"}}, "both zone and zones StorageClass"},
           {"unknown key", "1Gi", {{"fstype", "xfs"}}, "invalid option \"fstype\" for volume plugin corvane.internal/gce-pd"},
           // A bell by its name, a code point that does not print by number.
           {"key with a bell", "1Gi", {{"fs\a\u200b", "xfs"}}, "invalid option \"fs\\a\\u200b\" for volume plugin"},
           {"empty zone in list", "1Gi", {{"zones", "a,,b"}}, "must not contain an empty zone"},
       }) {
    SCOPED_TRACE(c.name);
    auto pv = Provision(c.size, c.params);
    if (!c.error.empty()) {
      ASSERT_FALSE(pv.ok());
      EXPECT_THAT(pv.status().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(pv.ok()) << pv.status().message();
    EXPECT_EQ(pv->Spec.Capacity.at("storage").String(), c.capacity);
    EXPECT_EQ(pv->Spec.AccessModes, (std::vector<std::string>{"ReadWriteOnce", "ReadOnlyMany"}));
    EXPECT_EQ(pv->ObjectMeta.Annotations.at("corvane.internal/createdby"), "gce-pd-dynamic-provisioner");
    const std::string& pd = pv->Spec.PersistentVolumeSource.GCEPersistentDisk->PDName;
    EXPECT_EQ(pd, "c1-dynamic-" + pv->ObjectMeta.Name);
    const std::string zone = pv->ObjectMeta.Labels.at("failure-domain.beta.corvane.internal/zone");
    if (!c.zone.empty()) EXPECT_EQ(zone, c.zone);
    EXPECT_NE(fake_->Resource("zones/" + zone + "/disks/" + pd), "");
  }
  EXPECT_THAT(Provision("1Gi", {}, {"ReadWriteMany"}).status().message(), HasSubstr("invalid AccessModes"));
}

// Provision, attach, find the device under its second by-id name, mount
// it once for the node, two pods, tear down one by one, unmount, detach,
// delete; then a read-only disk whose mounts refuse writes.
TEST_F(GcePdTest, VolumeLifecycleOnLoopDevices) {
  auto pv = Provision("1Gi", {{"zone", "us-central1-b"}});
  ASSERT_TRUE(pv.ok()) << pv.status().message();
  auto pv_ptr = std::make_shared<const v1::PersistentVolume>(*pv);
  const Spec spec = NewSpecFromPersistentVolume(pv_ptr, false);
  const std::string pd = *plugin_->GetVolumeName(spec);

  auto attacher = *plugin_->NewAttacher();
  auto device = attacher->Attach(spec, kNode);
  ASSERT_TRUE(device.ok()) << device.status().message();
  EXPECT_EQ(*device, "/dev/disk/by-id/google-" + pd);
  EXPECT_EQ(*attacher->Attach(spec, kNode), *device);  // attached already
  auto shared_spec = std::make_shared<const Spec>(spec);
  EXPECT_TRUE(attacher->VolumesAreAttached({shared_spec}, kNode)->at(shared_spec.get()));
  EXPECT_FALSE(attacher->VolumesAreAttached({shared_spec}, "node-0")->at(shared_spec.get()));

  auto loop = LoopDevice::Create(root_, 32, false);
  ASSERT_TRUE(loop.ok()) << loop.status().message();
  ASSERT_TRUE(tree_->Link("/dev/disk/by-id/scsi-0Google_PersistentDisk_" + pd, (*loop)->device()).ok());
  auto found = attacher->WaitForAttach(spec, *device, 30s);
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_EQ(*found, tree_->Path("/dev/disk/by-id/scsi-0Google_PersistentDisk_" + pd));
  EXPECT_TRUE(udevadm_->calls().empty());  // no drive new since the wait began

  const std::string global = *attacher->GetDeviceMountPath(spec);
  {
    // Before the node mount there is nothing to bind: the pod's set-up
    // fails in this plug-in's words and leaves no directory.
    auto early = *plugin_->NewMounter(spec, DiskNodeBed::Pod("pod-early"), {});
    const int verbosity = base::Verbosity();
    base::SetVerbosity(4);
    base::testing::LogCapture log;
    EXPECT_FALSE(early->SetUp(std::nullopt).ok());
    base::SetVerbosity(verbosity);
    const std::string dir = early->GetPath();
    EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::StartsWith(
                                 "GCE PersistentDisk set up: Dir (" + dir + ") PD name (\"" + pd +
                                 "\") Mounted (false) Error (")));
    EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::EndsWith("), ReadOnly (false)")));
    EXPECT_TRUE(log.Has("attempting to mount " + dir));
    EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::StartsWith("Mount of disk " + dir + " failed: ")));
    EXPECT_FALSE(fs::exists(dir));
  }
  auto first_mount = DiskNodeBed::RunLogged([&] { return attacher->MountDevice(spec, *found, global); });
  ASSERT_TRUE(first_mount.status.ok()) << first_mount.status.message();
  EXPECT_THAT(first_mount.lines, ::testing::Contains(::testing::StartsWith("formatting spec ")));
  // Mounted already: nothing is done, nor told as done.
  auto again = DiskNodeBed::RunLogged([&] { return attacher->MountDevice(spec, *found, global); });
  ASSERT_TRUE(again.status.ok());
  EXPECT_THAT(again.lines, ::testing::Not(::testing::Contains(::testing::StartsWith("formatting spec "))));
  auto pod_a = *plugin_->NewMounter(spec, DiskNodeBed::Pod("pod-a"), {});
  auto pod_b = *plugin_->NewMounter(spec, DiskNodeBed::Pod("pod-b"), {});
  ASSERT_TRUE(pod_a->SetUp(std::nullopt).ok());
  ASSERT_TRUE(pod_b->SetUp(std::nullopt).ok());
  std::ofstream(pod_a->GetPath() + "/file") << "written by a\n";
  EXPECT_EQ(DiskNodeBed::ReadLine(pod_b->GetPath() + "/file"), "written by a");
  EXPECT_EQ(plugin_->ConstructVolumeSpec("data", pod_a->GetPath())->Volume->VolumeSource.GCEPersistentDisk->PDName, pd);
  ASSERT_TRUE((*plugin_->NewUnmounter(spec.Name(), "pod-a"))->TearDown().ok());
  EXPECT_EQ(DiskNodeBed::ReadLine(pod_b->GetPath() + "/file"), "written by a");
  ASSERT_TRUE((*plugin_->NewUnmounter(spec.Name(), "pod-b"))->TearDown().ok());
  EXPECT_TRUE(plugin_->GetDeviceMountRefs(global)->empty());
  auto detacher = *plugin_->NewDetacher();
  ASSERT_TRUE(detacher->UnmountDevice(global).ok());
  EXPECT_FALSE(fs::exists(global));
  auto deleter = *std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_)->NewDeleter(spec);
  EXPECT_TRUE(IsDeletedVolumeInUse(deleter->Delete()));
  ASSERT_TRUE(detacher->Detach(pd, kNode).ok());
  ASSERT_TRUE(detacher->Detach(pd, kNode).ok());  // not attached: nothing to do
  ASSERT_TRUE(deleter->Delete().ok());
  EXPECT_EQ(fake_->Resource("zones/us-central1-b/disks/" + pd), "");
  ASSERT_TRUE(deleter->Delete().ok());  // gone counts as deleted

  // A read-only claim: attached read-only, mounted "ro" without a check or
  // a format, and its pod cannot write.
  auto ro_pv = Provision("1Gi", {{"zone", "us-central1-b"}});
  ASSERT_TRUE(ro_pv.ok()) << ro_pv.status().message();
  auto ro_pv_ptr = std::make_shared<const v1::PersistentVolume>(*ro_pv);
  const Spec ro = NewSpecFromPersistentVolume(ro_pv_ptr, true);
  const std::string ro_pd = *plugin_->GetVolumeName(ro);
  ASSERT_TRUE(attacher->Attach(ro, kNode).ok());
  auto formatted = LoopDevice::Create(root_, 32, true);
  ASSERT_TRUE(formatted.ok()) << formatted.status().message();
  ASSERT_TRUE(tree_->Link("/dev/disk/by-id/google-" + ro_pd, (*formatted)->device()).ok());
  auto ro_dev = attacher->WaitForAttach(ro, "", 30s);
  ASSERT_TRUE(ro_dev.ok()) << ro_dev.status().message();
  const std::string ro_global = *attacher->GetDeviceMountPath(ro);
  ASSERT_TRUE(attacher->MountDevice(ro, *ro_dev, ro_global).ok());
  auto ro_pod = *plugin_->NewMounter(ro, DiskNodeBed::Pod("pod-ro"), {});
  ASSERT_TRUE(ro_pod->SetUp(std::nullopt).ok());
  EXPECT_FALSE(std::ofstream(ro_pod->GetPath() + "/x").good());
  EXPECT_FALSE(std::ofstream(ro_global + "/x").good());
  // A writable pod of the node on that read-only attachment is refused,
  // naming the device mount, rather than given a read-only view.
  auto rw_pod = *plugin_->NewMounter(NewSpecFromPersistentVolume(ro_pv_ptr, false), DiskNodeBed::Pod("pod-rw"), {});
  auto refused = rw_pod->SetUp(std::nullopt);
  EXPECT_EQ(refused.code(), base::Code::kFailedPrecondition) << refused.message();
  EXPECT_NE(refused.message().find(ro_global + " is read-only"), std::string_view::npos) << refused.message();
  EXPECT_FALSE(fs::exists(rw_pod->GetPath()));
  ASSERT_TRUE(ro_pod->SetUp(std::nullopt).ok());
  ASSERT_TRUE((*plugin_->NewUnmounter(ro.Name(), "pod-ro"))->TearDown().ok());
  ASSERT_TRUE(detacher->UnmountDevice(ro_global).ok());
  ASSERT_TRUE(detacher->Detach(ro_pd, kNode).ok());
}

// While a disk's link is awaited, udev is nudged for the first drive, in
// name order, that was not there when the wait began, at every look until
// the link shows; a new drive that is no SCSI disk is not nudged and the
// wait goes on.
TEST(GcePdWaitForAttach, NudgesOnlyTheFirstNewDrive) {
  struct Case {
    const char* name;
    bool first_is_no_disk;  // the first new drive links outside any /dev/sd path
    size_t nudges;
  };
  for (const Case& c : std::vector<Case>{{"two new SCSI disks", false, 2}, {"a new drive that is no disk", true, 0}}) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir dir("gce_pd_wait");
    const FakeNodeTree tree(dir.path());
    const std::string link = "/dev/disk/by-id/google-d9";
    ASSERT_TRUE(tree.WriteFile("/dev/sda", "").ok());
    // The drives that come during the wait, swapped in as one.
    ASSERT_TRUE(tree.WriteFile("/next/sda", "").ok());
    ASSERT_TRUE(tree.WriteFile("/next/sdc", "").ok());
    ASSERT_TRUE(tree.WriteFile("/elsewhere", "").ok());
    ASSERT_TRUE(
        (c.first_is_no_disk ? tree.Link("/next/sdb", tree.Path("/elsewhere")) : tree.WriteFile("/next/sdb", "")).ok());
    // udev makes the link at the second nudge.
    std::vector<pkg::util::exec::FakeExec::Script> scripts(8, pkg::util::exec::FakeOutput(""));
    scripts[1] = [&](const pkg::util::exec::FakeCall&) {
      EXPECT_TRUE(tree.WriteFile(link, "").ok());
      return pkg::util::exec::CmdOutput{};
    };
    auto udevadm = std::make_shared<pkg::util::exec::FakeExec>(scripts);
    auto attacher = NewAttacher(nullptr, nullptr, Settings{dir.path(), udevadm});
    v1::Volume v;
    v.Name = "d9";
    v.VolumeSource.GCEPersistentDisk.emplace().PDName = "d9";
    const Spec spec = NewSpecFromVolume(v);

    const int verbosity = base::Verbosity();
    base::SetVerbosity(5);
    base::testing::LogCapture log;
    base::Result<std::string> found = base::Internal("not run");
    std::jthread wait([&] { found = attacher->WaitForAttach(spec, "", 60s); });
    // After the first look the drives present at the start are known.
    EXPECT_TRUE(log.WaitFor("Checking GCE PD \"d9\" is attached.", 60s));
    ASSERT_EQ(::renameat2(AT_FDCWD, tree.Path("/next").c_str(), AT_FDCWD, tree.Path("/dev").c_str(), RENAME_EXCHANGE),
              0)
        << std::strerror(errno);
    if (c.first_is_no_disk) {
      const std::string refused =
          "udevadmChangeToNewDrives failed with: udevadmChangeToDrive: expected input in the form \"/dev/sd*\" but "
          "drive is \"" +
          fs::canonical(tree.Path("/elsewhere")).string() + "\".";
      EXPECT_TRUE(log.WaitFor(refused, 60s));
      ASSERT_TRUE(tree.WriteFile(link, "").ok());
    }
    wait.join();
    base::SetVerbosity(verbosity);
    ASSERT_TRUE(found.ok()) << found.status().message();
    EXPECT_EQ(*found, tree.Path(link));
    const std::string sdb = fs::canonical(tree.Path("/dev/sdb")).string();
    ASSERT_EQ(udevadm->calls().size(), c.nudges);
    for (const auto& call : udevadm->calls()) {
      EXPECT_EQ(call.name, "udevadm");
      EXPECT_EQ(call.args, (std::vector<std::string>{"trigger", "--action=change", "--property-match=DEVNAME=" + sdb}));
    }
  }
}

}  // namespace
}  // namespace unicorv::pkg::volume::gce_pd
