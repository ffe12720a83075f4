/*
 * Checks the desired state through a real plugin manager that holds one fake disk plugin. The
 * helpers build specs that the plugin accepts or refuses, and pods that are told apart by pointer.
 * The tests walk a node from its creation to its deletion, then check how long the multi-attach
 * flag lives.
 */
#include "pkg/controller/volume/attachdetach/cache/desired_state_of_world.h"
#include "pkg/volume/testing/attach_only_plugin.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::controller::volume::attachdetach::cache {
namespace {

namespace volume = ::unicorv::pkg::volume;

// Attaches persistent volumes with a GCE disk source (the operations are
// never called here).
class FakeDisks final : public volume::testing::AttachOnlyPlugin {
 public:
  base::Status Init(volume::VolumeHost*) override { return base::OkStatus(); }
  // This name becomes the front part of the unique volume name, so volume "d" is expected as
  // "corvane.internal/fake-disk/d".
  std::string GetPluginName() const override { return "corvane.internal/fake-disk"; }
  bool CanSupport(const volume::Spec& s) const override {
    return s.PersistentVolume && s.PersistentVolume->Spec.PersistentVolumeSource.GCEPersistentDisk;
  }
  base::Result<std::unique_ptr<volume::Attacher>> NewAttacher() override { return base::Unimplemented("attach"); }
  base::Result<std::unique_ptr<volume::Detacher>> NewDetacher() override { return base::Unimplemented("detach"); }
  // The spec's name alone tells disks apart, so two specs made with the name "d" lead to the same
  // volume record.
  base::Result<std::string> GetVolumeName(const volume::Spec& s) const override { return s.Name(); }
};

// With disk false the volume has no source, CanSupport refuses it, and AddPod finds no attachable
// plugin.
std::shared_ptr<const volume::Spec> Spec(const std::string& name, bool disk = true) {
  auto pv = std::make_shared<v1::PersistentVolume>();
  pv->ObjectMeta.Name = name;
  if (disk) pv->Spec.PersistentVolumeSource.GCEPersistentDisk = v1::GCEPersistentDiskVolumeSource{};
  return std::make_shared<const volume::Spec>(volume::NewSpecFromPersistentVolume(pv, false));
}

// Each call makes a new object, so comparing pointers shows which of two equally named pods was
// kept.
std::shared_ptr<const v1::Pod> Pod(const std::string& name) {
  auto p = std::make_shared<v1::Pod>();
  p->ObjectMeta.Name = name;
  return p;
}

class DesiredStateTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(plugins_.InitPlugins({std::make_shared<FakeDisks>()}, nullptr).ok()); }
  volume::VolumePluginMgr plugins_;
  // Holds a pointer to plugins_, which is therefore declared first: it is built before this member
  // and destroyed after it.
  DesiredStateOfWorld dsw_{&plugins_};
};

TEST_F(DesiredStateTest, PodsOfManagedNodesOnly) {
  // The spec is not attachable either, yet the error names the node, because the node is checked
  // first.
  auto err = dsw_.AddPod("p", Pod("p"), Spec("d", false), "unmanaged");
  EXPECT_EQ(err.status().message(), "no node with the name \"unmanaged\" exists in the list of managed nodes");
  // A name holding a quote or a line feed is escaped, not let out of its quotes.
  err = dsw_.AddPod("p", Pod("p"), Spec("d", false), "un\"man\naged");
  EXPECT_EQ(err.status().message(),
            "no node with the name \"un\\\"man\\naged\" exists in the list of managed nodes");
  dsw_.AddNode("n", true);
  dsw_.AddNode("n", false);  // the first flag stays
  EXPECT_TRUE(dsw_.GetKeepTerminatedPodVolumesForNode("n"));
  dsw_.AddNode("", true);
  EXPECT_FALSE(dsw_.GetKeepTerminatedPodVolumesForNode(""));  // even with a record under ""
  EXPECT_FALSE(dsw_.AddPod("p", Pod("p"), Spec("nfs", false), "n").ok());  // not attachable

  auto first = Pod("p");
  auto name = dsw_.AddPod("p", first, Spec("d"), "n");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "corvane.internal/fake-disk/d");
  // Same pod name and volume but a new pod object: the call succeeds and adds no second entry.
  ASSERT_TRUE(dsw_.AddPod("p", Pod("p"), Spec("d"), "n").ok());
  auto to_add = dsw_.GetPodToAdd();
  ASSERT_EQ(to_add.size(), 1u);
  EXPECT_EQ(to_add["p"].Pod, first);  // the first object stays

  EXPECT_EQ(dsw_.DeleteNode("n").message(),
            "failed to delete node \"n\" from list of nodes managed by attach/detach controller--the node still "
            "contains 1 volumes in its list of volumes to attach");  // and the node stays
  EXPECT_TRUE(dsw_.NodeExists("n"));
  // The only pod goes and takes the volume record with it, which is what lets DeleteNode succeed
  // below.
  dsw_.DeletePod("p", *name, "n");
  EXPECT_FALSE(dsw_.VolumeExists(*name, "n"));
  EXPECT_TRUE(dsw_.DeleteNode("n").ok());
  EXPECT_FALSE(dsw_.NodeExists("n"));
}

TEST_F(DesiredStateTest, MultiAttachReportLastsWithTheRecord) {
  dsw_.AddNode("n", false);
  auto name = *dsw_.AddPod("p", Pod("p"), Spec("d"), "n");
  dsw_.SetMultiAttachErrorReported(name, "n");
  auto v = dsw_.GetVolumesToAttach();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_TRUE(v[0].MultiAttachErrorReported);
  EXPECT_EQ(v[0].ScheduledPods.size(), 1u);
  dsw_.DeletePod("p", name, "n");
  // Pod q uses the same disk, hence the same unique name, but the record is a new one and its flag
  // starts as false.
  ASSERT_TRUE(dsw_.AddPod("q", Pod("q"), Spec("d"), "n").ok());
  EXPECT_FALSE(dsw_.GetVolumesToAttach()[0].MultiAttachErrorReported);
}

}  // namespace
}  // namespace unicorv::pkg::controller::volume::attachdetach::cache
