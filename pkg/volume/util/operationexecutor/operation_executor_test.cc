/*
 * Runs the volume executor, its generator and the controller's attach and detach executor against
 * fake plug-ins, a fake event recorder and an updater that logs its calls as text. A typical case
 * sets switches on a fake, asks the executor for an operation, waits, then compares the updater's
 * lines, the recorded events and the fakes' counters. The status a request returns covers building
 * and starting the operation; what happens while it runs shows up in events, updater lines, logs
 * or a later back-off. Results must therefore be read after the wait, and a case that follows a
 * failure on the same key needs a fresh executor.
 */
#include "pkg/volume/util/operationexecutor/operation_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/testing/log_capture.h"
#include "pkg/controller/testing/fake_recorder.h"
#include "pkg/features/features.h"
#include "pkg/volume/testing/fake_volume_plugin.h"
#include "pkg/volume/util/operationexecutor/attach_detach_executor.h"
#include "pkg/volume/util/operationexecutor/operation_generator.h"

namespace unicorv::pkg::volume::util::operationexecutor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Records every updater call as one line.
class Updater final : public ActualStateOfWorldMounterUpdater, public ActualStateOfWorldAttacherUpdater {
 public:
  base::Status MarkDeviceAsMounted(const UniqueVolumeName& v) override { return Add("device-mounted " + v); }
  base::Status MarkDeviceAsUnmounted(const UniqueVolumeName& v) override { return Add("device-unmounted " + v); }
  base::Status MarkVolumeAsMounted(const UniquePodName& pod, const std::string&, const UniqueVolumeName& v,
                                   std::shared_ptr<::unicorv::pkg::volume::Mounter>, const std::string& outer,
                                   const std::string& gid) override {
    // The fields are joined with single spaces, so an empty last field still leaves its separator.
    // An empty gid gives "mounted u1 <volume> plain-b " with a trailing space, which the expected
    // strings in the tests include.
    return Add("mounted " + pod + " " + v + " " + outer + " " + gid);
  }
  base::Status MarkVolumeAsUnmounted(const UniquePodName& pod, const UniqueVolumeName& v) override {
    return Add("unmounted " + pod + " " + v);
  }
  base::Status MarkVolumeAsAttached(const UniqueVolumeName& v, SpecPtr spec, const std::string& node,
                                    const std::string& device) override {
    // An empty name is written as the spec's name in angle brackets, so a test can tell whether
    // the caller passed a name or left it to be derived: "<disk-e>" against
    // "fake.internal/disk/disk-e". The spec is dereferenced just for the empty name, so it may be
    // null when a name is given.
    return Add("attached " + (v.empty() ? "<" + spec->Name() + ">" : v) + " " + node + " " + device);
  }
  void MarkVolumeAsDetached(const UniqueVolumeName& v, const std::string& node) override {
    (void)Add("detached " + v + " " + node);
  }
  void AddVolumeToReportAsAttached(const UniqueVolumeName& v, const std::string& node) override {
    (void)Add("report-attached " + v + " " + node);
  }
  // Returns a copy made under the lock, because operations append from their own threads. Callers
  // can keep or index the result while later operations go on recording.
  std::vector<std::string> calls() {
    base::MutexLock l(mu_);
    return calls_;
  }
  // Makes the updater methods that return a status answer with an error. The call is still
  // recorded first, so a test sees that the step was reached even though it was refused. It is
  // atomic because the test thread sets it while operations read it from theirs.
  std::atomic<bool> fail = false;

 private:
  base::Status Add(std::string s) {
    base::MutexLock l(mu_);
    calls_.push_back(std::move(s));
    return fail ? base::Internal("cache refused") : base::OkStatus();
  }
  base::Mutex mu_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

// The pod's name is derived from its uid ("u1" gives "pod-u1"), so texts that print both can be
// told apart. Without a group the security context is left unset altogether, not set with an empty
// group.
std::shared_ptr<const v1::Pod> MakePod(const std::string& uid, std::optional<int64_t> fs_group = std::nullopt) {
  auto p = std::make_shared<v1::Pod>();
  p->ObjectMeta.Name = "pod-" + uid;
  p->ObjectMeta.Namespace = "ns";
  p->ObjectMeta.UID = uid;
  if (fs_group) p->Spec.SecurityContext = v1::PodSecurityContext{.FSGroup = fs_group};
  return p;
}
SpecPtr MakeSpec(const std::string& name) {
  v1::Volume v;
  v.Name = name;
  return std::make_shared<const Spec>(NewSpecFromVolume(v));
}

class ExecutorTest : public ::testing::Test {
 protected:
  // The plug-ins must be registered before the executor is built, since its generator works with
  // this plug-in manager. The volume's name decides which fake serves it: the tests use names
  // beginning with "plain" or "disk", and a name such as "nobody-supports-this" finds no plug-in.
  void SetUp() override {
    plain_ = std::make_shared<testing::FakeVolumePlugin>("fake.internal/plain", "plain");
    disk_ = std::make_shared<testing::FakeAttachablePlugin>("fake.internal/disk", "disk");
    ASSERT_TRUE(plugins_.InitPlugins({plain_, disk_}, &host_).ok());
    NewExecutor();
  }
  // A fresh table: no back-off left from an earlier case.
  void NewExecutor() {
    // Operations of the old executor may still be using the fixture's updater and fakes, so they
    // are allowed to end before it is replaced. On the first call, from SetUp, there is no
    // executor yet.
    if (exec_) exec_->Wait();
    exec_ = NewOperationExecutor(NewOperationGenerator(
        [this](const std::string& name) -> base::Result<v1::Node> {
          // The node name selects the answer of the fake API server. "gone" is a definite
          // not-found and "broken" a failed read, two cases a detach must treat differently; other
          // names get a copy of node_ as it stands at the moment of the call.
          if (name == "gone") return base::NotFound("nodes \"gone\" not found");
          if (name == "broken") return base::Unavailable("connection refused");
          return node_;
        },
        &plugins_, recorder_, true));
  }
  // The plain plug-in is released before the wait, because a test that stopped at a failed
  // assertion may have left it holding an operation, and the wait would then not return. The wait
  // itself is needed because asw_ is declared after exec_ and so is destroyed before it; a running
  // operation would be left with a dangling pointer.
  void TearDown() override {
    plain_->Release();
    exec_->Wait();
  }
  VolumeToMount Mount(const std::string& volume, const std::string& uid, bool attachable = false) {
    VolumeToMount m;
    // A plain volume's unique name includes the pod, an attachable one's does not. For volume "a"
    // and pod "u1" the results are "fake.internal/plain/u1-a" and "fake.internal/disk/a", so two
    // pods naming the same disk share one volume while two pods naming the same plain volume do
    // not.
    m.VolumeName = (attachable ? "fake.internal/disk/" : "fake.internal/plain/" + uid + "-") + volume;
    m.PodName = uid;
    m.VolumeSpec = MakeSpec(volume);
    m.OuterVolumeSpecName = volume;
    m.Pod = MakePod(uid, 2000);
    m.PluginIsAttachable = attachable;
    return m;
  }

  struct NoHost final : VolumeHost {
    std::shared_ptr<client::corvane::Clientset> GetCorvClient() const override { return nullptr; }
    std::string GetHostName() const override { return "node-1"; }
    // The label host=n1 is what the node affinity test matches against: a volume that demands n2
    // is refused on this host and one that demands n1 is accepted.
    base::Result<std::map<std::string, std::string>> GetNodeLabels() const override {
      return std::map<std::string, std::string>{{"host", "n1"}};
    }
  } host_;
  VolumePluginMgr plugins_;
  std::shared_ptr<testing::FakeVolumePlugin> plain_;
  std::shared_ptr<testing::FakeAttachablePlugin> disk_;
  std::shared_ptr<controller::testing::FakeRecorder> recorder_ = std::make_shared<controller::testing::FakeRecorder>();
  // Has no lock of its own, and operations read it through the node getter. Change it while no
  // operation is running, as the tests do after a wait.
  v1::Node node_;
  std::unique_ptr<OperationExecutor> exec_;
  Updater asw_;
};

TEST(Messages, SimpleAndDetailedTexts) {
  VolumeToMount m;
  m.VolumeName = "fake/v";
  // The "%d" in the name shows that names are inserted as data: it has to come out unchanged, not
  // be taken as a format directive.
  m.VolumeSpec = MakeSpec("v%d");
  m.Pod = MakePod("u1");
  Msg msg = m.GenerateMsg("MountVolume.SetUp succeeded", "");
  EXPECT_EQ(msg.simple, "MountVolume.SetUp succeeded for volume \"v%d\" ");
  EXPECT_EQ(msg.detailed, "MountVolume.SetUp succeeded for volume \"v%d\" (UniqueName: \"fake/v\") pod \"pod-u1\" "
                          "(UID: \"u1\") ");
  Err e = m.GenerateError("MountVolume.SetUp failed", base::Internal("disk \"full\""));
  // The error's own text follows the colon as it is, so the quotes in it are not escaped, while
  // the volume's name is put in quotes by the builder.
  EXPECT_EQ(e.simple.message(), "MountVolume.SetUp failed for volume \"v%d\" : disk \"full\"");
  EXPECT_FALSE(e.detailed.ok());

  struct Case {
    std::string got, want;
  } cases[] = {
      {AttachedVolume{.VolumeName = "x", .NodeName = "n"}.GenerateMsgDetailed("P", "S"),
       "P for volume \"nil\" (UniqueName: \"x\") on node \"n\" S"},
      {VolumeToAttach{.VolumeName = "x", .VolumeSpec = MakeSpec("s"), .NodeName = "n"}.GenerateMsgDetailed("P", ""),
       "P for volume \"s\" (UniqueName: \"x\") from node \"n\" "},
      {MountedVolume{.PodName = "p", .VolumeName = "x", .OuterVolumeSpecName = "o", .PodUID = "u"}
           .GenerateErrorDetailed("P", base::Internal("E"))
           .message(),
       "P for volume \"o\" (UniqueName: \"x\") pod \"p\" (UID: \"u\") : E"},
  };
  // The records differ in where their words come from. A missing spec prints as "nil", an attach
  // says "from node" while an attached volume says "on node", and a mounted volume has no spec or
  // pod object, so its outer name and its own pod fields are used.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(ExecutorTest, NestingByPluginKind) {
  // Keeps the first mount unfinished, so the requests that follow really meet a pending operation.
  // Without the hold it could end before the second request and the refusals below would depend on
  // timing.
  plain_->Hold();
  // Two pods' mounts of a plain volume run side by side; the unmount of a
  // third pod's use does too.
  ASSERT_TRUE(exec_->MountVolume(1s, Mount("plain-a", "u1"), &asw_, false).ok());
  auto second = Mount("plain-a", "u2");
  // Needed because Mount puts the pod's uid into a plain volume's name. Left alone, the two
  // requests would be for different volumes and would prove nothing about two pods sharing one.
  second.VolumeName = Mount("plain-a", "u1").VolumeName;  // same volume, another pod
  EXPECT_TRUE(exec_->MountVolume(1s, second, &asw_, false).ok());
  MountedVolume mv{.PodName = "u3", .VolumeName = second.VolumeName, .InnerVolumeSpecName = "plain-a",
                   .PluginName = "fake.internal/plain", .PodUID = "u3"};
  EXPECT_TRUE(exec_->UnmountVolume(mv, &asw_).ok());
  // The same volume and the same pod as the first, still held mount: this pair is already taken,
  // so the request is refused, unlike those of u2 and u3.
  EXPECT_TRUE(IsAlreadyExists(exec_->MountVolume(1s, Mount("plain-a", "u1"), &asw_, false)));
  plain_->Release();
  exec_->Wait();

  // An attachable volume's mount holds the whole volume.
  disk_->Hold();
  ASSERT_TRUE(exec_->MountVolume(1s, Mount("disk-a", "u1", true), &asw_, false).ok());
  EXPECT_TRUE(IsAlreadyExists(exec_->MountVolume(1s, Mount("disk-a", "u2", true), &asw_, false)));
  MountedVolume dm{.PodName = "u3", .VolumeName = "fake.internal/disk/disk-a", .InnerVolumeSpecName = "disk-a",
                   .PluginName = "fake.internal/disk", .PodUID = "u3"};
  // Pod u3 has no operation of its own here. It is refused because the pending mount for u1 covers
  // the volume for all pods, which keeps an unmount from running while the shared device is being
  // mounted.
  EXPECT_TRUE(IsAlreadyExists(exec_->UnmountVolume(dm, &asw_)));
  disk_->Release();
}

TEST_F(ExecutorTest, GenerationFailureStartsNothing) {
  auto m = Mount("nobody-supports-this", "u1");
  auto st = exec_->MountVolume(1s, m, &asw_, false);
  EXPECT_THAT(st.message(), HasSubstr("MountVolume.FindPluginBySpec failed for volume \"nobody-supports-this\""));
  // An empty pod name asks about the volume as a whole. Nothing may be left pending, since a key
  // taken by an operation that was not started would block later requests.
  EXPECT_FALSE(exec_->IsOperationPending(m.VolumeName, ""));
  // No back-off either: a second request fails the same way at once.
  EXPECT_FALSE(IsExponentialBackoff(exec_->MountVolume(1s, m, &asw_, false)));
}

TEST_F(ExecutorTest, FailedMountBacksOffThenSucceeds) {
  plain_->fail_setups = 1;
  auto m = Mount("plain-b", "u1");
  // An ok status here means just that the operation started. The set-up fails afterwards on the
  // operation's thread, and is seen below as an event and as the back-off of the same key.
  ASSERT_TRUE(exec_->MountVolume(1s, m, &asw_, false).ok());
  exec_->Wait();
  EXPECT_TRUE(IsExponentialBackoff(exec_->MountVolume(1s, m, &asw_, false)));
  EXPECT_THAT(recorder_->events(), ElementsAre(HasSubstr("Warning FailedMount MountVolume.SetUp failed for volume "
                                                         "\"plain-b\" : set-up failed")));
  // After the first wait (500 ms) the key may start again.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  base::Status st;
  // Polls every 20 ms, for at most 10 s, until the key may start again. A refusal for another
  // reason than back-off ends the test at once, so the loop cannot hide a different error.
  while (!(st = exec_->MountVolume(1s, m, &asw_, false)).ok()) {
    ASSERT_TRUE(IsExponentialBackoff(st)) << st.ToString();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the back-off never ran out";
    std::this_thread::sleep_for(20ms);
  }
  exec_->Wait();
  // A single line for two attempts: the failed set-up recorded nothing. The check after it shows
  // that the pod's group 2000, set in Mount, reached the plug-in.
  EXPECT_THAT(asw_.calls(), ElementsAre("mounted u1 " + m.VolumeName + " plain-b "));
  EXPECT_THAT(plain_->fs_groups().back(), ::testing::Optional(2000));
}

TEST_F(ExecutorTest, MountEventsAndChecks) {
  // A first mount records the success; a remount does not.
  ASSERT_TRUE(exec_->MountVolume(1s, Mount("plain-c", "u1"), &asw_, false).ok());
  exec_->Wait();
  ASSERT_TRUE(exec_->MountVolume(1s, Mount("plain-c", "u2"), &asw_, true).ok());
  exec_->Wait();
  EXPECT_THAT(recorder_->events(), ElementsAre(HasSubstr("Normal SuccessfulMountVolume MountVolume.SetUp succeeded")));
  // Both mounts ran the helper check, so a remount skips the success event but not the check.
  EXPECT_EQ(plain_->can_mounts, 2);

  // Mount options on a plug-in without them: refused at generation.
  recorder_->Clear();
  auto pv = std::make_shared<v1::PersistentVolume>();
  pv->ObjectMeta.Name = "plain-pv";
  pv->ObjectMeta.Annotations["volume.beta.corvane.internal/mount-options"] = "ro,noatime";
  auto m = Mount("plain-pv", "u1");
  // The options are an annotation of a persistent volume, so the spec made by Mount from an inline
  // volume is replaced. The refusal comes back from the request itself, and the set-up count stays
  // at the 2 of the mounts above.
  m.VolumeSpec = std::make_shared<const Spec>(NewSpecFromPersistentVolume(pv, false));
  auto st = exec_->MountVolume(1s, m, &asw_, false);
  EXPECT_THAT(st.message(), HasSubstr("Mount options are not supported for this volume type"));
  EXPECT_THAT(recorder_->events(), ElementsAre(HasSubstr("Warning UnsupportedMountOption")));
  EXPECT_EQ(plain_->setups, 2);

  // A node without the volume's helper programs.
  recorder_->Clear();
  plain_->fail_can_mount = true;
  // Unlike the mount options, the helper check runs inside the operation. The request therefore
  // succeeds, and the failure is found in the event after the wait.
  ASSERT_TRUE(exec_->MountVolume(1s, Mount("plain-d", "u1"), &asw_, false).ok());
  exec_->Wait();
  EXPECT_THAT(recorder_->events(),
              ElementsAre(HasSubstr("MountVolume.CanMount failed for volume \"plain-d\" : Verify that your node "
                                    "machine has the required components")));
}

TEST_F(ExecutorTest, LocalVolumeNodeAffinity) {
  // The gate belongs to the whole process, not to the fixture, so it is switched off again at the
  // end; otherwise tests that run later would see the affinity check enabled.
  ASSERT_TRUE(features::ProcessFeatureGate().Set("PersistentLocalVolumes=true").ok());
  auto with_host = [](const std::string& host) {
    auto pv = std::make_shared<v1::PersistentVolume>();
    pv->ObjectMeta.Name = "plain-local";
    pv->ObjectMeta.Annotations["volume.alpha.corvane.internal/node-affinity"] =
        R"({"requiredDuringSchedulingIgnoredDuringExecution":{"nodeSelectorTerms":[{"matchExpressions":)"
        R"([{"key":"host","operator":"In","values":[")" + host + R"("]}]}]}})";
    return std::make_shared<const Spec>(NewSpecFromPersistentVolume(pv, false));
  };
  auto m = Mount("plain-local", "u1");
  m.VolumeSpec = with_host("n2");
  EXPECT_THAT(exec_->MountVolume(1s, m, &asw_, false).message(), HasSubstr("Storage node affinity check failed"));
  EXPECT_THAT(recorder_->events(), ElementsAre(HasSubstr("Warning FailedMount Storage node affinity check failed")));
  m.VolumeSpec = with_host("n1");
  // Uses the same volume and pod as the refused request and starts without a wait, because a
  // refusal at generation leaves no back-off on the key.
  EXPECT_TRUE(exec_->MountVolume(1s, m, &asw_, false).ok());
  ASSERT_TRUE(features::ProcessFeatureGate().Set("PersistentLocalVolumes=false").ok());
}

TEST_F(ExecutorTest, AttachableMountRecordsDeviceFirst) {
  auto m = Mount("disk-b", "u1", true);
  ASSERT_TRUE(exec_->MountVolume(1s, m, &asw_, false).ok());
  exec_->Wait();
  // The order matters: the device is recorded before the pod's mount, so the recorded state does
  // not show a pod using a device that is not yet known to be mounted.
  EXPECT_THAT(asw_.calls(), ElementsAre("device-mounted " + m.VolumeName, "mounted u1 " + m.VolumeName + " disk-b "));
  EXPECT_EQ(disk_->device_mounts, 1);

  // Without an attacher the device steps are skipped.
  disk_->fail_new_attacher = true;
  auto n = Mount("disk-c", "u1", true);
  ASSERT_TRUE(exec_->MountVolume(1s, n, &asw_, false).ok());
  exec_->Wait();
  EXPECT_EQ(disk_->device_mounts, 1);
  EXPECT_EQ(asw_.calls().back(), "mounted u1 " + n.VolumeName + " disk-c ");
}

TEST_F(ExecutorTest, UnmountDeviceChecksReferences) {
  AttachedVolume a{.VolumeName = "fake.internal/disk/disk-d", .VolumeSpec = MakeSpec("disk-d"), .NodeName = "n",
                   .DevicePath = "/nonexistent/dev/disk-d", .PluginIsAttachable = true};
  mount::Mounter host;  // only asked whether the (absent) path is a device
  struct Case {
    std::vector<std::string> refs;
    bool ok;
  } cases[] = {
      {{"/fake/global/disk-d/sub"}, true},
      {{"/fake/global/disk-d0"}, false},  // another mount of the same device
      {{"/var/lib/pods/u2/volumes/disk-d"}, false},
  };
  for (const auto& c : cases) {
    disk_->refs = c.refs;
    auto before = asw_.calls().size();
    ASSERT_TRUE(exec_->UnmountDevice(a, &asw_, &host).ok());
    exec_->Wait();
    // The request starts in all cases, so the outcome is read from the updater: one new line if
    // the unmount was recorded, none if a foreign reference stopped it.
    EXPECT_EQ(asw_.calls().size(), before + (c.ok ? 1 : 0)) << c.refs[0];
    // A failure backs the key off; let the next case start afresh.
    NewExecutor();
  }
}

TEST_F(ExecutorTest, VerifyControllerAttach) {
  auto m = Mount("plain-e", "u1");
  ASSERT_TRUE(exec_->VerifyControllerAttachedVolume(m, "node-1", &asw_).ok());
  exec_->Wait();
  // A volume that needs no attaching is recorded as attached without asking the node, whose list
  // is still empty here. It has no device path, hence the trailing space.
  EXPECT_THAT(asw_.calls(), ElementsAre("attached " + m.VolumeName + " node-1 "));

  auto d = Mount("disk-e", "u1", true);
  auto run = [&](const VolumeToMount& v) {
    // A verification that fails puts its key into back-off, and the runs below use the same
    // volume, so each starts on a fresh executor.
    NewExecutor();
    EXPECT_TRUE(exec_->VerifyControllerAttachedVolume(v, "node-1", &asw_).ok());
    exec_->Wait();
  };
  run(d);  // not reported in use yet
  EXPECT_EQ(asw_.calls().size(), 1u);
  d.ReportedInUse = true;
  run(d);  // not in the node's attached volumes
  EXPECT_EQ(asw_.calls().size(), 1u);
  node_.Status.VolumesAttached.push_back({d.VolumeName, "/dev/xvdf"});
  run(d);
  // Both conditions now hold, reported in use and listed by the node. The device path comes from
  // the node's list, and the brackets show that the name was passed empty for the updater to
  // derive from the spec.
  EXPECT_EQ(asw_.calls().back(), "attached <disk-e> node-1 /dev/xvdf");
}

TEST_F(ExecutorTest, FailedUnmountRecordIsStillSuccess) {
  asw_.fail = true;
  MountedVolume mv{.PodName = "u1", .VolumeName = "fake.internal/plain/u1-plain-f", .InnerVolumeSpecName = "plain-f",
                   .OuterVolumeSpecName = "plain-f", .PluginName = "fake.internal/plain", .PodUID = "u1"};
  ASSERT_TRUE(exec_->UnmountVolume(mv, &asw_).ok());
  exec_->Wait();
  // The volume is already unmounted when the record is refused, so the operation still counts as a
  // success. Had it returned the updater's error, this second request would meet the back-off.
  EXPECT_TRUE(exec_->UnmountVolume(mv, &asw_).ok()) << "a failed record must not back off";
}

TEST_F(ExecutorTest, AttachAndDetach) {
  disk_->fail_attach = true;
  VolumeToAttach a{.VolumeName = "fake.internal/disk/disk-g", .VolumeSpec = MakeSpec("disk-g"), .NodeName = "n",
                   .ScheduledPods = {MakePod("a"), MakePod("b"), MakePod("c")}};
  ASSERT_TRUE(exec_->AttachVolume(a, &asw_).ok());
  exec_->Wait();
  auto events = recorder_->events();
  ASSERT_EQ(events.size(), 3u);
  // The failure is reported once per scheduled pod, three here, with the short text that leaves
  // out the unique name.
  for (const auto& e : events) EXPECT_EQ(e, "Warning FailedMount AttachVolume.Attach failed for volume \"disk-g\" : attach failed");

  // Detach with the safety check while the node still uses the volume.
  node_.Status.VolumesInUse = {"fake.internal/disk/disk-h"};
  AttachedVolume d{.VolumeName = "fake.internal/disk/disk-h", .VolumeSpec = MakeSpec("disk-h"), .NodeName = "node-1"};
  ASSERT_TRUE(exec_->DetachVolume(d, true, &asw_).ok());
  exec_->Wait();
  EXPECT_EQ(disk_->detaches, 0);
  EXPECT_EQ(asw_.calls().back(), "report-attached fake.internal/disk/disk-h node-1");

  // A node that is gone does not block; a detach without spec uses the name.
  AttachedVolume gone{.VolumeName = "fake.internal/disk/disk-i", .NodeName = "gone"};
  ASSERT_TRUE(exec_->DetachVolume(gone, true, &asw_).ok());
  exec_->Wait();
  EXPECT_EQ(disk_->detaches, 1);
  EXPECT_EQ(asw_.calls().back(), "detached fake.internal/disk/disk-i gone");
}

// What a detach hands the plug-in and what a refused one answers, from the
// generator itself.
TEST_F(ExecutorTest, DetachNamesAndRefusals) {
  auto gen = NewOperationGenerator(
      [this](const std::string& name) -> base::Result<v1::Node> {
        if (name == "gone") return base::NotFound("nodes \"gone\" not found");
        if (name == "broken") return base::Unavailable("connection refused");
        return node_;
      },
      &plugins_, recorder_, true);
  node_.Status.VolumesInUse = {"fake.internal/disk/disk-u"};
  struct Case {
    const char* what;
    AttachedVolume volume;
    std::vector<std::string> detached;  // the names the plug-in was given
    std::string error;                  // empty: none
  };
  const std::vector<Case> cases{
      {"with a spec: the plug-in's name for it",
       {.VolumeName = "fake.internal/disk/disk-s", .VolumeSpec = MakeSpec("disk-s"), .NodeName = "node-1"},
       {"disk-s"},
       ""},
      {"without a spec: the unique name after the plug-in's",
       {.VolumeName = "fake.internal/disk/disk-n", .NodeName = "gone"},
       {"disk-n"},
       ""},
      {"still in use: refused twice over, never detached",
       {.VolumeName = "fake.internal/disk/disk-u", .VolumeSpec = MakeSpec("disk-u"), .NodeName = "node-1"},
       {},
       "DetachVolume.Detach failed for volume \"disk-u\" (UniqueName: \"fake.internal/disk/disk-u\") on node "
       "\"node-1\" : DetachVolume failed for volume \"disk-u\" (UniqueName: \"fake.internal/disk/disk-u\") on "
       "node \"node-1\" : volume is still in use by node, according to Node status"},
      {"node unreadable: refused",
       {.VolumeName = "fake.internal/disk/disk-b", .VolumeSpec = MakeSpec("disk-b"), .NodeName = "broken"},
       {},
       "DetachVolume.Detach failed for volume \"disk-b\" (UniqueName: \"fake.internal/disk/disk-b\") on node "
       "\"broken\" : DetachVolume failed fetching node from API server for volume \"disk-b\" (UniqueName: "
       "\"fake.internal/disk/disk-b\") on node \"broken\" : connection refused"},
  };
  for (const auto& c : cases) {
    const size_t before = disk_->DetachedNames().size();
    auto op = gen->GenerateDetachVolumeFunc(c.volume, true, &asw_);
    ASSERT_TRUE(op.ok()) << c.what << ": " << op.status().message();
    // Runs the operation directly on the test's thread. The executor would return just the status
    // of starting it, while here the operation's own error can be compared word for word.
    base::Status st = (*op)();
    EXPECT_EQ(st.message(), c.error) << c.what;
    auto names = disk_->DetachedNames();
    // The fake's list grows over all cases, so the names from index before onwards are those of
    // this case. One copy is held in names so that both iterators belong to the same vector.
    EXPECT_EQ(std::vector<std::string>(names.begin() + before, names.end()), c.detached) << c.what;
    EXPECT_EQ(asw_.calls().back(), (c.error.empty() ? "detached " : "report-attached ") + c.volume.VolumeName + " " +
                                       c.volume.NodeName)
        << c.what;
  }
}

// The controller's executor words its attaches and detaches with the
// records' builders: the short text on each scheduled pod's event, the
// detailed one in its log and its errors, names quoted with escapes.
TEST_F(ExecutorTest, ControllerExecutorTexts) {
  // The backslash here is C++ escaping, so the name holds a bare quote. In the raw strings below
  // the backslash is part of the expected text, because the builders escape quoted names; updater
  // lines carry the name unescaped.
  const std::string unique = "fake.internal/disk/disk-\"q";
  const std::string attach_of = R"(for volume "disk-\"q" (UniqueName: "fake.internal/disk/disk-\"q") from node "n")";
  const std::string detach_of = R"(for volume "disk-\"q" (UniqueName: "fake.internal/disk/disk-\"q") on node "n")";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string spec = "disk-\"q";
    bool detach = false;
    std::string refused;     // what the call itself answers; empty: started
    std::string event;       // on each of the two pods; empty: none
    std::string line;        // a log line the operation writes, whole; empty: none looked for
    std::string error;       // the operation's error, as its back-off line ends; empty: none
    std::string last_call;   // the updater's last call; empty: none looked for
  };
  const std::vector<Case> cases{
      {.what = "attach fails",
       .arrange = [this] { disk_->fail_attach = true; },
       .event = R"(Warning FailedMount AttachVolume.Attach failed for volume "disk-\"q" : attach failed)",
       .error = "AttachVolume.Attach failed " + attach_of + " : attach failed"},
      {.what = "attach succeeds",
       .arrange = [] {},
       .line = "AttachVolume.Attach succeeded " + attach_of + " ",
       .last_call = "attached " + unique + " n /dev/fake-disk-\"q"},
      {.what = "attached, but the cache refuses it",
       .arrange = [this] { asw_.fail = true; },
       .error = "AttachVolume.MarkVolumeAsAttached failed " + attach_of + " : cache refused"},
      {.what = "no attacher: nothing starts",
       .arrange = [this] { disk_->fail_new_attacher = true; },
       .refused = "AttachVolume.NewAttacher failed " + attach_of + " : no attacher"},
      {.what = "no plug-in: nothing starts",
       .arrange = [] {},
       .spec = "nothing",
       .refused = R"(AttachVolume.FindAttachablePluginBySpec failed for volume "nothing" (UniqueName: )"
                  R"("fake.internal/disk/disk-\"q") from node "n" : no volume plugin matched)"},
      {.what = "detach fails",
       .arrange = [this] { disk_->fail_detach = true; },
       .detach = true,
       .error = "DetachVolume.Detach failed " + detach_of + " : detach failed",
       .last_call = "report-attached " + unique + " n"},
      {.what = "detach succeeds",
       .arrange = [] {},
       .detach = true,
       .line = "DetachVolume.Detach succeeded " + detach_of + " ",
       .last_call = "detached " + unique + " n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share the fixture's fakes, so the switches are cleared before arrange sets those
    // it needs. The executor is made anew per case, which also drops any back-off on the shared
    // volume name.
    disk_->fail_attach = disk_->fail_detach = disk_->fail_new_attacher = asw_.fail = false;
    recorder_->Clear();
    c.arrange();
    AttachDetachExecutor ad(&plugins_, recorder_, nullptr);
    base::testing::LogCapture log;
    base::Status st;
    if (c.detach) {
      st = ad.DetachVolume({.VolumeName = unique, .VolumeSpec = MakeSpec(c.spec), .NodeName = "n"}, false, &asw_);
    } else {
      st = ad.AttachVolume({.VolumeName = unique, .VolumeSpec = MakeSpec(c.spec), .NodeName = "n",
                            .ScheduledPods = {MakePod("a"), MakePod("b")}},
                           &asw_);
    }
    ad.WaitForCompletion();
    EXPECT_EQ(st.message(), c.refused);
    std::vector<std::string> events;
    if (!c.event.empty()) events = {c.event, c.event};
    EXPECT_EQ(recorder_->events(), events);
    if (!c.line.empty()) EXPECT_TRUE(log.Has(c.line)) << c.line;
    const auto lines = log.Lines();
    const bool failed = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      // Compares just the end of the line, from "). Error: " on, since the text before it
      // describes the back-off and is not under test here.
      return !c.error.empty() && l.ends_with("). Error: " + c.error);
    });
    EXPECT_EQ(failed, !c.error.empty()) << c.error;
    if (!c.last_call.empty()) EXPECT_EQ(asw_.calls().back(), c.last_call);
  }
}

TEST_F(ExecutorTest, VerifyVolumesAreAttachedGroupsByPlugin) {
  disk_->bulk = true;
  disk_->detached = {"disk-2"};
  std::map<std::string, std::vector<AttachedVolume>> by_node{
      {"n1", {{.VolumeName = "d1", .VolumeSpec = MakeSpec("disk-1"), .NodeName = "n1"}}},
      {"n2", {{.VolumeName = "d2", .VolumeSpec = MakeSpec("disk-2"), .NodeName = "n2"}}},
  };
  exec_->VerifyVolumesAreAttached(by_node, &asw_);
  exec_->Wait();
  EXPECT_EQ(disk_->verifies, 1) << "one bulk check for both nodes";
  // The fake is configured by spec name ("disk-2"), while the updater is told the unique name
  // ("d2"). The volume d1 was answered as attached, so it leaves no line.
  EXPECT_THAT(asw_.calls(), ElementsAre("detached d2 n2"));

  // A node answered without the spec: detached; a node not answered: kept.
  disk_->detached.clear();
  disk_->unanswered = {"disk-1"};
  disk_->unanswered_nodes = {"n2"};
  exec_->VerifyVolumesAreAttached(by_node, &asw_);
  exec_->Wait();
  // The calls accumulate over both rounds: the first line is from the earlier check, and just d1
  // is new. For n2 the lack of an answer says nothing about its volumes, so d2 is not marked
  // again.
  EXPECT_THAT(asw_.calls(), ElementsAre("detached d2 n2", "detached d1 n1"));
}

// A node whose list holds a volume of a plug-in without bulk checks is
// checked whole on its own; the bulk-capable volume met before it is in
// its plug-in's bulk check as well.
TEST_F(ExecutorTest, AVolumeWithoutBulkChecksSendsItsNodeToAPerNodeCheck) {
  disk_->bulk = true;
  disk_->detached = {"disk-1"};
  std::map<std::string, std::vector<AttachedVolume>> by_node{
      {"n1",
       {{.VolumeName = "d1", .VolumeSpec = MakeSpec("disk-1"), .NodeName = "n1", .PluginIsAttachable = true},
        {.VolumeName = "p1", .VolumeSpec = MakeSpec("plain-1"), .NodeName = "n1"}}},
  };
  exec_->VerifyVolumesAreAttached(by_node, &asw_);
  exec_->Wait();
  EXPECT_EQ(disk_->verifies, 2) << "the bulk check and the node's own";
  // Each of the two checks marks d1 as detached. The lines are identical, so it does not matter
  // which operation ends first, and p1 adds none.
  EXPECT_THAT(asw_.calls(), ElementsAre("detached d1 n1", "detached d1 n1"));
}

TEST_F(ExecutorTest, PerNodeCheckLeavesUnansweredAttached) {
  disk_->unanswered = {"disk-3"};
  disk_->detached = {"disk-4"};
  std::vector<AttachedVolume> volumes{{.VolumeName = "d3", .VolumeSpec = MakeSpec("disk-3"), .NodeName = "n"},
                                      {.VolumeName = "d4", .VolumeSpec = MakeSpec("disk-4"), .NodeName = "n"},
                                      {.VolumeName = "x", .VolumeSpec = MakeSpec("unknown"), .NodeName = "n"}};
  ASSERT_TRUE(exec_->VerifyVolumesAreAttachedPerNode(volumes, "n", &asw_).ok());
  exec_->Wait();
  // Here a volume missing from the answer stays attached, where the bulk check above marks it
  // detached if its node answered. The volume whose spec matches no plug-in is passed over without
  // stopping the check of the others.
  EXPECT_THAT(asw_.calls(), ElementsAre("detached d4 n"));
}

}  // namespace
}  // namespace unicorv::pkg::volume::util::operationexecutor
