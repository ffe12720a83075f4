/*
 * Tests the volume manager over fake plug-ins, one of them attachable. Most tests leave the loops
 * stopped and write straight into the desired and actual state caches, then check what the manager
 * derives from them, so the result depends on no timing. The last two call Run and let the
 * populator and reconciler work on their own threads while the test thread waits. The fixture's
 * pod source is empty, so a test that needs a pod mounted by the loops builds its own manager.
 */
#include "pkg/corvlet/volumemanager/volume_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/volume/testing/fake_volume_plugin.h"

namespace unicorv::pkg::corvlet::volumemanager {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using NoHost = volume::testing::BareHost;

oe::SpecPtr Spec(const std::string& name) { return volume::testing::NamedSpec(name); }

class VolumeManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plugins_.InitPlugins({plain_, disk_}, &host_).ok());
    Deps d;
    // With no pods to report, the populator adds nothing to the desired state even when the loops
    // run.
    d.pods.get_pods = [] { return std::vector<std::shared_ptr<v1::Pod>>{}; };
    d.pods.get_pod_by_uid = [](const std::string&) { return nullptr; };
    d.plugins = &plugins_;
    m_ = std::make_unique<VolumeManager>(Options{.node_name = "node-1"}, std::move(d));
  }
  // Records a volume as mounted for the pod with `gid`.
  void Mounted(const std::string& uid, const std::string& volume, const std::string& gid) {
    auto& asw = m_->ActualState();
    // The pod's UID is part of the volume name, so equal volume names in two pods stay separate
    // entries: "u1" and "plain-s" give fake.internal/plain/u1-plain-s.
    std::string name = "fake.internal/plain/" + uid + "-" + volume;
    ASSERT_TRUE(asw.MarkVolumeAsAttached(name, Spec(volume), "", "").ok());
    // The mounter is null. These tests look only at names, group ids and counts, so no entry
    // recorded here may have its mounter called.
    ASSERT_TRUE(asw.MarkVolumeAsMounted(uid, uid, name, nullptr, volume, gid).ok());
  }

  NoHost host_;
  // The manager keeps a pointer to this registry. Members are destroyed in reverse order, so m_
  // must stay declared after it.
  volume::VolumePluginMgr plugins_;
  std::shared_ptr<volume::testing::FakeVolumePlugin> plain_ =
      std::make_shared<volume::testing::FakeVolumePlugin>("fake.internal/plain", "plain");
  std::shared_ptr<volume::testing::FakeAttachablePlugin> disk_ =
      std::make_shared<volume::testing::FakeAttachablePlugin>("fake.internal/disk", "disk");
  std::unique_ptr<VolumeManager> m_;
};

TEST_F(VolumeManagerTest, ExtraSupplementalGroups) {
  // Of the seven group texts, "1000" comes twice and counts once, "not-a-number" and "12x" are
  // dropped because the whole text must parse, and 3000 is left out because the pod already lists
  // it. "+7" parses as 7 and sorts first, as '+' comes before the digits; "1000" comes before "20"
  // because texts are compared, not numbers.
  Mounted("u1", "plain-a", "1000");
  Mounted("u1", "plain-b", "1000");
  Mounted("u1", "plain-c", "20");
  Mounted("u1", "plain-d", "not-a-number");
  Mounted("u1", "plain-e", "3000");
  Mounted("u1", "plain-f", "+7");
  Mounted("u1", "plain-g", "12x");
  v1::Pod pod;
  pod.ObjectMeta.UID = "u1";
  pod.Spec.SecurityContext = v1::PodSecurityContext{.SupplementalGroups = {3000}};
  // Distinct, in the byte order of their texts, without the pod's own.
  EXPECT_THAT(m_->GetExtraSupplementalGroupsForPod(pod), ElementsAre(7, 1000, 20));
  pod.ObjectMeta.UID = "other";
  EXPECT_THAT(m_->GetExtraSupplementalGroupsForPod(pod), IsEmpty());
  EXPECT_THAT(m_->GetMountedVolumesForPod("other"), IsEmpty());
  // All seven volumes count as mounted, including those whose group was dropped.
  EXPECT_EQ(m_->GetMountedVolumesForPod("u1").size(), 7u);
}

TEST_F(VolumeManagerTest, VolumesInUseAreTheAttachableOnes) {
  auto pod = std::make_shared<v1::Pod>();
  pod->ObjectMeta.UID = "u1";
  // Three cases meet here: disk-a is wanted and has its device mounted, yet must appear once;
  // plain-b is wanted but not attachable, so it is left out; disk-z is wanted by no pod but counts
  // because its device is still mounted.
  ASSERT_TRUE(m_->DesiredState().AddPodToVolume("u1", pod, Spec("disk-a"), "a", "").ok());
  ASSERT_TRUE(m_->DesiredState().AddPodToVolume("u1", pod, Spec("plain-b"), "b", "").ok());
  auto& asw = m_->ActualState();
  ASSERT_TRUE(asw.MarkVolumeAsAttached("", Spec("disk-a"), "", "/dev/a").ok());
  ASSERT_TRUE(asw.MarkDeviceAsMounted("fake.internal/disk/disk-a").ok());
  ASSERT_TRUE(asw.MarkVolumeAsAttached("", Spec("disk-z"), "", "/dev/z").ok());
  ASSERT_TRUE(asw.MarkDeviceAsMounted("fake.internal/disk/disk-z").ok());
  EXPECT_THAT(m_->GetVolumesInUse(), UnorderedElementsAre("fake.internal/disk/disk-a", "fake.internal/disk/disk-z"));
  m_->MarkVolumesAsReportedInUse({"fake.internal/disk/disk-a"});
  // Covers both sides: disk-a must carry the mark, and plain-b, which was not in the list, must
  // not.
  for (const auto& v : m_->DesiredState().GetVolumesToMount()) {
    EXPECT_EQ(v.ReportedInUse, v.VolumeName == "fake.internal/disk/disk-a");
  }
  EXPECT_TRUE(m_->VolumeIsAttached("fake.internal/disk/disk-z"));
}

TEST_F(VolumeManagerTest, PodWithoutVolumesDoesNotWait) {
  v1::Pod pod;
  pod.ObjectMeta.UID = "u1";
  Mounted("u1", "plain-s", "");
  // Set after the volume is recorded, so a wait that went on to mark remounts would show up as an
  // error from PodExistsInVolume below.
  plain_->requires_remount = true;
  EXPECT_TRUE(m_->WaitForAttachAndMount(pod).ok());
  // Nothing was marked for a remount.
  EXPECT_TRUE(m_->ActualState().PodExistsInVolume("u1", "fake.internal/plain/u1-plain-s").err.ok());
}

TEST_F(VolumeManagerTest, ATimedOutWaitNamesTheVolumesStillUnmounted) {
  v1::Pod pod;
  pod.ObjectMeta.UID = "u1";
  pod.ObjectMeta.Name = "web";
  pod.ObjectMeta.Namespace = "default";
  // Listed out of alphabetical order on purpose: the message must name the missing volumes in the
  // order of the spec, plain-c before plain-b.
  pod.Spec.Volumes = {v1::Volume{.Name = "plain-a"}, v1::Volume{.Name = "plain-c"}, v1::Volume{.Name = "plain-b"}};
  Mounted("u1", "plain-a", "");
  // No time at all to wait: the first look decides.
  auto st = m_->WaitForAttachAndMount(pod, std::chrono::milliseconds(0));
  EXPECT_EQ(st.message(),
            "timeout expired waiting for volumes to attach/mount for pod \"default\"/\"web\". list of "
            "unattached/unmounted volumes=[plain-c plain-b]");
  // With the last two recorded, even a zero time-out succeeds, because the volumes are looked at
  // before the time-out is reported.
  Mounted("u1", "plain-b", "");
  Mounted("u1", "plain-c", "");
  EXPECT_TRUE(m_->WaitForAttachAndMount(pod, std::chrono::milliseconds(0)).ok());
}

// With periods longer than the wait's limit, only the loops' news to each
// other (a pod to add, a volume attached, one mounted) gets the pod's
// volumes ready in time.
TEST_F(VolumeManagerTest, AWaitEndsWhenTheVolumesAreMountedNotAtTheLoopsPeriods) {
  auto pod = std::make_shared<v1::Pod>();
  pod->ObjectMeta.UID = "u2";
  pod->ObjectMeta.Name = "web";
  pod->ObjectMeta.Namespace = "default";
  pod->Spec.Volumes = {v1::Volume{.Name = "plain-token"}, v1::Volume{.Name = "plain-config"}};
  Deps d;
  d.pods.get_pods = [pod] { return std::vector<std::shared_ptr<v1::Pod>>{pod}; };
  d.pods.get_pod_by_uid = [pod](const std::string& uid) { return uid == pod->ObjectMeta.UID ? pod : nullptr; };
  d.pods.loop_sleep = std::chrono::hours(1);
  d.plugins = &plugins_;
  // A separate manager, since the periods are fixed at construction. Every period is an hour and
  // the wait's limit 60 seconds, so a lost notice fails the test after a minute instead of being
  // hidden by a later pass.
  VolumeManager m(Options{.node_name = "node-1",
                          .wait_poll = std::chrono::hours(1),
                          .reconciler_period = std::chrono::hours(1),
                          .wait_timeout = std::chrono::seconds(60)},
                  std::move(d));
  std::stop_source agent;
  m.Run([] { return true; }, agent.get_token());
  auto st = m.WaitForAttachAndMount(*pod);
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_THAT(m.GetMountedVolumesForPod("u2"), ::testing::SizeIs(2));
  // A later sync of the same pod finds them at once.
  EXPECT_TRUE(m.WaitForAttachAndMount(*pod).ok());
  agent.request_stop();
}

TEST_F(VolumeManagerTest, StopEndsAWaitForVolumesThatNeverMount) {
  v1::Pod pod;
  pod.ObjectMeta.UID = "u1";
  // No pod source reports this pod, so the volume never enters the desired state and only the stop
  // can end the wait.
  pod.Spec.Volumes.push_back(v1::Volume{.Name = "nobody-mounts-this"});
  std::stop_source agent;
  m_->Run([] { return true; }, agent.get_token());
  // The stop has to come from another thread, as this one is blocked in the wait. The 50 ms make
  // it likely, not certain, that the wait has begun.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    agent.request_stop();
  });
  // Without the stop this would wait the whole 2 min 3 s.
  auto st = m_->WaitForAttachAndMount(pod);
  // Joined before leaving the scope: the thread refers to `agent`, and destroying a std::thread
  // that is still joinable terminates the process.
  stopper.join();
  EXPECT_THAT(st.message(), ::testing::HasSubstr("the volume manager is stopping"));
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::volumemanager
