/*
 * Drives both caches through their public calls, with fake plug-ins in place of real storage. The
 * desired-state test covers how volumes are named, shared, refreshed and dropped; the actual-state
 * test walks volumes through attach, mount, remount, unmount and delete. Each test is one sequence
 * whose later expectations depend on the entries left by earlier steps, so inserting or reordering
 * steps can change counts further down.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/corvlet/volumemanager/cache/actual_state_of_world.h"
#include "pkg/corvlet/volumemanager/cache/desired_state_of_world.h"
#include "pkg/volume/testing/fake_volume_plugin.h"

namespace unicorv::pkg::corvlet::volumemanager::cache {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

using NoHost = volume::testing::BareHost;

std::shared_ptr<const v1::Pod> Pod(const std::string& uid) { return volume::testing::PodWithUID(uid); }
oe::SpecPtr Spec(const std::string& name) { return volume::testing::NamedSpec(name); }

// Registers three plug-ins that differ in what the caches care about: plain needs nothing special,
// secret asks for remounts, and disk is attachable. The specs choose among them by name, as in
// "plain-a", "secret-a" and "disk-x".
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    secret_->requires_remount = true;
    ASSERT_TRUE(plugins_.InitPlugins({plain_, secret_, disk_}, &host_).ok());
  }
  // Declared before plugins_, which is given its address, so it is destroyed after the manager.
  NoHost host_;
  volume::VolumePluginMgr plugins_;
  std::shared_ptr<volume::testing::FakeVolumePlugin> plain_ =
      std::make_shared<volume::testing::FakeVolumePlugin>("fake.internal/plain", "plain");
  std::shared_ptr<volume::testing::FakeVolumePlugin> secret_ =
      std::make_shared<volume::testing::FakeVolumePlugin>("fake.internal/secret", "secret");
  std::shared_ptr<volume::testing::FakeAttachablePlugin> disk_ =
      std::make_shared<volume::testing::FakeAttachablePlugin>("fake.internal/disk", "disk");
};

TEST_F(CacheTest, DesiredStateNamesAndRefreshes) {
  DesiredStateOfWorld dsw(&plugins_);
  // Plain volumes are per pod: two pods' "plain-a" are two entries.
  auto a1 = dsw.AddPodToVolume("u1", Pod("u1"), Spec("plain-a"), "outer", "");
  auto a2 = dsw.AddPodToVolume("u2", Pod("u2"), Spec("plain-a"), "outer", "");
  // Both results are checked here because the lines below dereference them.
  ASSERT_TRUE(a1.ok() && a2.ok());
  EXPECT_EQ(*a1, "fake.internal/plain/u1-plain-a");
  EXPECT_NE(*a1, *a2);
  // Adding the same pod again keeps one record, with the second call's data.
  auto again = dsw.AddPodToVolume("u1", Pod("u1"), Spec("plain-a"), "renamed", "");
  EXPECT_EQ(*again, *a1);
  // An attachable volume is shared, and its group id is the first one.
  auto d1 = dsw.AddPodToVolume("u1", Pod("u1"), Spec("disk-x"), "d", "1000");
  auto d2 = dsw.AddPodToVolume("u2", Pod("u2"), Spec("disk-x"), "d", "2000");
  // No pod name appears in this one, unlike "u1-plain-a" above, which is why both pods land on the
  // same entry.
  EXPECT_EQ(*d1, "fake.internal/disk/disk-x");
  EXPECT_EQ(*d1, *d2);
  std::vector<std::string> rows;
  for (const auto& v : dsw.GetVolumesToMount()) {
    rows.push_back(v.VolumeName + " " + v.PodName + " " + v.OuterVolumeSpecName + " " + v.VolumeGidValue + " " +
                   (v.PluginIsAttachable ? "attachable" : "-"));
  }
  // Four rows from three volumes, since disk-x is listed once for each of its pods. Its second row
  // shows 1000 although u2 passed 2000, and u1's plain row shows "renamed" from the repeated call.
  EXPECT_THAT(rows, UnorderedElementsAre("fake.internal/plain/u1-plain-a u1 renamed  -",
                                         "fake.internal/plain/u2-plain-a u2 outer  -",
                                         "fake.internal/disk/disk-x u1 d 1000 attachable",
                                         "fake.internal/disk/disk-x u2 d 1000 attachable"));
  // Attachable only with an attacher.
  disk_->fail_new_attacher = true;
  // Without an attacher the same plug-in's volume is named per pod, so "u3-" appears in the name.
  EXPECT_EQ(*dsw.AddPodToVolume("u3", Pod("u3"), Spec("disk-y"), "d", ""), "fake.internal/disk/u3-disk-y");
  disk_->fail_new_attacher = false;

  // The name "unknown" matches no entry and adds none. The empty list further down clears the flag
  // on disk-x, as each call replaces the whole earlier report.
  dsw.MarkVolumesReportedInUse({*d1, "unknown"});
  for (const auto& v : dsw.GetVolumesToMount()) EXPECT_EQ(v.ReportedInUse, v.VolumeName == *d1) << v.VolumeName;
  dsw.MarkVolumesReportedInUse({});
  for (const auto& v : dsw.GetVolumesToMount()) EXPECT_FALSE(v.ReportedInUse);

  // The last pod takes the volume with it.
  dsw.DeletePodFromVolume("u1", *d1);
  EXPECT_TRUE(dsw.VolumeExists(*d1));
  dsw.DeletePodFromVolume("u2", *d1);
  EXPECT_FALSE(dsw.VolumeExists(*d1));
  dsw.DeletePodFromVolume("nobody", "nothing");  // ignored
  // u1 and u2 are still here through their plain volumes, though both have left disk-x; u3 is here
  // through disk-y.
  EXPECT_THAT(dsw.GetPods(), UnorderedElementsAre("u1", "u2", "u3"));

  auto bad = dsw.AddPodToVolume("u1", Pod("u1"), Spec("no-plugin"), "x", "");
  EXPECT_THAT(bad.status().message(), HasSubstr("failed to get Plugin from volumeSpec for volume \"no-plugin\""));
}

TEST_F(CacheTest, ActualStateTransitions) {
  ActualStateOfWorld asw("node-1", &plugins_);
  const std::string secret = "fake.internal/secret/u1-secret-a", plain = "fake.internal/plain/u1-plain-a";
  // Two separate mounters for the same volume, so that comparing pointers tells which of them the
  // cache kept.
  auto m1 = std::shared_ptr<volume::Mounter>(*plain_->NewMounter(*Spec("plain-a"), Pod("u1"), {}));
  auto m2 = std::shared_ptr<volume::Mounter>(*plain_->NewMounter(*Spec("plain-a"), Pod("u1"), {}));

  // Mounting before attaching is refused, and the refusal leaves nothing behind: the look-up that
  // follows still finds no volume.
  EXPECT_THAT(asw.MarkVolumeAsMounted("u1", "u1", secret, m1, "s", "").message(),
              HasSubstr("no volume with the name \"" + secret + "\" exists in the list of attached volumes"));
  auto absent = asw.PodExistsInVolume("u1", secret);
  EXPECT_FALSE(absent.exists);
  EXPECT_TRUE(IsVolumeNotAttachedError(absent.err));

  ASSERT_TRUE(asw.MarkVolumeAsAttached(secret, Spec("secret-a"), "", "").ok());
  ASSERT_TRUE(asw.MarkVolumeAsAttached(plain, Spec("plain-a"), "", "").ok());
  // The mounter comes from the plain plug-in, which does not matter here, since the cache stores
  // the pointer without using it.
  ASSERT_TRUE(asw.MarkVolumeAsMounted("u1", "u1", secret, m1, "s", "").ok());
  ASSERT_TRUE(asw.MarkVolumeAsMounted("u1", "u1", plain, m1, "p", "").ok());
  // A second mark keeps the first mounter.
  ASSERT_TRUE(asw.MarkVolumeAsMounted("u1", "u1", plain, m2, "other", "").ok());
  for (const auto& m : asw.GetMountedVolumesForPod("u1")) {
    EXPECT_EQ(m.Mounter, m1);
    if (m.VolumeName == plain) EXPECT_EQ(m.OuterVolumeSpecName, "p");
  }

  // Only the plug-ins that follow changing objects are remounted.
  asw.MarkRemountRequired("u1");
  auto s = asw.PodExistsInVolume("u1", secret);
  EXPECT_TRUE(s.exists);
  EXPECT_TRUE(IsRemountRequiredError(s.err));
  auto p = asw.PodExistsInVolume("u1", plain);
  EXPECT_TRUE(p.exists && p.err.ok());
  // Being flagged for a remount does not remove a volume from the pod's mounted list, so both are
  // still counted.
  EXPECT_EQ(asw.GetMountedVolumesForPod("u1").size(), 2u);
  // Marking the volume mounted again is what clears the request.
  ASSERT_TRUE(asw.MarkVolumeAsMounted("u1", "u1", secret, m1, "s", "").ok());
  EXPECT_TRUE(asw.PodExistsInVolume("u1", secret).err.ok());

  // A device path update changes nothing else.
  ASSERT_TRUE(asw.MarkVolumeAsAttached(plain, Spec("plain-a"), "", "/dev/new").ok());
  EXPECT_EQ(asw.PodExistsInVolume("u1", plain).device_path, "/dev/new");

  // Brings plain to two pods, u1 and u2, which is the count the refused delete reports.
  ASSERT_TRUE(asw.MarkVolumeAsMounted("u2", "u2", plain, m2, "p", "").ok());
  EXPECT_THAT(asw.DeleteVolume(plain).message(), HasSubstr("it still has 2 mountedPods"));
  asw.MarkVolumeAsDetached(plain, "node-1");  // dropped: still in use
  EXPECT_TRUE(asw.VolumeExists(plain));
  // Deleting a volume that was never attached succeeds.
  EXPECT_TRUE(asw.DeleteVolume("unknown").ok());

  ASSERT_TRUE(asw.MarkVolumeAsUnmounted("u1", plain).ok());
  ASSERT_TRUE(asw.MarkVolumeAsUnmounted("u2", plain).ok());
  // The entry outlives its last pod, unlike in the desired state, where the volume goes with it.
  EXPECT_TRUE(asw.VolumeExists(plain));
  auto unmounted = asw.GetUnmountedVolumes();
  // Only plain is returned, because secret still has u1.
  ASSERT_EQ(unmounted.size(), 1u);
  EXPECT_EQ(unmounted[0].VolumeName, plain);
  EXPECT_EQ(unmounted[0].NodeName, "node-1");

  // Attached with an empty name: derived from the spec; devices mount globally.
  ASSERT_TRUE(asw.MarkVolumeAsAttached("", Spec("disk-x"), "", "/dev/x").ok());
  ASSERT_TRUE(asw.MarkDeviceAsMounted("fake.internal/disk/disk-x").ok());
  auto global = asw.GetGloballyMountedVolumes();
  // Of the three attached volumes only disk-x was marked as mounted on its device.
  ASSERT_EQ(global.size(), 1u);
  EXPECT_TRUE(global[0].PluginIsAttachable);
  EXPECT_TRUE(global[0].GloballyMounted);
  // u1 remains through secret alone. u2 left with plain, and disk-x has no pods.
  EXPECT_THAT(asw.GetPods(), UnorderedElementsAre("u1"));
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::volumemanager::cache
