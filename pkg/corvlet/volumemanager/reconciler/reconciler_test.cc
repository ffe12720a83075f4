#include "pkg/corvlet/volumemanager/reconciler/reconciler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/util/mount/mount.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "pkg/volume/testing/fake_volume_plugin.h"

namespace unicorv::pkg::corvlet::volumemanager::reconciler {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
namespace v1 = ::unicorv::pkg::api::v1;

using NoHost = volume::testing::BareHost;

std::shared_ptr<const v1::Pod> Pod(const std::string& uid) { return volume::testing::PodWithUID(uid); }
oe::SpecPtr Spec(const std::string& name) { return volume::testing::NamedSpec(name); }

class ReconcilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    secret_->requires_remount = true;
    ASSERT_TRUE(plugins_.InitPlugins({plain_, secret_, disk_}, &host_).ok());
    Make(false);
  }
  void TearDown() override {
    exec_->Wait();
  }
  void Make(bool controller_attach_detach) {
    if (exec_) exec_->Wait();
    dsw_ = std::make_unique<cache::DesiredStateOfWorld>(&plugins_);
    asw_ = std::make_unique<cache::ActualStateOfWorld>("node-1", &plugins_);
    exec_ = oe::NewOperationExecutor(oe::NewOperationGenerator(
        [this](const std::string&) -> base::Result<v1::Node> { return node_; }, &plugins_, nullptr, false));
    Options o;
    o.controller_attach_detach_enabled = controller_attach_detach;
    o.node_name = "node-1";
    o.pods_dir = root_ + "/pods";
    o.clock = &clock_;
    Deps d;
    d.dsw = dsw_.get();
    d.asw = asw_.get();
    d.populator_has_added_pods = [] { return true; };
    d.executor = exec_.get();
    d.mounter = &mounter_;
    d.plugins = &plugins_;
    d.get_node = [this](const std::string&) -> base::Result<v1::Node> { return node_; };
    r_ = std::make_unique<Reconciler>(o, d);
  }
  // One pass, then its operations' end.
  void Pass() {
    r_->Reconcile();
    exec_->Wait();
  }
  std::vector<std::string> Mounted() const {
    std::vector<std::string> out;
    for (const auto& m : asw_->GetMountedVolumes()) out.push_back(m.PodName + ":" + m.OuterVolumeSpecName);
    return out;
  }
  void MakeVolumeDir(const std::string& uid, const std::string& plugin_dir, const std::string& name) {
    std::filesystem::create_directories(root_ + "/pods/" + uid + "/volumes/" + plugin_dir + "/" + name);
  }

  base::testing::TempDir tmp_{"reconciler"};
  std::string root_;
  NoHost host_;
  volume::VolumePluginMgr plugins_;
  std::shared_ptr<volume::testing::FakeVolumePlugin> plain_ =
      std::make_shared<volume::testing::FakeVolumePlugin>("fake.internal/plain", "plain");
  std::shared_ptr<volume::testing::FakeVolumePlugin> secret_ =
      std::make_shared<volume::testing::FakeVolumePlugin>("fake.internal/secret", "secret");
  std::shared_ptr<volume::testing::FakeAttachablePlugin> disk_ =
      std::make_shared<volume::testing::FakeAttachablePlugin>("fake.internal/disk", "disk");
  mount::Mounter mounter_;
  base::clock::FakeClock clock_;
  v1::Node node_;
  std::unique_ptr<cache::DesiredStateOfWorld> dsw_;
  std::unique_ptr<cache::ActualStateOfWorld> asw_;
  std::unique_ptr<oe::OperationExecutor> exec_;
  std::unique_ptr<Reconciler> r_;
};

TEST_F(ReconcilerTest, MountsWhatPodsWantAndUnmountsTheRest) {
  ASSERT_TRUE(dsw_->AddPodToVolume("u1", Pod("u1"), Spec("plain-a"), "a", "").ok());
  ASSERT_TRUE(dsw_->AddPodToVolume("u1", Pod("u1"), Spec("secret-b"), "b", "").ok());
  Pass();  // verified as attached (nothing to attach)
  EXPECT_THAT(Mounted(), IsEmpty());
  Pass();  // set up
  EXPECT_THAT(Mounted(), UnorderedElementsAre("u1:a", "u1:b"));
  Pass();  // nothing to do
  EXPECT_EQ(plain_->setups + secret_->setups, 2);

  // A remount request sets up only the secret again.
  asw_->MarkRemountRequired("u1");
  Pass();
  EXPECT_EQ(secret_->setups, 2);
  EXPECT_EQ(plain_->setups, 1);

  // The pod leaves: both are torn down, then their entries are dropped
  // without any detach operation.
  dsw_->DeletePodFromVolume("u1", "fake.internal/plain/u1-plain-a");
  dsw_->DeletePodFromVolume("u1", "fake.internal/secret/u1-secret-b");
  Pass();
  EXPECT_THAT(Mounted(), IsEmpty());
  EXPECT_EQ(plain_->teardowns + secret_->teardowns, 2);
  Pass();  // (the sweep of the unmounting pass may already have seen them)
  EXPECT_THAT(asw_->GetUnmountedVolumes(), IsEmpty());
  EXPECT_EQ(disk_->detaches, 0);
}

// A tear-down that meets a mount table changing under it (the consistent
// read gives up) fails; the volume stays mounted in the actual state, and a
// later pass, once the failed operation's back-off has passed, tears it
// down.
TEST_F(ReconcilerTest, ATearDownFailedByMountTableChurnIsTriedAgain) {
  ASSERT_TRUE(dsw_->AddPodToVolume("u1", Pod("u1"), Spec("plain-a"), "a", "").ok());
  Pass();
  Pass();
  ASSERT_THAT(Mounted(), ElementsAre("u1:a"));
  plain_->churned_teardowns = 1;
  dsw_->DeletePodFromVolume("u1", "fake.internal/plain/u1-plain-a");
  Pass();
  EXPECT_EQ(plain_->churned_teardowns, 0) << "the tear-down ran";
  EXPECT_EQ(plain_->teardowns, 0);
  EXPECT_THAT(Mounted(), ElementsAre("u1:a"));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (plain_->teardowns == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the tear-down was never tried again";
    std::this_thread::sleep_for(20ms);  // the reconciler's own pace between passes
    Pass();
  }
  EXPECT_THAT(Mounted(), IsEmpty());
}

TEST_F(ReconcilerTest, AttachablePathDependsOnWhoAttaches) {
  for (bool ade : {true, false}) {
    Make(ade);
    int attaches = disk_->attaches;
    ASSERT_TRUE(dsw_->AddPodToVolume("u1", Pod("u1"), Spec("disk-a"), "d", "").ok());
    Pass();
    EXPECT_EQ(disk_->attaches - attaches, ade ? 0 : 1) << "controller attach/detach " << ade;
    EXPECT_EQ(asw_->VolumeExists("fake.internal/disk/disk-a"), !ade) << "not reported in use yet";
  }
  // Mounted, then unused: the device is unmounted, then the volume detached.
  Pass();
  EXPECT_THAT(Mounted(), ElementsAre("u1:d"));
  EXPECT_EQ(disk_->device_mounts, 1);
  dsw_->DeletePodFromVolume("u1", "fake.internal/disk/disk-a");
  disk_->refs = {};
  Pass();  // unmount from the pod
  Pass();  // the device
  EXPECT_EQ(disk_->device_unmounts, 1);
  Pass();  // detach
  EXPECT_EQ(disk_->detaches, 1);
  EXPECT_FALSE(asw_->VolumeExists("fake.internal/disk/disk-a"));
}

// An unused volume that needs no detach leaves the actual state with one
// line naming its device path, quoted with escapes.
TEST_F(ReconcilerTest, AVolumeNoOneUsesIsMarkedDetachedWithItsDevicePath) {
  base::testing::LogCapture log;
  ASSERT_TRUE(
      asw_->MarkVolumeAsAttached("fake.internal/plain/u1-plain-e", Spec("plain-e"), "node-1", "/dev/x\"y").ok());
  Pass();
  EXPECT_FALSE(asw_->VolumeExists("fake.internal/plain/u1-plain-e"));
  EXPECT_TRUE(log.Has("Volume detached for volume \"plain-e\" (UniqueName: \"fake.internal/plain/u1-plain-e\") on node "
                      "\"node-1\" DevicePath \"/dev/x\\\"y\""))
      << ::testing::PrintToString(log.Lines());
}

TEST_F(ReconcilerTest, PendingMountIsNeitherDetachedNorRestarted) {
  ASSERT_TRUE(dsw_->AddPodToVolume("u1", Pod("u1"), Spec("plain-c"), "c", "").ok());
  Pass();
  plain_->Hold();
  r_->Reconcile();  // the mount starts and waits
  dsw_->DeletePodFromVolume("u1", "fake.internal/plain/u1-plain-c");
  r_->Reconcile();  // mount still pending: the volume stays attached
  EXPECT_TRUE(asw_->VolumeExists("fake.internal/plain/u1-plain-c"));
  plain_->Release();
  exec_->Wait();
  EXPECT_EQ(plain_->setups, 1);
}

TEST_F(ReconcilerTest, RebuildGatingAndPeriod) {
  MakeVolumeDir("u9", "fake.internal~plain", "plain-z");
  r_->Pass(false);
  EXPECT_FALSE(r_->StatesHasBeenSynced());
  r_->Pass(true);
  EXPECT_TRUE(r_->StatesHasBeenSynced());
  // The first rebuild takes back attachable volumes only.
  EXPECT_FALSE(dsw_->PodExistsInVolume("u9", "fake.internal/plain/u9-plain-z"));
  clock_.Step(1min);
  r_->Pass(true);
  EXPECT_FALSE(dsw_->PodExistsInVolume("u9", "fake.internal/plain/u9-plain-z")) << "no rebuild within 3 minutes";
  clock_.Step(3min);
  r_->Pass(true);
  EXPECT_TRUE(dsw_->PodExistsInVolume("u9", "fake.internal/plain/u9-plain-z"));
  EXPECT_TRUE(asw_->PodExistsInVolume("u9", "fake.internal/plain/u9-plain-z").exists);
}

TEST_F(ReconcilerTest, ReconstructsFromTheDirectoryTree) {
  MakeVolumeDir("u1", "fake.internal~disk", "disk-r");
  MakeVolumeDir("u1", "fake.internal~plain", "plain-r");
  MakeVolumeDir("u1", "fake.internal~unknown", "lost");
  MakeVolumeDir("u2", "fake.internal~disk", "disk-r");  // the same device, listed later
  std::filesystem::create_directories(root_ + "/pods/novolumes");
  std::ofstream(root_ + "/pods/a-file") << "x";
  ASSERT_EQ(symlink("/etc", (root_ + "/pods/a-link").c_str()), 0);

  auto found = GetVolumesFromPodDir(root_ + "/pods");
  ASSERT_TRUE(found.ok());
  std::vector<std::string> names;
  for (const auto& v : *found) names.push_back(v.pod_name + " " + v.plugin_name + " " + v.volume_spec_name);
  EXPECT_THAT(names, UnorderedElementsAre("u1 fake.internal/disk disk-r", "u1 fake.internal/plain plain-r",
                                          "u1 fake.internal/unknown lost", "u2 fake.internal/disk disk-r"));
  EXPECT_FALSE(GetVolumesFromPodDir(root_ + "/missing").ok());

  node_.Status.VolumesAttached.push_back({"fake.internal/disk/disk-r", "/dev/xvdr"});
  r_->Sync();  // the first rebuild: the attachable volume only
  auto disk = asw_->PodExistsInVolume("u2", "fake.internal/disk/disk-r");
  EXPECT_TRUE(disk.exists);
  EXPECT_EQ(disk.device_path, "/dev/xvdr");
  EXPECT_FALSE(asw_->PodExistsInVolume("u1", "fake.internal/disk/disk-r").exists);
  EXPECT_EQ(asw_->GetGloballyMountedVolumes().size(), 1u);
  EXPECT_FALSE(asw_->VolumeExists("fake.internal/plain/u1-plain-r"));
  r_->Sync();  // later ones: every volume nothing else knows
  EXPECT_TRUE(dsw_->PodExistsInVolume("u1", "fake.internal/plain/u1-plain-r"));
}

// What a rebuild cannot read is logged and skipped, in every rebuild: a
// missing pods directory, a pod directory without volumes, a volume of a
// plug-in no one registered.
TEST_F(ReconcilerTest, RebuildLogsWhatItCannotRead) {
  auto starting = [](base::testing::LogCapture& log, const std::string& prefix) {
    int n = 0;
    for (const auto& l : log.Lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  };
  {
    base::testing::LogCapture log;
    r_->Sync();
    EXPECT_EQ(starting(log, "Cannot get volumes from disk "), 1) << ::testing::PrintToString(log.Lines());
  }
  std::filesystem::create_directories(root_ + "/pods/novolumes");
  MakeVolumeDir("u1", "fake.internal~unknown", "lost");
  // A stray file among the plug-in directories is skipped, not the end of the scan.
  std::ofstream(root_ + "/pods/u1/volumes/a-stray-file") << "x";
  for (int rebuild = 0; rebuild < 2; ++rebuild) {
    base::testing::LogCapture log;
    r_->Sync();
    EXPECT_EQ(starting(log, "Could not read volume directory \"" + root_ + "/pods/novolumes/volumes\": "), 1)
        << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(starting(log, "Could not read volume plugin directory \"" + root_ + "/pods/u1/volumes/a-stray-file\": "),
              1)
        << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(starting(log, "Could not construct volume information: "), 1) << ::testing::PrintToString(log.Lines());
  }
  EXPECT_THAT(dsw_->GetVolumesToMount(), IsEmpty());
  EXPECT_THAT(asw_->GetMountedVolumes(), IsEmpty());
}

// A volume the desired state already wants, found mounted on disk after a
// restart, is taken back under the pod's own name for it, not its directory's.
TEST_F(ReconcilerTest, RebuiltVolumeKeepsTheDesiredOuterName) {
  MakeVolumeDir("u1", "fake.internal~disk", "disk-r");
  ASSERT_TRUE(dsw_->AddPodToVolume("u1", Pod("u1"), Spec("disk-r"), "data", "").ok());
  r_->Sync();
  EXPECT_THAT(Mounted(), ElementsAre("u1:data"));
  EXPECT_EQ(asw_->GetGloballyMountedVolumes().size(), 1u);
}

// What a started operation logs: a first mount's started line at
// verbosity 1, a remount's (with its reason) only from verbosity 5, and
// nothing at all when the executor refuses an operation still running.
TEST_F(ReconcilerTest, StartedLinesAndSilentRefusals) {
  base::testing::ScopedVerbosity verbosity(1);
  auto lines_with = [](base::testing::LogCapture& log, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& l : log.Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  };
  const std::string remount_text = "Volume is already mounted to pod, but remount was requested.";
  ASSERT_TRUE(dsw_->AddPodToVolume("u1", Pod("u1"), Spec("secret-b"), "b", "").ok());
  Pass();  // verified as attached
  {
    base::testing::LogCapture log;
    Pass();
    auto started = lines_with(log, "operationExecutor.MountVolume started");
    ASSERT_EQ(started.size(), 1u) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(started[0].find(remount_text), std::string::npos) << started[0];
  }
  for (int v : {1, 5}) {
    base::SetVerbosity(v);
    base::testing::LogCapture log;
    asw_->MarkRemountRequired("u1");
    Pass();
    auto started = lines_with(log, "operationExecutor.MountVolume started");
    if (v < 5) {
      EXPECT_THAT(started, IsEmpty()) << "a remount's started line is below verbosity 5";
    } else {
      ASSERT_EQ(started.size(), 1u) << ::testing::PrintToString(log.Lines());
      EXPECT_NE(started[0].find(remount_text), std::string::npos) << started[0];
    }
  }
  EXPECT_EQ(secret_->setups, 3);

  // A mount still running: the next pass's attempt is refused in silence.
  base::SetVerbosity(1);
  ASSERT_TRUE(dsw_->AddPodToVolume("u2", Pod("u2"), Spec("plain-c"), "c", "").ok());
  Pass();  // verified as attached
  plain_->Hold();
  r_->Reconcile();  // the mount starts and waits
  {
    base::testing::LogCapture log;
    r_->Reconcile();
    EXPECT_THAT(lines_with(log, "MountVolume"), IsEmpty()) << ::testing::PrintToString(log.Lines());
  }
  plain_->Release();
  exec_->Wait();
  EXPECT_EQ(plain_->setups, 1);
}

TEST_F(ReconcilerTest, RunStopsOnTheSignal) {
  std::stop_source stop;
  std::thread t([&] { r_->Run(stop.get_token()); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!r_->StatesHasBeenSynced()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the reconciler never rebuilt its state";
    std::this_thread::sleep_for(10ms);
  }
  stop.request_stop();
  t.join();
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::volumemanager::reconciler
