/*
 * Runs the real PodSyncer against in-memory fakes and checks the order of its calls, the statuses
 * it sets and the events it records. Tests set fixture fields, call Make for a syncer built from
 * them, and pass Sync a pod from PodOf wrapped by Opts. The fake runtime, the cgroup fake and the
 * relist write to one shared call list, so a single comparison shows what happened and in which
 * order. The fixture's reason cache outlives the single syncers, which lets a test follow a
 * failure from one sync to the next.
 */
#include "pkg/corvlet/podsync/pod_sync.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/log.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "pkg/corvlet/metrics/metrics.h"
#include "pkg/corvlet/testing/fake_recorder.h"

namespace unicorv::pkg::corvlet::podsync {
namespace {

namespace fs = std::filesystem;
namespace bandwidth = ::unicorv::pkg::util::bandwidth;

// Records what the sync asks of the runtime.
class FakeRuntime : public container::Runtime {
 public:
  // Shared with the cgroup fake and the relist in the fixture, and with the QoS callback of one
  // test. Tests that loop over cases clear it before each case.
  std::vector<std::string> calls;
  base::Status kill_error;
  // Returned by SyncPod as it stands. The default holds no steps, which means nothing was started
  // and nothing failed.
  container::PodSyncResult result;
  std::string Type() const override { return "fake"; }
  base::Result<container::VersionPtr> Version() override { return base::Unimplemented("v"); }
  base::Result<container::VersionPtr> APIVersion() override { return base::Unimplemented("v"); }
  base::Result<container::RuntimeStatus> Status() override { return container::RuntimeStatus{}; }
  base::Result<std::vector<container::PodPtr>> GetPods(bool) override { return std::vector<container::PodPtr>{}; }
  container::PodSyncResult SyncPod(const v1::Pod& pod, const v1::PodStatus& s, const container::PodStatus&,
                                   const std::vector<v1::Secret>&, client::util::flowcontrol::Backoff&) override {
    // The phase is the one from the API status Sync generated, so "sync web Pending" also shows
    // what the runtime was told.
    calls.push_back("sync " + pod.ObjectMeta.Name + " " + s.Phase);
    return result;
  }
  base::Status KillPod(const v1::Pod*, const container::Pod& running, std::optional<int64_t> grace) override {
    // A missing grace override is written as "none", which keeps it apart from an override of 0.
    // The last number counts the containers in the converted running pod, so an empty runtime
    // status gives "running=0".
    calls.push_back("kill " + running.ID + " grace=" + (grace ? std::to_string(*grace) : "none") + " running=" +
                    std::to_string(running.Containers.size()));
    return kill_error;
  }
  base::Result<container::PodStatusPtr> GetPodStatus(const std::string&, const std::string&, const std::string&) override {
    // Sync takes its runtime status from the options and does not ask here; a test of
    // RuntimeAPIStatus would need a real answer.
    return base::Unimplemented("x");
  }
  base::Result<std::string> GetNetNS(const container::ContainerID&) override { return base::Unimplemented("x"); }
  base::Status GarbageCollect(const container::ContainerGCPolicy&, bool, bool) override { return base::OkStatus(); }
  base::Status GetContainerLogs(const v1::Pod&, const container::ContainerID&, const v1::PodLogOptions&,
                                machinery::util::framer::Writer&, machinery::util::framer::Writer&) override {
    return base::OkStatus();
  }
  base::Status DeleteContainer(const container::ContainerID&) override { return base::OkStatus(); }
  base::Result<container::ContainerID> GetPodContainerID(const container::Pod&) override {
    return base::Unimplemented("x");
  }
  base::Status UpdatePodCIDR(const std::string&) override { return base::OkStatus(); }
  base::Result<std::string> PullImage(const container::ImageSpec&, const std::vector<v1::Secret>&) override {
    return std::string();
  }
  base::Result<std::string> GetImageRef(const container::ImageSpec&) override { return std::string(); }
  base::Result<std::vector<container::Image>> ListImages() override { return std::vector<container::Image>{}; }
  base::Status RemoveImage(const container::ImageSpec&) override { return base::OkStatus(); }
  base::Result<container::ImageStats> ImageStats() override { return container::ImageStats{}; }
};

// Records the rules asked of it.
class RecordingShaper final : public bandwidth::BandwidthShaper {
 public:
  std::vector<std::string> rules;
  base::Result<std::vector<std::string>> GetCIDRs() override { return std::vector<std::string>{}; }
  base::Status Limit(const std::string&, const std::optional<bandwidth::Quantity>&,
                     const std::optional<bandwidth::Quantity>&) override {
    return base::OkStatus();
  }
  base::Status ReconcileCIDR(const std::string& cidr, const std::optional<bandwidth::Quantity>& up,
                             const std::optional<bandwidth::Quantity>& down) override {
    // A direction without a limit is written as "-", so a rule with egress 2M alone would end in
    // "up=2M down=-".
    rules.push_back(cidr + " up=" + (up ? up->String() : "-") + " down=" + (down ? down->String() : "-"));
    return base::OkStatus();
  }
  base::Status ReconcileInterface() override { return base::OkStatus(); }
  base::Status Reset(const std::string&) override { return base::OkStatus(); }
};

// What the status manager held before and what the sync set.
class HeldStatuses final : public status::StatusStore {
 public:
  // Answers with the same status for any UID, so a test with several pods has to reset prior
  // between them when it matters.
  std::optional<v1::PodStatus> GetPodStatus(const std::string&) const override { return prior; }
  // Appends without touching prior: a status set by one sync is not seen by the next unless the
  // test copies it over.
  void SetPodStatus(const v1::Pod&, const v1::PodStatus& s) override { set.push_back(s); }
  std::optional<v1::PodStatus> prior;
  std::vector<v1::PodStatus> set;
};

class Volumes final : public volumemanager::VolumeWaiter {
 public:
  // The wait is a plain function, so a test can make mounting fail with the error it wants.
  explicit Volumes(std::function<base::Status(const v1::Pod&)> wait) : wait_(std::move(wait)) {}
  base::Status WaitForAttachAndMount(const v1::Pod& pod) override { return wait_(pod); }

 private:
  std::function<base::Status(const v1::Pod&)> wait_;
};

// Holds what the syncer's dependencies point to, so the fixture has to outlive the syncers it
// makes. Settings, recorder and shaper are copied into a syncer by Make and need a new Make after
// a change, while network errors, soft admission and the relisted status are read from the fields
// at the time of the call.
class PodSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Built before each test body, since Make hands out a raw pointer to it.
    layout_ = std::make_unique<dirs::Layout>(dir_);
  }
  PodSyncer Make() {
    Deps d{.runtime = &rt_,
           .layout = layout_.get(),
           .reasons = &reasons_,
           .backoff = &backoff_,
           .allowed = allowed_,
           .statuses = &held_,
           .sources = &views_,
           .runtime_view = &views_};
    d.recorder = recorder_;
    // Without a wait function the dependency stays null and the syncer skips the volume step.
    if (wait_for_volumes_) {
      // The fixture owns the waiter because the dependency is a raw pointer. Another Make replaces
      // it, so a syncer from an earlier Make must not be used after that.
      volumes_ = std::make_unique<Volumes>(wait_for_volumes_);
      d.volumes = volumes_.get();
    }
    // The cgroup step is switched on by setting the QoS callback, because UpdateQOSCgroups calls
    // it without checking. An empty function there would throw.
    if (update_qos_) d.cgroups = &views_;
    d.shaper = shaper_;
    return PodSyncer(std::move(d));
  }
  // The pod's cgroup as the fixture's fields say; making it is recorded
  // among the runtime's calls, so the order shows.
  struct PodCgroup final : cm::PodContainerManager {
    explicit PodCgroup(PodSyncTest& t) : t(t) {}
    // Stays as the field says even after EnsureExists or a kill, so both checks within one sync
    // get the same answer.
    bool Exists(const v1::Pod&) const override { return t.cgroup_exists_; }
    base::Status EnsureExists(const v1::Pod& pod) const override {
      // Recorded before the error is returned, so a refused cgroup still shows up among the calls.
      t.rt_.calls.push_back("ensure cgroup " + pod.ObjectMeta.UID);
      return t.ensure_error_;
    }
    std::pair<cm::CgroupName, std::string> GetPodContainerName(const v1::Pod&) const override { return {}; }
    base::Status Destroy(const cm::CgroupName&) const override { return base::OkStatus(); }
    base::Status ReduceCPULimits(const cm::CgroupName&) const override { return base::OkStatus(); }
    base::Result<std::map<std::string, cm::CgroupName>> GetAllPodsFromCgroups() const override {
      return std::map<std::string, cm::CgroupName>{};
    }
    PodSyncTest& t;
  };
  // The agent's side as the fixture's fields say.
  struct Views final : PodCgroups, PodSources, RuntimeView {
    // One object plays three dependencies. It keeps a reference to the fixture, not copies of its
    // fields, which is why changes made after Make still take effect.
    explicit Views(PodSyncTest& t) : t(t) {}
    std::unique_ptr<cm::PodContainerManager> NewPodContainerManager() override {
      return std::make_unique<PodCgroup>(t);
    }
    base::Status UpdateQOSCgroups() override { return t.update_qos_(); }
    std::vector<v1::Secret> PullSecrets(const v1::Pod&) override { return {}; }
    lifecycle::PodAdmitResult SoftAdmit(const v1::Pod& pod) override {
      // An unset callback admits, so tests that are not about admission need no setup for it.
      return t.soft_admit_ ? t.soft_admit_(pod) : lifecycle::PodAdmitResult{.Admit = true};
    }
    std::vector<std::string> NetworkErrors() override { return t.net_errors_; }
    std::optional<container::PodStatus> RelistedStatus(const std::string& uid) override {
      // Noted even when no status follows, so a test can tell a relist that found nothing from one
      // that was not asked for.
      t.rt_.calls.push_back("relist for " + uid);
      if (!t.fresh_) return std::nullopt;
      return *t.fresh_;
    }
    bool ShapingEnabled() override { return t.shaping_; }
    PodSyncTest& t;
  };
  // The smallest pod the sync accepts: one container "c", restarted always. UIDs come from the
  // name, so "web" has "uid-web" and its data directory lies below "pods/uid-web".
  std::shared_ptr<v1::Pod> PodOf(std::string name) {
    auto p = std::make_shared<v1::Pod>();
    p->ObjectMeta.Name = name;
    p->ObjectMeta.UID = "uid-" + name;
    p->ObjectMeta.Namespace = "default";
    // The privilege check compares this source with the allowed host network sources; a
    // host-network pod made here is refused until "api" is listed there.
    p->ObjectMeta.Annotations["corvane.internal/config.source"] = "api";
    p->Spec.Containers = {v1::Container{.Name = "c", .Image = "busybox"}};
    p->Spec.RestartPolicy = "Always";
    return p;
  }
  // The status is empty and not null, as for a pod of which nothing has run. It has no ID either,
  // so a kill has to take the UID from the pod.
  podworkers::SyncPodOptions Opts(std::shared_ptr<v1::Pod> p, types::SyncPodType t = types::SyncPodType::Create) {
    return {.Pod = p, .UpdateType = t, .PodStatus = std::make_shared<container::PodStatus>()};
  }
  base::testing::TempDir tmp_{"corvlet-podsync"};
  // Declared after the directory it names, as members are initialised in the order they are
  // declared.
  std::string dir_ = tmp_.path();
  std::unique_ptr<dirs::Layout> layout_;
  FakeRuntime rt_;
  podstatus::ReasonCache reasons_;
  client::util::flowcontrol::Backoff backoff_{std::chrono::seconds(10), std::chrono::seconds(300)};
  capabilities::Capabilities allowed_;
  HeldStatuses held_;
  // An alias into the fake store: the statuses the syncs set, oldest first.
  std::vector<v1::PodStatus>& statuses_ = held_.set;
  std::vector<std::string> net_errors_;
  std::optional<v1::PodStatus>& prior_ = held_.prior;  // what the status manager held
  std::function<lifecycle::PodAdmitResult(const v1::Pod&)> soft_admit_;
  container::PodStatusPtr fresh_;  // the status cache after a relist; null: not there
  std::shared_ptr<testing::FakeRecorder> recorder_ = std::make_shared<testing::FakeRecorder>();
  std::function<base::Status(const v1::Pod&)> wait_for_volumes_;
  std::unique_ptr<Volumes> volumes_;
  bool shaping_ = false;
  std::shared_ptr<RecordingShaper> shaper_;
  // Also the switch for the cgroup step: while it is empty, syncers get no cgroups at all.
  std::function<base::Status()> update_qos_;
  bool cgroup_exists_ = true;
  base::Status ensure_error_;
  Views views_{*this};
};

// A pod whose volumes do not mount is not started, and is told why; its
// text is quoted with escapes, so a quote in it cannot end the quoting.
TEST_F(PodSyncTest, UnmountedVolumesStopTheSyncWithAnEvent) {
  wait_for_volumes_ = [](const v1::Pod&) { return base::DeadlineExceeded("timeout expired waiting for volumes"); };
  struct Case {
    std::string name, quoted;
  } cases[] = {
      {"web", R"q("web_default(uid-web)")q"},
      {"we\"b\n", R"q("we\"b\n_default(uid-we\"b\n)")q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The runtime and the recorder are shared by the cases, so what the last case left has to go
    // first.
    rt_.calls.clear();
    recorder_->events.clear();
    // The waiter's error comes back unchanged; the pod's name is added in the event and the log
    // only.
    EXPECT_EQ(Make().Sync(Opts(PodOf(c.name))).message(), "timeout expired waiting for volumes");
    // Neither a sync nor a kill reached the runtime: the pod is left as it was.
    EXPECT_TRUE(rt_.calls.empty());
    EXPECT_EQ(recorder_->events,
              std::vector<std::string>{"Warning FailedMount Unable to mount volumes for pod " + c.quoted +
                                       ": timeout expired waiting for volumes"});
  }
}

// With the agent shaping, a pod's limits become a rule for its address,
// egress first; a host-network pod, or no shaper, gets a warning instead.
TEST_F(PodSyncTest, BandwidthLimitsWhenTheAgentShapes) {
  // The expected error is matched as a part of the message, and an empty one means the sync has to
  // succeed. Events and rules are compared whole, so an extra one fails the case.
  struct Case {
    const char* name;
    bool shaping, has_shaper, host_network;
    std::map<std::string, std::string> annotations;
    std::string want_error;
    std::vector<std::string> events, rules;
  } cases[] = {
      {"the plug-in shapes", false, true, false, {{"corvane.internal/ingress-bandwidth", "1M"}}, "", {}, {}},
      {"no limits", true, true, false, {}, "", {}, {}},
      {"a rule for the pod's address",
       true, true, false,
       {{"corvane.internal/ingress-bandwidth", "1M"}, {"corvane.internal/egress-bandwidth", "2M"}},
       "", {}, {"10.1.2.3/32 up=2M down=1M"}},
      {"host network", true, true, true, {{"corvane.internal/egress-bandwidth", "2M"}}, "",
       {"Warning HostNetworkNotSupported Bandwidth shaping is not currently supported on the host network"}, {}},
      {"no shaper", true, false, false, {{"corvane.internal/egress-bandwidth", "2M"}}, "",
       {"Warning NilShaper Pod requests bandwidth shaping, but the shaper is undefined"}, {}},
      {"malformed", true, true, false, {{"corvane.internal/egress-bandwidth", "fast"}}, "quantities must match",
       {}, {}},
  };
  // Otherwise the host-network case would be refused and killed before it came to shaping.
  allowed_.PrivilegedSources.HostNetworkSources = {"api"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced before Make, which copies the pointer into the syncer; a later change would not
    // reach it.
    recorder_ = std::make_shared<testing::FakeRecorder>();
    shaping_ = c.shaping;
    shaper_ = c.has_shaper ? std::make_shared<RecordingShaper>() : nullptr;
    auto p = PodOf("web");
    // Inserting keeps the source annotation from PodOf, which the host network check needs.
    p->ObjectMeta.Annotations.insert(c.annotations.begin(), c.annotations.end());
    p->Spec.HostNetwork = c.host_network;
    auto o = Opts(p);
    auto running = std::make_shared<container::PodStatus>();
    running->IP = "10.1.2.3";
    o.PodStatus = running;
    auto st = Make().Sync(o);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
    } else {
      EXPECT_NE(st.message().find(c.want_error), std::string::npos) << st.message();
    }
    EXPECT_EQ(recorder_->events, c.events);
    // In the case without a shaper there is nothing to hold rules, and the warning event is the
    // whole result.
    if (shaper_) {
      EXPECT_EQ(shaper_->rules, c.rules);
    }
  }
}

TEST_F(PodSyncTest, CreateMakesDirectoriesAndSyncsTheRuntime) {
  auto s = Make().Sync(Opts(PodOf("web")));
  ASSERT_TRUE(s.ok()) << s.message();
  // The default result has no started container, so no relist follows the sync.
  EXPECT_EQ(rt_.calls, std::vector<std::string>{"sync web Pending"});
  EXPECT_TRUE(fs::is_directory(dir_ + "/pods/uid-web/volumes"));
  ASSERT_EQ(statuses_.size(), 1u);
  // A container the runtime has not reported yet is shown as waiting, with this reason.
  EXPECT_EQ(statuses_[0].ContainerStatuses[0].State.Waiting->Reason, "ContainerCreating");

  // A failed start is the sync's error and the container's waiting reason next time.
  auto step = container::NewSyncResult(container::kStartContainer, "c");
  step->Fail(container::ErrCrashLoopBackOff(), "Back-off 10s restarting failed container");
  // Stays in the fake's result, so both syncs below report the same failed start.
  rt_.result.AddSyncResult(step);
  // The status set by this sync was generated before the start failed, so it cannot show the
  // reason yet.
  EXPECT_FALSE(Make().Sync(Opts(PodOf("web"), types::SyncPodType::Sync)).ok());
  auto exited = std::make_shared<container::PodStatus>();
  auto cs = std::make_shared<container::ContainerStatus>();
  cs->Name = "c";
  cs->State = container::kContainerStateExited;
  cs->ExitCode = 1;
  exited->ContainerStatuses = {cs};
  auto o = Opts(PodOf("web"), types::SyncPodType::Sync);
  // The container has now exited with code 1. With the restart policy "Always" it counts as
  // waiting to run again, so there is a waiting state to carry the reason.
  o.PodStatus = exited;
  (void)Make().Sync(o);
  // The reason came from the sync before, through the reason cache that the fixture shares between
  // syncers.
  EXPECT_EQ(statuses_.back().ContainerStatuses[0].State.Waiting->Reason, "CrashLoopBackOff");
}

// A pod no scheduler placed (a static pod) is reported scheduled from its
// first status on, with the time of that first status; a pod whose record
// holds the condition reports the record's.
TEST_F(PodSyncTest, PodScheduledIsKeptFromSyncToSync) {
  // Returns a pointer into the status it is given. The next sync may grow the list and move its
  // entries, so the pointer has to be used before that.
  auto scheduled = [](const v1::PodStatus& s) -> const v1::PodCondition* {
    for (const auto& c : s.Conditions)
      if (c.Type == "PodScheduled") return &c;
    return nullptr;
  };
  auto p = PodOf("static");
  // Marks the pod as coming from a file, with no condition in its record.
  p->ObjectMeta.Annotations["corvane.internal/config.source"] = "file";
  ASSERT_TRUE(Make().Sync(Opts(p)).ok());
  ASSERT_EQ(statuses_.size(), 1u);
  const v1::PodCondition* first = scheduled(statuses_[0]);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Status, "True");
  EXPECT_FALSE(first->LastTransitionTime.IsZero());

  // Copied by hand, as the fake store does not return what was set.
  prior_ = statuses_[0];
  // A time long past cannot be mistaken for a fresh stamp: 1000 in the result means kept, a
  // current time would mean made anew.
  for (auto& c : prior_->Conditions)
    if (c.Type == "PodScheduled") c.LastTransitionTime = machinery::apis::meta::v1::Time::Unix(1000, 0);
  ASSERT_TRUE(Make().Sync(Opts(p, types::SyncPodType::Sync)).ok());
  const v1::PodCondition* again = scheduled(statuses_.back());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->LastTransitionTime.UnixSeconds(), 1000) << "the reported condition is kept, not stamped anew";

  auto api_pod = PodOf("placed");
  // The store still holds the condition with time 1000 and returns it for any pod, so 2000 below
  // shows that the pod's own record comes first.
  api_pod->Status.Conditions = {v1::PodCondition{.Type = "PodScheduled", .Status = "True",
                                                 .LastTransitionTime = machinery::apis::meta::v1::Time::Unix(2000, 0)}};
  ASSERT_TRUE(Make().Sync(Opts(api_pod)).ok());
  const v1::PodCondition* placed = scheduled(statuses_.back());
  ASSERT_NE(placed, nullptr);
  EXPECT_EQ(placed->LastTransitionTime.UnixSeconds(), 2000);
}

TEST_F(PodSyncTest, RefusedPodsAreBlockedAndKilled) {
  auto p = PodOf("hostnet");
  // The default settings list no source for the host network, so this pod is refused.
  p->Spec.HostNetwork = true;
  base::Status s = Make().Sync(Opts(p));
  EXPECT_EQ(s.message(), "pod cannot be run: pod with UID \"uid-hostnet\" specified host networking, but is disallowed");
  EXPECT_EQ(statuses_.back().Reason, "Forbidden");
  EXPECT_EQ(statuses_.back().ContainerStatuses[0].State.Waiting->Reason, "Blocked");
  // A kill and no sync: the runtime is not asked to start a refused pod.
  EXPECT_EQ(rt_.calls, std::vector<std::string>{"kill uid-hostnet grace=none running=0"});
  rt_.kill_error = base::UnknownError("stuck");
  {
    // A failed kill is logged where it happens, as well as returned.
    base::testing::LogCapture log;
    // The kill's error takes the place of the refusal, since the pod may still be running.
    EXPECT_EQ(Make().Sync(Opts(p)).message(), "error killing pod: stuck");
    EXPECT_TRUE(log.Has("error killing pod: stuck")) << ::testing::PrintToString(log.Lines());
  }
  // The agent's own settings decide.
  allowed_.PrivilegedSources.HostNetworkSources = {"api"};
  // Cleared so that a kill, if one still happened, would not be what fails the next sync.
  rt_.kill_error = base::OkStatus();
  // The same pod passes once its source is listed; the new Make is what picks up the changed
  // settings.
  EXPECT_TRUE(Make().Sync(Opts(p)).ok());

  // A soft refusal is asked first and its reason stands in the status.
  std::vector<std::string> asked;
  soft_admit_ = [&](const v1::Pod& pod) {
    asked.push_back(pod.ObjectMeta.Name);
    return lifecycle::PodAdmitResult{.Reason = "AppArmor", .Message = "Cannot enforce AppArmor: off"};
  };
  rt_.calls.clear();
  // The host network is allowed by now, so this refusal can only come from the soft handler.
  EXPECT_EQ(Make().Sync(Opts(p)).message(), "pod cannot be run: Cannot enforce AppArmor: off");
  EXPECT_EQ(asked, std::vector<std::string>{"hostnet"});
  EXPECT_EQ(statuses_.back().Reason, "AppArmor");
  EXPECT_EQ(statuses_.back().Message, "Cannot enforce AppArmor: off");
  EXPECT_EQ(statuses_.back().ContainerStatuses[0].State.Waiting->Reason, "Blocked");
  EXPECT_EQ(rt_.calls, std::vector<std::string>{"kill uid-hostnet grace=none running=0"});
}

TEST_F(PodSyncTest, KillsDeletedPodsAndHonoursNetwork) {
  auto p = PodOf("gone");
  // Only the presence of the time counts, not its value.
  p->ObjectMeta.DeletionTimestamp = machinery::apis::meta::v1::Time::Unix(1, 0);
  // Killing a deleted pod is a success, unlike killing a refused one.
  EXPECT_TRUE(Make().Sync(Opts(p)).ok());
  EXPECT_EQ(rt_.calls.back(), "kill uid-gone grace=none running=0");
  net_errors_ = {"cni not ready"};
  EXPECT_EQ(Make().Sync(Opts(PodOf("web"))).message(), "network is not ready: [cni not ready]");
  auto host = PodOf("host");
  host->Spec.HostNetwork = true;
  allowed_.PrivilegedSources.HostNetworkSources = {"api"};
  // The network error from above is still set; the host-network pod goes past it.
  EXPECT_TRUE(Make().Sync(Opts(host)).ok());

  podworkers::SyncPodOptions kill = Opts(PodOf("k"), types::SyncPodType::Kill);
  // A kill without options is an error, as there is no function to make the pod's final status
  // from.
  EXPECT_EQ(Make().Sync(kill).message(), "kill pod options are required if update type is kill");
  auto ko = std::make_shared<podworkers::KillPodOptions>();
  ko->PodStatusFunc = [](const v1::Pod&, const container::PodStatus&) {
    v1::PodStatus s;
    s.Phase = "Failed";
    s.Reason = "Evicted";
    return s;
  };
  // Zero is a real override and has to arrive as "grace=0"; treating it as unset would give
  // "grace=none".
  ko->PodTerminationGracePeriodSecondsOverride = 0;
  kill.KillOptions = ko;
  EXPECT_TRUE(Make().Sync(kill).ok());
  EXPECT_EQ(rt_.calls.back(), "kill uid-k grace=0 running=0");
  // The status comes from the caller's function as it is, not from the generated one.
  EXPECT_EQ(statuses_.back().Reason, "Evicted");
}

// A sync that started a container has the runtime relisted and reports the
// status the cache then holds, without waiting for the next periodic relist;
// one that started none, or whose status the cache lacks, leaves the status
// from before the sync.
TEST_F(PodSyncTest, AStartedContainerIsReportedRunningByTheSameSync) {
  auto running = std::make_shared<container::PodStatus>();
  auto cs = std::make_shared<container::ContainerStatus>();
  cs->Name = "c";
  cs->State = container::kContainerStateRunning;
  running->ContainerStatuses = {cs};
  // The phases are those of the statuses set, in order. Two entries mean that the sync reported
  // once before the runtime's work and again after the relist.
  struct Case {
    const char* name;
    bool started, start_failed, fresh;
    std::vector<std::string> calls;
    std::vector<std::string> phases;
  } cases[] = {
      {"started", true, false, true, {"sync web Pending", "relist for uid-web"}, {"Pending", "Running"}},
      {"start failed", true, true, true, {"sync web Pending"}, {"Pending"}},
      {"nothing to start", false, false, true, {"sync web Pending"}, {"Pending"}},
      {"no fresh status", true, false, false, {"sync web Pending", "relist for uid-web"}, {"Pending"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt_.calls.clear();
    statuses_.clear();
    // Steps are added to the result, so without a reset a start from an earlier case would count
    // in the later ones.
    rt_.result = {};
    if (c.started) {
      auto step = container::NewSyncResult(container::kStartContainer, "c");
      if (c.start_failed) step->Fail(container::ErrRunContainer(), "no");
      rt_.result.AddSyncResult(step);
    }
    // The running container is known to the relist alone. The sync itself gets an empty status,
    // which is why its first report is Pending.
    fresh_ = c.fresh ? running : nullptr;
    (void)Make().Sync(Opts(PodOf("web")));
    EXPECT_EQ(rt_.calls, c.calls);
    std::vector<std::string> phases;
    for (const auto& st : statuses_) phases.push_back(st.Phase);
    EXPECT_EQ(phases, c.phases);
  }
  // Left from the last case, where the relist had nothing and the status from before the sync
  // stood alone.
  ASSERT_EQ(statuses_.size(), 1u);
  fresh_ = running;
  rt_.result = {};
  rt_.result.AddSyncResult(container::NewSyncResult(container::kStartContainer, "c"));
  statuses_.clear();
  ASSERT_TRUE(Make().Sync(Opts(PodOf("web"))).ok());
  ASSERT_EQ(statuses_.size(), 2u);
  // The second report has the container itself as running, not just the pod's phase.
  ASSERT_TRUE(statuses_[1].ContainerStatuses[0].State.Running.has_value());
}

// The time since a source first saw the pod: to its worker's first sync
// (create only), and to its first Running status.
TEST_F(PodSyncTest, StartLatenciesFromTheFirstSeenTime) {
  auto running = std::make_shared<container::PodStatus>();
  auto cs = std::make_shared<container::ContainerStatus>();
  cs->Name = "c";
  cs->State = container::kContainerStateRunning;
  running->ContainerStatuses = {cs};
  // Written in the form the annotation is read in. Cutting the current time to whole seconds can
  // only make the span longer: at 100.7 seconds the text says 90, which is 10.7 seconds ago.
  std::string ten_seconds_ago =
      types::Timestamp(machinery::apis::meta::v1::Time::Unix(machinery::apis::meta::v1::Now().UnixSeconds() - 10, 0))
          .GetString();
  // The last two flags say which histogram has to gain an observation. A first status counts as a
  // pod start even while Pending, as the first case shows.
  struct Case {
    const char* name;
    std::optional<std::string> seen;
    types::SyncPodType type;
    std::optional<std::string> prior_phase;
    bool runs;
    bool worker_start, pod_start;
  } cases[] = {
      {"create, first status", ten_seconds_ago, types::SyncPodType::Create, std::nullopt, false, true, true},
      {"create, not seen", std::nullopt, types::SyncPodType::Create, std::nullopt, false, false, false},
      {"create, unreadable time", "t", types::SyncPodType::Create, std::nullopt, false, false, false},
      {"sync, pending to running", ten_seconds_ago, types::SyncPodType::Sync, "Pending", true, false, true},
      {"sync, still pending", ten_seconds_ago, types::SyncPodType::Sync, "Pending", false, false, false},
      {"sync, running already", ten_seconds_ago, types::SyncPodType::Sync, "Running", true, false, false},
  };
  const auto& m = metrics::Get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = PodOf("seen");
    if (c.seen) p->ObjectMeta.Annotations[types::kConfigFirstSeenAnnotationKey] = *c.seen;
    // None means that the store holds no status for the pod yet, which is not the same as holding
    // a Pending one.
    prior_ = c.prior_phase ? std::optional(v1::PodStatus{.Phase = *c.prior_phase}) : std::nullopt;
    auto o = Opts(p, c.type);
    if (c.runs) o.PodStatus = running;
    // The histograms are shared by the whole process and keep what other tests observed, so the
    // difference around the sync is compared.
    auto worker = m.PodWorkerStartLatency->Snapshot(), start = m.PodStartLatency->Snapshot();
    ASSERT_TRUE(Make().Sync(o).ok());
    auto worker_after = m.PodWorkerStartLatency->Snapshot(), start_after = m.PodStartLatency->Snapshot();
    EXPECT_EQ(worker_after.count - worker.count, c.worker_start ? 1u : 0u);
    EXPECT_EQ(start_after.count - start.count, c.pod_start ? 1u : 0u);
    if (c.pod_start) {
      // Ten seconds are 10,000,000 microseconds, so a value in another unit, such as milliseconds,
      // would fall far short.
      EXPECT_GE(start_after.sum - start.sum, 10e6) << "microseconds since the first sight";
    }
  }
}

// Every kill that worked, whether of a pod the sync refuses or of what runs
// without a pod, has the QoS cgroups follow the pods left; a failed kill
// leaves them, and a failed update fails no kill.
TEST_F(PodSyncTest, KillsThatWorkUpdateTheQoSCgroups) {
  int updates = 0;
  base::Status update_error;
  // Takes both variables by reference, so the error set for a case reaches the callback. Setting
  // it is also what gives the syncers their cgroups.
  update_qos_ = [&] {
    ++updates;
    return update_error;
  };
  // Has an ID and a name but no API pod and no containers, so the kill has to work from the
  // running pod alone.
  const container::Pod orphan{.ID = "uid-orphan", .Name = "orphan"};
  auto hostnet = PodOf("hostnet");
  hostnet->Spec.HostNetwork = true;  // refused: killed by the sync
  struct Case {
    const char* name;
    bool by_sync;  // else what runs without its pod
    base::Status kill_error;
    base::Status update_error;
    bool updated;
    std::string log;  // what the kill logs at verbosity 2
  };
  const Case cases[] = {
      {"by the sync", true, base::OkStatus(), base::OkStatus(), true, ""},
      {"without a pod", false, base::OkStatus(), base::OkStatus(), true, ""},
      {"kill fails", false, base::UnknownError("stuck"), base::OkStatus(), false, ""},
      {"update fails", false, base::OkStatus(), base::UnknownError("cgroup busy"), true,
       "Failed to update QoS cgroups while killing pod: cgroup busy"},
  };
  base::InitLogging();  // the line read below goes to standard error
  // Verbosity is a setting of the whole process and is put back at the end. The checks in the loop
  // do not leave the test early, so that line is reached.
  const int verbosity = base::Verbosity();
  base::SetVerbosity(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    updates = 0;
    rt_.kill_error = c.kill_error;
    update_error = c.update_error;
    rt_.calls.clear();
    PodSyncer syncer = Make();
    ::testing::internal::CaptureStderr();
    base::Status st = c.by_sync ? syncer.Sync(Opts(hostnet)) : syncer.KillRunningPod(nullptr, orphan, std::nullopt);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rt_.calls, std::vector<std::string>{c.by_sync ? "kill uid-hostnet grace=none running=0"
                                                            : "kill uid-orphan grace=none running=0"});
    // A refused pod returns right after its kill and does not come to the sync's own cgroup step,
    // so one update is all there can be.
    EXPECT_EQ(updates, c.updated ? 1 : 0);
    if (!c.by_sync) {
      // When the update fails the kill error is OK, so this also checks that the update's error is
      // not returned.
      EXPECT_EQ(st, c.kill_error);
    }
    // An empty text means that the log is not looked at, not that it has to be empty.
    if (!c.log.empty()) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
  }
  base::SetVerbosity(verbosity);
}

// The pod's cgroup before the runtime's sync: made when missing; a pod
// found running without one (as after turning cgroups per QoS on) is killed
// first, and then gets none when it is never restarted; a finished pod
// gets no cgroup work at all.
TEST_F(PodSyncTest, PodCgroupsBeforeTheRuntimeSync) {
  update_qos_ = [&] {
    // Written to the runtime's list, so the update can be placed between the kill and the cgroup's
    // creation.
    rt_.calls.push_back("update qos");
    return base::OkStatus();
  };
  // A pod with a single container in the given state. The name matches the spec's container "c",
  // so the generated status can pair them.
  auto with = [](std::string state, int exit_code) {
    auto status = std::make_shared<container::PodStatus>();
    status->ID = "uid-web";
    auto cs = std::make_shared<container::ContainerStatus>();
    cs->ID = {"fake", "c1"};
    cs->Name = "c";
    cs->State = state;
    cs->ExitCode = exit_code;
    status->ContainerStatuses = {cs};
    return status;
  };
  const auto running = with(container::kContainerStateRunning, 0);
  const auto finished = with(container::kContainerStateExited, 0);
  // One container is running and the conversion keeps it, hence "running=1".
  const std::string kill = "kill uid-web grace=none running=1";
  // For the pod running outside its cgroup "update qos" stands twice: once from the kill that
  // worked and once before the cgroup is made. When the kill fails the first is missing.
  struct Case {
    const char* name;
    bool exists;
    container::PodStatusPtr status;  // null: nothing ran yet
    const char* restart;
    base::Status kill_error, ensure_error;
    std::vector<std::string> calls;
    std::string error;
  } cases[] = {
      {"first sync", false, nullptr, "Always", {}, {}, {"update qos", "ensure cgroup uid-web", "sync web Pending"}, ""},
      {"there already", true, running, "Always", {}, {}, {"sync web Running"}, ""},
      {"running outside it", false, running, "Always", {}, {},
       {kill, "update qos", "update qos", "ensure cgroup uid-web", "sync web Running"}, ""},
      {"killed, never restarted", false, running, "Never", {}, {}, {kill, "update qos", "sync web Running"}, ""},
      {"kill failed, never restarted", false, running, "Never", base::UnknownError("stuck"), {},
       {kill, "update qos", "ensure cgroup uid-web", "sync web Running"}, ""},
      {"refused", false, nullptr, "Always", {}, base::UnknownError("no room"), {"update qos", "ensure cgroup uid-web"},
       "failed to ensure that the pod: uid-web cgroups exist and are correctly applied: no room"},
      {"finished", false, finished, "Never", {}, {}, {"sync web Succeeded"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt_.calls.clear();
    rt_.kill_error = c.kill_error;
    // Fixed for the whole sync, so a missing cgroup is still missing after the kill and just the
    // restart policy decides whether to make one.
    cgroup_exists_ = c.exists;
    ensure_error_ = c.ensure_error;
    auto p = PodOf("web");
    p->Spec.RestartPolicy = c.restart;
    auto o = Opts(p, types::SyncPodType::Sync);
    // Without a status the empty one from Opts stays, and with no running container the sync
    // counts as the first, so nothing is killed.
    if (c.status) o.PodStatus = c.status;
    // An OK status has an empty message, so an empty expected error means success.
    EXPECT_EQ(Make().Sync(o).message(), c.error);
    EXPECT_EQ(rt_.calls, c.calls);
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::podsync
