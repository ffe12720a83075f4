#include "pkg/volume/photon_pd/photon_pd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/log.h"
#include "base/testing/log_capture.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/util/mount/testing/private_namespace.h"
#include "pkg/volume/testing/fake_host.h"
#include "pkg/volume/util/testing/bare_cloud.h"
#include "pkg/volume/util/testing/disk_node_bed.h"

UNICORV_PRIVATE_MOUNT_NAMESPACE();

namespace unicorv::pkg::volume::photon_pd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using util::testing::DiskNodeBed;
using util::testing::FakeNodeTree;
using util::testing::LoopDevice;

constexpr char kNode[] = "node-1";

// A Photon Controller of the test's own: disks and attachments in memory,
// every call recorded.
class RecordingPhoton final : public util::testing::BareCloud<PCCloud> {
 public:
  RecordingPhoton() : BareCloud("photon") {}

  base::Status AttachDisk(const std::string& pd, const std::string& node) override {
    calls.push_back("AttachDisk " + pd);
    if (!disks.contains(pd)) return base::NotFound("Photon Cloud Provider: Failed to attach disk with pdID " + pd);
    attached.insert({pd, node});
    return base::OkStatus();
  }
  base::Result<std::string> CreateDisk(const PhotonVolumeOptions& o) override {
    calls.push_back("CreateDisk " + o.Name + " " + o.Flavor + " " + std::to_string(o.CapacityGB));
    disks.insert("4f3a-77-" + std::to_string(disks.size()));
    return *disks.rbegin();
  }
  base::Status DeleteDisk(const std::string& pd) override {
    calls.push_back("DeleteDisk " + pd);
    disks.erase(pd);
    return base::OkStatus();
  }
  base::Status DetachDisk(const std::string& pd, const std::string& node) override {
    calls.push_back("DetachDisk " + pd);
    attached.erase({pd, node});
    return base::OkStatus();
  }
  base::Result<bool> DiskIsAttached(const std::string& pd, const std::string& node) override {
    if (!answers) return base::Unavailable("Photon Controller is not answering");
    return attached.contains({pd, node});
  }
  base::Result<std::map<std::string, bool>> DisksAreAttached(const std::vector<std::string>& pds,
                                                             const std::string& node) override {
    if (!answers) return base::Unavailable("Photon Controller is not answering");
    std::map<std::string, bool> out;
    for (const auto& p : pds) out[p] = attached.contains({p, node});
    return out;
  }

  std::vector<std::string> calls;
  std::set<std::string> disks;
  std::set<std::pair<std::string, std::string>> attached;
  bool answers = true;  // false: the attachment questions fail
};

class PhotonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_->WriteFile("/sys/class/scsi_host/host0/scan", "").ok());
    host_->cloud = &cloud_;
    ASSERT_TRUE(host_->InitPlugins({ProbeVolumePlugin(tree_->root())}).ok());
    plugin_ = *host_->plugins().FindAttachablePluginByName(kPluginName);
  }
  void TearDown() override { EXPECT_TRUE(bed_.LeftHostUntouched().ok()); }
  base::Result<v1::PersistentVolume> Provision(const std::string& size, std::map<std::string, std::string> params,
                                               std::vector<std::string> modes = {}) {
    return DiskNodeBed::Provision(*plugin_, {size, std::move(params), std::move(modes)});
  }

  DiskNodeBed bed_{"photon_test"};
  const std::string& root_ = bed_.root();
  const FakeNodeTree* tree_ = &bed_.tree();
  mount::Mounter& mounter_ = bed_.mounter();
  testing::FakeVolumeHost* host_ = &bed_.host();
  RecordingPhoton cloud_;
  std::shared_ptr<AttachableVolumePlugin> plugin_;
};

TEST_F(PhotonTest, ProvisioningParameters) {
  struct Case {
    std::string name, size;
    std::map<std::string, std::string> params;
    std::string error, capacity, fstype;
  };
  for (const auto& c : std::vector<Case>{
           {"one byte", "1", {}, "", "1Gi", "ext4"},
           {"just over a GiB", "1073741825", {{"Flavor", "gold"}, {"FSType", "xfs"}}, "", "2Gi", "xfs"},
           {"unknown key", "1Gi", {{"zone", "a"}},
            "Photon Controller Util: invalid option zone for volume plugin corvane.internal/photon-pd."},
       }) {
    SCOPED_TRACE(c.name);
    auto pv = Provision(c.size, c.params);
    if (!c.error.empty()) {
      EXPECT_EQ(pv.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(pv.ok()) << pv.status().message();
    EXPECT_EQ(pv->Spec.Capacity.at("storage").String(), c.capacity);
    EXPECT_EQ(pv->Spec.PersistentVolumeSource.PhotonPersistentDisk->FSType, c.fstype);
    EXPECT_EQ(pv->ObjectMeta.Annotations.at("corvane.internal/createdby"), "photon-volume-dynamic-provisioner");
  }
  EXPECT_THAT(cloud_.calls, ::testing::Contains("CreateDisk corvane-dynamic-pvc-1 gold 2"));
  EXPECT_THAT(Provision("1Gi", {}, {"ReadOnlyMany"}).status().message(), HasSubstr("invalid AccessModes"));
  testing::FakeVolumeHost bare(root_ + "/bare", &mounter_);
  ASSERT_TRUE(bare.InitPlugins({ProbeVolumePlugin()}).ok());
  base::testing::LogCapture log;
  EXPECT_EQ((*bare.plugins().FindAttachablePluginByName(kPluginName))->NewAttacher().status().message(),
            "Photon Controller Util: Cloud provider not initialized properly");
  // The provider check and its caller each log the refusal.
  EXPECT_TRUE(log.Has("Photon Controller Util: Cloud provider not initialized properly"));
  EXPECT_TRUE(log.Has("Photon Controller attacher: NewAttacher failed to get cloud provider"));
  EXPECT_FALSE(plugin_->NewMounter(Spec{}, DiskNodeBed::Pod("pod-none"), {}).ok());  // no Photon source
  EXPECT_TRUE(log.Has("Photon volume plugin: newMounterInternal failed to get volume source"));
}

// Provision, attach, rescan and find wwn-0x<ID>, mount once for the node,
// two pods plus a read-only one, tear down one by one (the SCSI device
// stays while the disk is mounted), unmount (now it goes), detach, delete.
TEST_F(PhotonTest, VolumeLifecycleOnALoopDevice) {
  auto pv = Provision("1Gi", {});
  ASSERT_TRUE(pv.ok()) << pv.status().message();
  auto pv_ptr = std::make_shared<const v1::PersistentVolume>(*pv);
  const Spec spec = NewSpecFromPersistentVolume(pv_ptr, false);
  const std::string pd = *plugin_->GetVolumeName(spec);

  auto attacher = *plugin_->NewAttacher();
  auto device = attacher->Attach(spec, kNode);
  ASSERT_TRUE(device.ok()) << device.status().message();
  std::string no_dashes = pd;
  std::erase(no_dashes, '-');
  EXPECT_EQ(*device, "/dev/disk/by-id/wwn-0x" + no_dashes);

  auto loop = LoopDevice::Create(root_, 32, false);
  ASSERT_TRUE(loop.ok()) << loop.status().message();
  ASSERT_TRUE(tree_->Link(*device, (*loop)->device()).ok());
  auto found = attacher->WaitForAttach(spec, *device, 30s);
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_EQ(DiskNodeBed::ReadLine(tree_->Path("/sys/class/scsi_host/host0/scan")), "- - -");
  const std::string kernel = fs::path((*loop)->device()).filename().string();
  const std::string scsi_delete = tree_->Path("/sys/block/" + kernel + "/device/delete");
  ASSERT_TRUE(tree_->WriteFile("/sys/block/" + kernel + "/device/delete", "").ok());

  // Mounted for a read-only claim first: the device mount stays writable
  // (and is formatted), only that claim's pod bind is read-only.
  const std::string global = *attacher->GetDeviceMountPath(spec);
  {
    // Before the node mount there is nothing to bind, and a pod directory
    // below a dangling link cannot be made: both fail in this plug-in's words.
    auto early = *plugin_->NewMounter(spec, DiskNodeBed::Pod("pod-early"), {});
    auto run = DiskNodeBed::SetUpLogged(*early);
    EXPECT_FALSE(run.status.ok());
    EXPECT_THAT(run.lines, Contains("attempting to mount " + early->GetPath()));
    EXPECT_THAT(run.lines, Contains(StartsWith("Mount of disk " + early->GetPath() + " failed: ")));
    EXPECT_THAT(run.lines, Not(Contains(StartsWith("PersistentDisk set up: "))));
    EXPECT_FALSE(fs::exists(early->GetPath()));
    // Its volumes report no usage: the volume statistics leave them out.
    EXPECT_TRUE(IsNotSupported(early->GetMetrics().status()));
    auto unmade = *plugin_->NewMounter(spec, DiskNodeBed::Pod("pod-unmade"), {});
    const fs::path parent = fs::path(unmade->GetPath()).parent_path();
    fs::create_directories(parent.parent_path());
    fs::create_directory_symlink(root_ + "/nowhere", parent);
    auto refused = DiskNodeBed::SetUpLogged(*unmade);
    EXPECT_FALSE(refused.status.ok());
    EXPECT_THAT(refused.lines, Contains(StartsWith("mkdir failed on disk " + unmade->GetPath() + " (")));
  }
  ASSERT_TRUE(attacher->MountDevice(NewSpecFromPersistentVolume(pv_ptr, true), *found, global).ok());
  auto pod_a = *plugin_->NewMounter(spec, DiskNodeBed::Pod("pod-a"), {});
  auto pod_b = *plugin_->NewMounter(spec, DiskNodeBed::Pod("pod-b"), {});
  auto pod_ro = *plugin_->NewMounter(NewSpecFromPersistentVolume(pv_ptr, true), DiskNodeBed::Pod("pod-ro"), {});
  auto first = DiskNodeBed::SetUpLogged(*pod_a);
  ASSERT_TRUE(first.status.ok()) << first.status.message();
  EXPECT_THAT(first.lines, Not(Contains(StartsWith("Successfully mounted"))));  // a bind that worked is not told
  // A pod's fsGroup leaves the disk's files alone, and the volume is not
  // one the agent manages (nor relabels).
  ASSERT_TRUE(pod_b->SetUp(int64_t{4321}).ok());
  struct stat owned {};
  ASSERT_EQ(::stat(pod_b->GetPath().c_str(), &owned), 0);
  EXPECT_NE(owned.st_gid, 4321u);
  EXPECT_FALSE(pod_b->GetAttributes().Managed);
  ASSERT_TRUE(pod_ro->SetUp(std::nullopt).ok());
  std::ofstream(pod_a->GetPath() + "/file") << "written by a\n";
  EXPECT_EQ(DiskNodeBed::ReadLine(pod_b->GetPath() + "/file"), "written by a");
  EXPECT_FALSE(std::ofstream(pod_ro->GetPath() + "/x").good());
  EXPECT_EQ(plugin_->ConstructVolumeSpec("d", pod_a->GetPath())->Volume->VolumeSource.PhotonPersistentDisk->PdID, pd);

  ASSERT_TRUE((*plugin_->NewUnmounter(spec.Name(), "pod-a"))->TearDown().ok());
  EXPECT_EQ(DiskNodeBed::ReadLine(pod_b->GetPath() + "/file"), "written by a");
  EXPECT_EQ(DiskNodeBed::ReadLine(scsi_delete), "");  // pod-b still uses the device
  ASSERT_TRUE((*plugin_->NewUnmounter(spec.Name(), "pod-b"))->TearDown().ok());
  ASSERT_TRUE((*plugin_->NewUnmounter(spec.Name(), "pod-ro"))->TearDown().ok());
  auto detacher = *plugin_->NewDetacher();
  ASSERT_TRUE(detacher->UnmountDevice(global).ok());
  EXPECT_EQ(DiskNodeBed::ReadLine(scsi_delete), "1");
  ASSERT_TRUE(detacher->Detach(pd, kNode).ok());
  ASSERT_TRUE(detacher->Detach(pd, kNode).ok());  // detached already
  EXPECT_EQ(std::count(cloud_.calls.begin(), cloud_.calls.end(), "DetachDisk " + pd), 1);
  ASSERT_TRUE((*std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_)->NewDeleter(spec))->Delete().ok());
  EXPECT_FALSE(cloud_.disks.contains(pd));
}

// The attachment questions and the node's waits: what the controller is
// told when the provider fails, which detaches reach the provider, and
// when a wait for a device to come or go ends.
TEST_F(PhotonTest, AttachmentChecksAndDeviceWaits) {
  auto disk_spec = [](const std::string& name, const std::string& pd) {
    v1::Volume v;
    v.Name = name;
    v.VolumeSource.PhotonPersistentDisk.emplace().PdID = pd;
    return std::make_shared<const Spec>(NewSpecFromVolume(v));
  };
  auto a = disk_spec("a", "pd-a"), b = disk_spec("b", "pd-b");
  v1::Volume other;
  other.Name = "other";
  other.VolumeSource.EmptyDir.emplace();
  auto not_photon = std::make_shared<const Spec>(NewSpecFromVolume(other));
  cloud_.disks = {"pd-a", "pd-b"};
  cloud_.attached = {{"pd-a", kNode}};

  auto attacher = *plugin_->NewAttacher();
  auto checked = attacher->VolumesAreAttached({a, b, not_photon}, kNode);
  ASSERT_TRUE(checked.ok()) << checked.status().message();
  EXPECT_EQ(*checked, (std::map<const Spec*, bool>{{a.get(), true}, {b.get(), false}}));
  cloud_.answers = false;
  base::InitLogging();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(attacher->VolumesAreAttached({a, b}, kNode).status().code(), base::Code::kUnavailable);
  // The disks named as a plain list.
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Error checking if volumes ([pd-a pd-b]) are attached to current node"), std::string::npos)
      << log;

  // A failed attachment question still detaches; a disk known to be
  // detached reaches no DetachDisk.
  auto detacher = *plugin_->NewDetacher();
  ASSERT_TRUE(detacher->Detach("pd-a", kNode).ok());
  cloud_.answers = true;
  ASSERT_TRUE(detacher->Detach("pd-b", kNode).ok());
  EXPECT_EQ(std::count(cloud_.calls.begin(), cloud_.calls.end(), "DetachDisk pd-a"), 1);
  EXPECT_EQ(std::count(cloud_.calls.begin(), cloud_.calls.end(), "DetachDisk pd-b"), 0);

  // No device path: refused before any rescan. A node without SCSI hosts
  // still finds the device, and the wait's error names the disk.
  const std::string scan = tree_->Path("/sys/class/scsi_host/host0/scan");
  EXPECT_EQ(attacher->WaitForAttach(*a, "", 30s).status().message(),
            "WaitForAttach failed for PD pd-a: devicePath is empty.");
  EXPECT_EQ(DiskNodeBed::ReadLine(scan), "");
  fs::remove_all(tree_->Path("/sys/class/scsi_host"));
  const std::string dev = "/dev/disk/by-id/wwn-0xpda";
  ASSERT_TRUE(tree_->WriteFile(dev, "").ok());
  EXPECT_EQ(attacher->WaitForAttach(*a, dev, 30s).value_or("not found"), tree_->Path(dev));
  EXPECT_EQ(attacher->WaitForAttach(*a, "/dev/disk/by-id/wwn-0xnone", 1500ms).status().message(),
            "Could not find attached PD pd-a. Timeout waiting for mount paths to be created.");

  // The detacher's own wait: done once the path is gone, a timeout while
  // it stays, an error when its existence cannot be told.
  auto* waiter = dynamic_cast<PhotonDetacher*>(detacher.get());
  ASSERT_NE(waiter, nullptr);
  struct Wait {
    std::string name, path, error;
    base::Code code;
  };
  for (const auto& w : std::vector<Wait>{
           {"gone", "/dev/disk/by-id/wwn-0xgone", "", base::Code::kOk},
           {"stays", dev, "Timeout reached; Device " + dev + " is still attached", base::Code::kDeadlineExceeded},
           {"below a file", dev + "/part", "Error checking if device path exists: ", base::Code::kInternal},
       }) {
    SCOPED_TRACE(w.name);
    auto st = waiter->WaitForDetach(w.path, 1500ms);
    EXPECT_EQ(st.code(), w.code) << st.message();
    EXPECT_THAT(std::string(st.message()), ::testing::StartsWith(w.error));
  }
}

}  // namespace
}  // namespace unicorv::pkg::volume::photon_pd
