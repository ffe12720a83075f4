#include "pkg/volume/cinder/cinder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/log_capture.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/cloudprovider/providers/openstack/fake/testbed.h"
#include "pkg/util/mount/testing/private_namespace.h"
#include "pkg/volume/cinder/plugin.h"
#include "pkg/volume/testing/fake_api_server.h"
#include "pkg/volume/testing/fake_host.h"
#include "pkg/volume/util/testing/disk_node_bed.h"

UNICORV_PRIVATE_MOUNT_NAMESPACE();

namespace unicorv::pkg::volume::cinder {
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

// The OpenStack provider against its loopback fake, a node host under a
// temporary root (real mounts in this test's own mount namespace), the
// provider's by-id directory and the plug-in's /sys in a fake node tree
// there, and udevadm recorded, never run.
class CinderTest : public pkg::cloudprovider::openstack::fake::OpenStackBed {
 protected:
  void SetUp() override {
    OpenStackBed::SetUp();
    ASSERT_TRUE(tree_->WriteFile("/sys/class/scsi_host/host0/scan", "").ok());
    fs::create_directories(tree_->Path("/dev/disk/by-id"));
    WriteFile(settings_.instance_id_file, "srv-1");
    settings_.disk_by_id_dir = tree_->Path("/dev/disk/by-id");
    fake_->AddServer({"srv-1", kNode});
    cloud_ = New();
    ASSERT_TRUE(cloud_);
    host_->cloud = cloud_.get();
    udevadm_ = std::make_shared<pkg::util::exec::FakeExec>(
        std::vector<pkg::util::exec::FakeExec::Script>(200, pkg::util::exec::FakeOutput("")));
    ASSERT_TRUE(host_->InitPlugins({ProbeVolumePlugin({tree_->root(), udevadm_})}).ok());
    plugin_ = *host_->plugins().FindAttachablePluginByName(kPluginName);
  }
  void TearDown() override { EXPECT_TRUE(bed_.LeftHostUntouched().ok()); }
  base::Result<v1::PersistentVolume> Provision(const std::string& size, std::map<std::string, std::string> params) {
    return DiskNodeBed::Provision(*plugin_, {size, std::move(params)});
  }

  DiskNodeBed bed_{"cinder_test"};
  const std::string& root_ = bed_.root();
  const FakeNodeTree* tree_ = &bed_.tree();
  mount::Mounter& mounter_ = bed_.mounter();
  testing::FakeVolumeHost* host_ = &bed_.host();
  std::unique_ptr<pkg::cloudprovider::openstack::OpenStack> cloud_;
  std::shared_ptr<pkg::util::exec::FakeExec> udevadm_;
  std::shared_ptr<AttachableVolumePlugin> plugin_;
};

TEST_F(CinderTest, SourcesProvidersAndParameters) {
  auto pv = std::make_shared<v1::PersistentVolume>();
  pv->Spec.PersistentVolumeSource.Cinder.emplace().VolumeID = "v1";
  pv->Spec.PersistentVolumeSource.Cinder->ReadOnly = true;
  EXPECT_FALSE(GetVolumeSource(NewSpecFromPersistentVolume(pv, false))->read_only);
  EXPECT_TRUE(GetVolumeSource(NewSpecFromPersistentVolume(pv, true))->read_only);
  EXPECT_FALSE(plugin_->CanSupport(Spec{}));
  EXPECT_FALSE(MakeGlobalPDName(host_, "../x").ok());
  // The node directory comes first: made even for a spec the mount then refuses.
  EXPECT_EQ((*plugin_->NewAttacher())->MountDevice(Spec{}, root_ + "/no-device", root_ + "/no-source/m").message(),
            "Spec does not reference a Cinder volume type");
  EXPECT_TRUE(fs::is_directory(root_ + "/no-source/m"));
  auto other = std::make_shared<v1::PersistentVolume>();
  other->Spec.PersistentVolumeSource.GCEPersistentDisk.emplace().PDName = "d";
  auto deletable = std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_);
  EXPECT_EQ(deletable->NewDeleter(NewSpecFromPersistentVolume(other, false)).status().message(),
            "spec.PersistentVolumeSource.Cinder is nil");

  EXPECT_EQ(GetCloudProvider(nullptr).status().message(), "wrong cloud type");
  testing::FakeVolumeHost bare(root_ + "/bare", &mounter_);
  EXPECT_EQ(GetDiskCloudProvider(&bare).status().message(), "Cloud provider not initialized properly");

  EXPECT_THAT(Provision("1Gi", {{"fstype", "xfs"}}).status().message(),
              HasSubstr("invalid option \"fstype\" for volume plugin corvane.internal/cinder"));
  // Quoted with escapes: a bell by name, a code point that does not print by number.
  EXPECT_THAT(Provision("1Gi", {{"fs\a\u200b", "xfs"}}).status().message(),
              HasSubstr("invalid option \"fs\\a\\u200b\" for volume plugin corvane.internal/cinder"));
  // One GiB more than the provider's int holds would wrap to a 1 GiB volume.
  EXPECT_EQ(Provision("4294967297Gi", {{"availability", "nova"}}).status().message(),
            "requested size 4294967297 GiB is larger than the 2147483647 GiB a Cinder volume can be");
  auto made = Provision("1.5Gi", {{"Availability", "nova"}, {"type", ""}});
  ASSERT_TRUE(made.ok()) << made.status().message();
  EXPECT_EQ(made->Spec.Capacity.at("storage").String(), "2Gi");
  EXPECT_EQ(made->Spec.PersistentVolumeSource.Cinder->FSType, "ext4");
  EXPECT_EQ(made->ObjectMeta.Labels.at("failure-domain.beta.corvane.internal/zone"), "nova");
  EXPECT_EQ(made->ObjectMeta.Annotations.at("corvane.internal/createdby"), "cinder-dynamic-provisioner");
  auto stored = fake_->GetVolume(made->Spec.PersistentVolumeSource.Cinder->VolumeID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "corvane-dynamic-pvc-1");
  EXPECT_EQ(made->Spec.AccessModes, std::vector<std::string>{"ReadWriteOnce"}) << "a claim naming no mode";
  // Only ReadWriteOnce is offered: a claim for more fails before any cloud
  // request.
  const size_t creates = fake_->server().Count("POST", "/volumes");
  auto many = DiskNodeBed::Provision(
      *plugin_, {.size = "1Gi", .params = {{"availability", "nova"}}, .modes = {"ReadWriteOnce", "ReadWriteMany"}});
  EXPECT_EQ(many.status().message(),
            "invalid AccessModes [ReadWriteOnce ReadWriteMany]: only AccessModes [ReadWriteOnce] are supported");
  EXPECT_EQ(fake_->server().Count("POST", "/volumes"), creates);
  EXPECT_GT(creates, 0u);

  // The cloud takes names of at most 255 characters: a long cluster name
  // gives way, the volume's own name stays whole.
  const std::string pv_name(40, 'p');
  auto cut = DiskNodeBed::Provision(
      *plugin_, {.size = "1", .params = {{"availability", "nova"}}, .pv = pv_name, .cluster = std::string(250, 'c')});
  ASSERT_TRUE(cut.ok()) << cut.status().message();
  EXPECT_EQ(cut->Spec.Capacity.at("storage").String(), "1Gi") << "one byte asks for a whole GiB";
  auto long_stored = fake_->GetVolume(cut->Spec.PersistentVolumeSource.Cinder->VolumeID);
  ASSERT_TRUE(long_stored);
  EXPECT_EQ(long_stored->name.size(), 255u);
  EXPECT_EQ(long_stored->name, std::string(214, 'c') + "-" + pv_name);
}

// A class that names no zone takes one of the zones the cluster's nodes are
// labelled with, by the claim's name; with no labelled node the provider's
// own zone is what the volume is labelled with.
TEST_F(CinderTest, AClassWithoutAZoneTakesOneOfTheNodesZones) {
  testing::FakeAPIServer api;
  host_->corv_client = api.Clientset();
  auto node = [&](const std::string& name, const std::string& labels) {
    api.Put("/api/v1/nodes/" + name, R"({"kind":"Node","apiVersion":"v1","metadata":{"name":")" + name +
                                         R"(","labels":{)" + labels + "}}}");
  };
  constexpr char kZone[] = "failure-domain.beta.corvane.internal/zone";
  node("bare", "");
  auto plain = Provision("1Gi", {});
  ASSERT_TRUE(plain.ok()) << plain.status().message();
  EXPECT_EQ(plain->ObjectMeta.Labels.at(kZone), "nova");

  node("a", R"("failure-domain.beta.corvane.internal/zone":"z1")");
  node("b", R"("failure-domain.beta.corvane.internal/zone":"z2")");
  std::set<std::string> zones;
  base::testing::ScopedVerbosity verbose(4);
  base::testing::LogCapture log;
  for (const std::string claim : {"data-web-0", "data-web-1"}) {
    auto pv = DiskNodeBed::Provision(*plugin_, {.size = "1Gi", .claim = claim, .pv = "pv-" + claim});
    ASSERT_TRUE(pv.ok()) << pv.status().message();
    const std::string zone = pv->ObjectMeta.Labels.at(kZone);
    auto stored = fake_->GetVolume(pv->Spec.PersistentVolumeSource.Cinder->VolumeID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->availability_zone, zone) << claim;
    zones.insert(zone);
  }
  EXPECT_EQ(zones, (std::set<std::string>{"z1", "z2"})) << "two members of one set land in two zones";
  // The zones found are told as a plain list.
  EXPECT_TRUE(log.Has("zones found: [z1 z2]"));
}

// Provision, attach, find the device through the provider's by-id lookup
// (SCSI hosts rescanned, udev triggered), mount it once for the node, two
// pods plus a read-only one, tear down one by one, unmount, detach, delete.
TEST_F(CinderTest, VolumeLifecycleOnALoopDevice) {
  auto pv = Provision("1Gi", {{"availability", "nova"}});
  ASSERT_TRUE(pv.ok()) << pv.status().message();
  auto pv_ptr = std::make_shared<const v1::PersistentVolume>(*pv);
  const Spec spec = NewSpecFromPersistentVolume(pv_ptr, false);
  const std::string id = *plugin_->GetVolumeName(spec);

  auto attacher = *plugin_->NewAttacher();
  auto device = attacher->Attach(spec, kNode);
  ASSERT_TRUE(device.ok()) << device.status().message();
  EXPECT_EQ(*attacher->Attach(spec, kNode), *device);  // attached already
  auto shared_spec = std::make_shared<const Spec>(spec);
  {
    // Of a spec of another plug-in there is no answer; a volume the cloud
    // holds apart from the node is told detached.
    fake_->AddVolume({.id = "vol-free"});
    auto free_pv = std::make_shared<v1::PersistentVolume>();
    free_pv->Spec.PersistentVolumeSource.Cinder.emplace().VolumeID = "vol-free";
    auto free_spec = std::make_shared<const Spec>(NewSpecFromPersistentVolume(free_pv, false));
    auto gce_pv = std::make_shared<v1::PersistentVolume>();
    gce_pv->Spec.PersistentVolumeSource.GCEPersistentDisk.emplace().PDName = "d";
    auto gce_spec = std::make_shared<const Spec>(NewSpecFromPersistentVolume(gce_pv, false));
    auto answer = attacher->VolumesAreAttached({shared_spec, free_spec, gce_spec}, kNode);
    ASSERT_TRUE(answer.ok()) << answer.status().message();
    EXPECT_EQ(*answer, (std::map<const Spec*, bool>{{shared_spec.get(), true}, {free_spec.get(), false}}));
  }

  EXPECT_EQ(attacher->WaitForAttach(spec, "", 10s).status().message(),
            "WaitForAttach failed for Cinder disk \"" + id + "\": devicePath is empty.");
  auto loop = LoopDevice::Create(root_, 32, false);
  ASSERT_TRUE(loop.ok()) << loop.status().message();
  ASSERT_TRUE(tree_->Link("/dev/disk/by-id/virtio-" + id.substr(0, 20), (*loop)->device()).ok());
  auto found = attacher->WaitForAttach(spec, *device, 30s);
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_EQ(*found, tree_->Path("/dev/disk/by-id/virtio-" + id.substr(0, 20)));
  EXPECT_EQ(DiskNodeBed::ReadLine(tree_->Path("/sys/class/scsi_host/host0/scan")), "- - -");
  ASSERT_FALSE(udevadm_->calls().empty());
  EXPECT_EQ(udevadm_->calls()[0].name, "udevadm");
  EXPECT_EQ(udevadm_->calls()[0].args, std::vector<std::string>{"trigger"});

  const std::string global = *attacher->GetDeviceMountPath(spec);
  {
    // Before the node mount there is nothing to bind: the set-up fails in
    // this plug-in's words and leaves no directory.
    auto early = *plugin_->NewMounter(spec, DiskNodeBed::Pod("pod-early"), {});
    auto run = DiskNodeBed::SetUpLogged(*early);
    EXPECT_FALSE(run.status.ok());
    EXPECT_THAT(run.lines, Contains("Attempting to mount cinder volume " + id + " to " + early->GetPath() +
                                    " with options [bind]"));
    EXPECT_THAT(run.lines, Contains(StartsWith("Mount failed: ")));
    EXPECT_THAT(run.lines, Contains(StartsWith("Failed to mount " + early->GetPath() + ": ")));
    EXPECT_FALSE(fs::exists(early->GetPath()));
  }
  ASSERT_TRUE(attacher->MountDevice(spec, *found, global).ok());
  auto pod_a = *plugin_->NewMounter(spec, DiskNodeBed::Pod("pod-a"), {});
  auto pod_b = *plugin_->NewMounter(spec, DiskNodeBed::Pod("pod-b"), {});
  auto pod_ro = *plugin_->NewMounter(NewSpecFromPersistentVolume(pv_ptr, true), DiskNodeBed::Pod("pod-ro"), {});
  auto first = DiskNodeBed::SetUpLogged(*pod_a);
  ASSERT_TRUE(first.status.ok()) << first.status.message();
  // One line tells the bind, in this plug-in's words.
  EXPECT_THAT(first.lines, Contains("Cinder volume " + id + " mounted to " + pod_a->GetPath()));
  EXPECT_THAT(first.lines, Not(Contains(StartsWith("Successfully mounted"))));
  ASSERT_TRUE(pod_b->SetUp(std::nullopt).ok());
  ASSERT_TRUE(pod_ro->SetUp(std::nullopt).ok());
  std::ofstream(pod_a->GetPath() + "/file") << "written by a\n";
  EXPECT_EQ(DiskNodeBed::ReadLine(pod_b->GetPath() + "/file"), "written by a");
  EXPECT_FALSE(std::ofstream(pod_ro->GetPath() + "/x").good());
  EXPECT_EQ(plugin_->ConstructVolumeSpec("data", pod_a->GetPath())->Volume->VolumeSource.Cinder->VolumeID, id);

  // A pod set-up that fails leaves the node mount (and the other pods) alone.
  auto broken = *plugin_->NewMounter(spec, DiskNodeBed::Pod("pod-c"), {});
  fs::create_directories(fs::path(broken->GetPath()).parent_path());
  std::ofstream(broken->GetPath()) << "a file where the directory goes";
  auto refused = DiskNodeBed::SetUpLogged(*broken);
  EXPECT_FALSE(refused.status.ok());
  EXPECT_THAT(refused.lines, Contains(StartsWith("Cannot validate mount point: " + broken->GetPath() + " ")));
  EXPECT_FALSE(*mounter_.IsLikelyNotMountPoint(global));
  EXPECT_EQ(DiskNodeBed::ReadLine(pod_b->GetPath() + "/file"), "written by a");

  for (const char* uid : {"pod-a", "pod-b", "pod-ro"}) {
    ASSERT_TRUE((*plugin_->NewUnmounter(spec.Name(), uid))->TearDown().ok()) << uid;
    if (std::string(uid) == "pod-a") EXPECT_EQ(DiskNodeBed::ReadLine(pod_b->GetPath() + "/file"), "written by a");
  }
  EXPECT_TRUE(plugin_->GetDeviceMountRefs(global)->empty());
  // A pod whose volume directory is gone already: nothing to undo.
  ASSERT_TRUE((*plugin_->NewUnmounter(spec.Name(), "pod-a"))->TearDown().ok());
  auto detacher = *plugin_->NewDetacher();
  ASSERT_TRUE(detacher->UnmountDevice(global).ok());
  auto deleter = *std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_)->NewDeleter(spec);
  EXPECT_TRUE(IsDeletedVolumeInUse(deleter->Delete()));
  // A unique volume name: its last path element is the volume ID, a
  // trailing slash or not.
  ASSERT_TRUE(detacher->Detach(std::string(kPluginName) + "/" + id + "/", kNode).ok());
  EXPECT_TRUE(fake_->GetVolume(id)->server_id.empty());
  ASSERT_TRUE(detacher->Detach(id, kNode).ok());  // detached already
  ASSERT_TRUE(deleter->Delete().ok());
  EXPECT_FALSE(fake_->GetVolume(id));
}

}  // namespace
}  // namespace unicorv::pkg::volume::cinder
