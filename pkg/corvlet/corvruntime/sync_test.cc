// Pod sync end to end over the in-memory runtime: a new pod, restart
// policies with the restart back-off, init containers, hooks, the
// termination message, kill and the pod status.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "machinery/util/runtime/runtime.h"
#include "base/strings/text.h"
#include "base/testing/log_capture.h"
#include "machinery/util/runtime/testing/panic_recorder.h"
#include "pkg/corvlet/corvruntime/testing/fixture.h"

namespace unicorv::pkg::corvlet::corvruntime::testing {
namespace {

// Drives the runtime manager through a fake runtime, image service, clock, event recorder and hook
// runner. A typical test builds a pod with MakePod, syncs it, changes the fake world by hand and
// then syncs or kills again, comparing the steps that Actions lists, where a failed step reads as
// its name, an exclamation mark and the error kind. Containers end when a test says so, with an
// exit time from Nanos, and injected errors stay until they are set back to OK. The last test
// needs no fixture, as it checks one free function.
int64_t Nanos(base::clock::Time t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

// The same options are tried twice with only the runtime's version changed, so the refusal can
// come from nothing else.
TEST_F(ManagerTest, ConstructionRequiresTheInterfaceVersion) {
  runtime_.SetVersion("0.1.1");
  ManagerOptions o;
  o.Recorder = &recorder_;
  o.Helper = &helper_;
  o.ImageBackoff = &image_backoff_;
  o.RuntimeService = &runtime_;
  o.ImageService = &images_;
  o.PodLogsRoot = dir_.path() + "/logs";
  // An unsupported version is returned as an error status, so a caller has to test ok() before
  // using the manager.
  auto m = NewCorvGenericRuntimeManager(o);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.status().message(), "Runtime api version is not supported");
  runtime_.SetVersion("0.1.0");
  ASSERT_TRUE(NewCorvGenericRuntimeManager(o).ok());
  struct stat st;
  ASSERT_EQ(::stat(o.PodLogsRoot.c_str(), &st), 0) << "the pod log root is created";
  // The mask drops the file type bits that stat puts in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// The interface version is asked of the runtime at most once a minute;
// the runtime's own version every time.
TEST_F(ManagerTest, APIVersionIsCachedForAMinute) {
  // Counts the Version calls made since the call log was last cleared.
  auto versions = [&] {
    auto calls = runtime_.Calls();
    return std::count(calls.begin(), calls.end(), "Version");
  };
  // The manager is fetched before the log is cleared, so what its construction asked is not
  // counted.
  auto& m = Manager();
  runtime_.ClearCalls();
  for (int i = 0; i < 2; ++i) {
    auto v = m.APIVersion();
    ASSERT_TRUE(v.ok()) << v.status().ToString();
  }
  // Two reads, one call: the second was answered from the cache.
  EXPECT_EQ(versions(), 1);
  // One second more than the minute, so the cached answer has expired.
  clock_.Step(std::chrono::seconds(61));
  ASSERT_TRUE(m.APIVersion().ok());
  EXPECT_EQ(versions(), 2) << "asked again once the minute has passed";
  ASSERT_TRUE(m.Version().ok());
  ASSERT_TRUE(m.Version().ok());
  // The two calls to Version() bring 2 to 4, as neither is answered from a cache.
  EXPECT_EQ(versions(), 4);
}

// Follows a new pod through one sync and checks the steps, the events, the created configuration
// and the status read back.
TEST_F(ManagerTest, NewPodCreatesSandboxAndStartsContainers) {
  auto pod = MakePod("web", "Always", {"app"});
  auto r = Sync(pod);
  EXPECT_TRUE(r.Error().ok()) << r.Error().message();
  // A new pod also begins with KillPodSandbox: the lack of a sandbox sends SyncPod down its
  // whole-pod kill path, which finds nothing to stop and succeeds.
  EXPECT_EQ(Actions(r), (std::vector<std::string>{"KillPodSandbox", "CreatePodSandbox", "ConfigPodSandbox",
                                                   "StartContainer"}));
  // The kill names the pod by its UID, while the creation uses the name_namespace(uid) form.
  EXPECT_EQ(r.SyncResults[0]->Target, "web-uid");
  EXPECT_EQ(r.SyncResults[1]->Target, "web_default(web-uid)");
  // No SandboxChanged here, because there was no earlier sandbox to replace.
  EXPECT_EQ(recorder_.Reasons(), (std::vector<std::string>{"Pulled", "Created", "Started"}));
  EXPECT_EQ(recorder_.events[0].message, "Container image \"busybox\" already present on machine");

  auto configs = runtime_.CreatedConfigs();
  ASSERT_EQ(configs.size(), 1u);
  const auto& cfg = configs.begin()->second;
  // The file is named after the container and its restart count, so a restart does not write over
  // the first log.
  EXPECT_EQ(cfg.log_path(), "app_0.log");
  EXPECT_EQ(cfg.metadata().attempt(), 0u);
  EXPECT_EQ(cfg.image().image(), "sha256:busybox") << "the image manager's reference";
  EXPECT_EQ(cfg.labels().at("io.corvane.container.name"), "app");
  EXPECT_EQ(cfg.labels().size(), 4u);

  auto status = StatusOf(pod);
  EXPECT_EQ(status.IP, "10.1.0.1");
  ASSERT_EQ(status.ContainerStatuses.size(), 1u);
  EXPECT_EQ(status.ContainerStatuses[0]->State, "running");
  // The hash read back must equal the one computed from the spec; if it did not, the next sync
  // would see a changed container and replace it.
  EXPECT_EQ(status.ContainerStatuses[0]->Hash, container::HashContainer(pod.Spec.Containers[0]));

  // A second sync with nothing to do changes nothing.
  runtime_.ClearCalls();
  auto again = Sync(pod);
  // The configuration step is recorded even when nothing is started, since SyncPod gets to it
  // before it knows whether a container needs it.
  EXPECT_EQ(Actions(again), (std::vector<std::string>{"ConfigPodSandbox"}));
}

// A step that fails ends the sync at that step, its entry failed with its kind.
TEST_F(ManagerTest, FailedStepsEndTheSync) {
  runtime_.InjectError("RunPodSandbox", base::UnknownError("no sandbox today"));
  auto nosandbox = Sync(MakePod("a", "Always", {"app"}));
  // The kill before it succeeded, and no ConfigPodSandbox follows: the sync returned at the failed
  // creation.
  EXPECT_EQ(Actions(nosandbox), (std::vector<std::string>{"KillPodSandbox", "CreatePodSandbox!CreatePodSandboxError"}));
  EXPECT_EQ(nosandbox.SyncResults.back()->Message, "CreatePodSandbox for pod \"a_default(a-uid)\" failed: no sandbox today");
  // Cleared so that the next pod gets past this step and fails at its own.
  runtime_.InjectError("RunPodSandbox", base::OkStatus());

  // Here the sandbox is made but its status cannot be read, so the address for its containers is
  // unknown.
  runtime_.InjectError("PodSandboxStatus", base::UnknownError("status unreadable"));
  auto nostatus = Sync(MakePod("b", "Always", {"app"}));
  // No entry is marked failed; the error sits on the result itself, which the next check reads.
  EXPECT_EQ(Actions(nostatus), (std::vector<std::string>{"KillPodSandbox", "CreatePodSandbox"}));
  EXPECT_EQ(nostatus.Error().message(), "failed to SyncPod: status unreadable\n") << "the sync's own error, nothing started";
  runtime_.InjectError("PodSandboxStatus", base::OkStatus());

  // An unwanted container that will not die: nothing else happens.
  auto pod = MakePod("c", "Always", {"app"});
  // This first sync must succeed, as the case needs a running container to replace.
  ASSERT_TRUE(Sync(pod).Error().ok());
  pod.Spec.Containers[0].Image = "busybox:2";  // a new hash: the old container goes
  runtime_.InjectError("StopContainer", base::UnknownError("stuck"));
  auto stuck = Sync(pod);
  // The container has a replacement planned, so SyncPod kills it alone and not the whole pod. That
  // kill fails, and neither ConfigPodSandbox nor StartContainer follows.
  EXPECT_EQ(Actions(stuck), (std::vector<std::string>{"KillContainer!KillContainerError"}));
}

// The same policy with both outcomes: exit 0 ends the pod, exit 1 brings the container back.
TEST_F(ManagerTest, RestartPolicyOnFailure) {
  auto pod = MakePod("job", "OnFailure", {"task"});
  ASSERT_TRUE(Sync(pod).Error().ok());
  std::string first = RunningID(pod, "task");
  runtime_.SetContainerExited(first, 0, Nanos(clock_.Now()));
  // With nothing to start or keep the plan stops the pod. Its sandbox was still ready, so no new
  // one is asked for.
  auto done = Sync(pod);
  EXPECT_EQ(Actions(done), (std::vector<std::string>{"KillPodSandbox", "ConfigPodSandbox"}))
      << "exit 0: nothing restarts, the sandbox is stopped";

  auto pod2 = MakePod("job2", "OnFailure", {"task"});
  ASSERT_TRUE(Sync(pod2).Error().ok());
  // Only the exit code differs from the first pod.
  runtime_.SetContainerExited(RunningID(pod2, "task"), 1, Nanos(clock_.Now()));
  auto restarted = Sync(pod2);
  // The first restart is not held back, as the back-off has no entry for this container yet.
  EXPECT_TRUE(restarted.Error().ok()) << restarted.Error().message();
  auto st = StatusOf(pod2);
  // The ended instance stays beside its replacement, and the running one comes first.
  ASSERT_EQ(st.ContainerStatuses.size(), 2u);
  EXPECT_EQ(st.ContainerStatuses[0]->State, "running");
  EXPECT_EQ(st.ContainerStatuses[0]->RestartCount, 1);
  bool second_log = false;
  // The configurations of both instances are searched, so the loop asks whether one of them has
  // the new log name.
  for (const auto& [id, cfg] : runtime_.CreatedConfigs()) second_log |= cfg.log_path() == "task_1.log";
  EXPECT_TRUE(second_log) << "a second log file for the restart";
}

// The container crashes seven times. The first crash is restarted at once and the six after it are
// held, which gives six delays to compare.
TEST_F(ManagerTest, CrashLoopBackOffDoublesUpToTheMaximum) {
  auto pod = MakePod("crash", "Always", {"app"});
  ASSERT_TRUE(Sync(pod).Error().ok());
  std::vector<std::string> delays;
  for (int i = 0; i < 7; ++i) {
    // It ends at the clock's current time, so no part of the window has passed when the next sync
    // comes.
    runtime_.SetContainerExited(RunningID(pod, "app"), 1, Nanos(clock_.Now()));
    // Within the window the start is held back and names the delay.
    auto held = Sync(pod);
    // On the first round the sync above has already restarted the container, and in doing so set
    // the first delay.
    if (i > 0) {
      ASSERT_EQ(held.SyncResults.back()->Action, "StartContainer");
      ASSERT_TRUE(base::Is(held.SyncResults.back()->Error, container::kErrCrashLoopBackOff));
      const std::string& m = held.SyncResults.back()->Message;
      // "Back-off " is nine characters long, so the delay is the text from position 9 up to the
      // next blank: "Back-off 10s restarting" gives "10s".
      delays.push_back(m.substr(std::string("Back-off ").size(), m.find(' ', 9) - 9));
      // Longer than the 5-minute maximum, so this one step gets past the window in each round.
      clock_.Step(std::chrono::seconds(301));
      ASSERT_TRUE(Sync(pod).Error().ok()) << "restarted once the window passed";
    }
  }
  // Doubling from 10 s gives 20, 40, 80 and 160 s; the next would be 320 s and is cut to 300 s,
  // shown as 5m0s.
  EXPECT_EQ(delays, (std::vector<std::string>{"10s", "20s", "40s", "1m20s", "2m40s", "5m0s"}));
}

// Takes two init containers through success and failure by ending them by hand between syncs, then
// repeats the failure under Never.
TEST_F(ManagerTest, InitContainersRunOneAtATime) {
  auto pod = MakePod("init", "Always", {"app"});
  for (const char* n : {"a", "b"}) {
    v1::Container c;
    c.Name = n;
    c.Image = "busybox";
    c.ImagePullPolicy = "IfNotPresent";
    pod.Spec.InitContainers.push_back(c);
  }
  auto r = Sync(pod);
  EXPECT_EQ(Actions(r).back(), "StartContainer");
  // The app is in the plan too, but the sync returns after starting the first init container.
  EXPECT_EQ(r.SyncResults.back()->Target, "a");
  runtime_.SetContainerExited(RunningID(pod, "a"), 0, Nanos(clock_.Now()));
  // Once a has exited 0, the search from the back finds it as the last one run and picks b.
  EXPECT_EQ(Sync(pod).SyncResults.back()->Target, "b");
  runtime_.SetContainerExited(RunningID(pod, "b"), 1, Nanos(clock_.Now()));
  auto failed = Sync(pod);
  auto actions = Actions(failed);
  // Looked up anywhere in the list, because the restart adds another entry behind it.
  EXPECT_NE(std::find(actions.begin(), actions.end(), "InitContainer!RunInitContainerError"), actions.end());
  // The failure is reported and the same container started in one sync; this is its first restart,
  // so no back-off holds it.
  EXPECT_EQ(failed.SyncResults.back()->Target, "b") << "a failed init container is started again";

  auto never = MakePod("init-never", "Never", {"app"});
  // One init container is enough here, since the sync has to stop at its failure.
  never.Spec.InitContainers = {pod.Spec.InitContainers[0]};
  ASSERT_TRUE(Sync(never).Error().ok());
  runtime_.SetContainerExited(RunningID(never, "a"), 1, Nanos(clock_.Now()));
  auto stop = Actions(Sync(never));
  // The failure is the last entry: under Never no start follows it.
  EXPECT_EQ(stop.back(), "InitContainer!RunInitContainerError");
}

// A failed init container goes to the error handlers with its whole status,
// so the report says how, when and from which image it ended.
TEST_F(ManagerTest, FailedInitContainerIsReportedWithItsWholeStatus) {
  std::vector<std::string> reported;
  auto& handlers = machinery::util::runtime::ErrorHandlers();
  // The handlers are shared by the whole process, so the old ones are kept and put back at the
  // end.
  auto saved = handlers;
  // Replacing the list, not adding to it, leaves this collector as the one handler that is called.
  handlers = {[&](const base::Status& st, const auto&) { reported.push_back(st.message()); }};
  // The two policies take different branches in SyncPod, whose messages differ in the first letter
  // and in the ending.
  for (const char* policy : {"Never", "Always"}) {
    auto pod = MakePod(std::string("init-report-") + base::strings::ToLower(policy), policy, {"app"});
    v1::Container c;
    c.Name = "setup";
    c.Image = "busybox";
    c.ImagePullPolicy = "IfNotPresent";
    pod.Spec.InitContainers = {c};
    ASSERT_TRUE(Sync(pod).Error().ok());
    std::string id = RunningID(pod, "setup");
    runtime_.SetContainerExited(id, 3, Nanos(clock_.Now()));
    // Drops what the first sync may have reported, so that the count below is for the failure
    // alone.
    reported.clear();
    Sync(pod);
    // Exactly one report: under Always the restart that follows succeeds and adds none.
    ASSERT_EQ(reported.size(), 1u) << policy;
    const std::string head = std::string(policy) == "Never" ? "error running pod " : "Error running pod ";
    const std::string tail = std::string(policy) == "Never" ? " init container \"setup\", restart=Never: "
                                                            : " init container \"setup\", restarting: ";
    // The beginning is compared in full, up to the point where the generated container ID comes
    // in.
    EXPECT_TRUE(reported[0].starts_with(head + "\"" + pod.ObjectMeta.Name + "_default(" + pod.ObjectMeta.UID + ")\"" +
                                        tail + "&container.ContainerStatus{ID:container.ContainerID{Type:"))
        << reported[0];
    // The rest is checked piece by piece, because the ID, the times and the sandbox number vary
    // from run to run.
    for (const std::string& part : {"ID:\"" + id + "\"}", std::string("Name:\"setup\""),
                                    std::string("State:\"exited\""), std::string("ExitCode:3"),
                                    std::string("SandboxID:\"sandbox-")}) {
      EXPECT_NE(reported[0].find(part), std::string::npos) << part << " in " << reported[0];
    }
  }
  handlers = saved;
}

// A new sandbox is a new start of the pod: what its init containers did in
// the old one does not count, so they run again, in order, before the app.
TEST_F(ManagerTest, InitContainersRunAgainInANewSandbox) {
  auto pod = MakePod("reinit", "Always", {"app"});
  for (const char* n : {"a", "b"}) {
    v1::Container c;
    c.Name = n;
    c.Image = "busybox";
    c.ImagePullPolicy = "IfNotPresent";
    pod.Spec.InitContainers.push_back(c);
  }
  // Runs the pod's syncs until the app runs; the targets started, in order.
  auto run_to_app = [&] {
    std::vector<std::string> started;
    // Three rounds are enough for a, b and app; the limit of five keeps a sync that makes no
    // progress from looping for good.
    for (int i = 0; i < 5 && RunningID(pod, "app").empty(); ++i) {
      auto r = Sync(pod);
      EXPECT_TRUE(r.Error().ok()) << r.Error().message();
      for (const auto& s : r.SyncResults) {
        if (s->Action == "StartContainer") started.push_back(s->Target);
      }
      // An init container started in this round is ended with 0 right away, so the next sync can
      // move on. The app is left running, which ends the loop.
      for (const char* n : {"a", "b"}) {
        if (std::string id = RunningID(pod, n); !id.empty()) runtime_.SetContainerExited(id, 0, Nanos(clock_.Now()));
      }
    }
    return started;
  };
  ASSERT_EQ(run_to_app(), (std::vector<std::string>{"a", "b", "app"}));
  auto first = StatusOf(pod).SandboxStatuses;
  ASSERT_EQ(first.size(), 1u);

  // The sandbox goes down while the app still runs in it, and both init containers have exited 0
  // there.
  runtime_.SetSandboxState(first[0]->id(), rt::SANDBOX_NOTREADY);
  auto remade = Sync(pod);
  EXPECT_TRUE(remade.Error().ok()) << remade.Error().message();
  std::vector<std::string> actions;
  // Action and target together, as the order across containers and sandbox is what matters here.
  for (const auto& s : remade.SyncResults) actions.push_back(s->Action + ":" + s->Target);
  // The running app is killed before its sandbox. The status is read after the sync, so the first
  // sandbox in it is the new one, which the configuration step must name.
  EXPECT_EQ(actions, (std::vector<std::string>{"KillContainer:app", "KillPodSandbox:reinit-uid",
                                               "CreatePodSandbox:reinit_default(reinit-uid)",
                                               "ConfigPodSandbox:" + StatusOf(pod).SandboxStatuses[0]->id(),
                                               "StartContainer:a"}))
      << "the plan for the new sandbox starts the first init container, not the app";
  // The init container a still runs from the sync above, so the first round starts nothing and
  // only ends it; b and the app follow.
  EXPECT_EQ(run_to_app(), (std::vector<std::string>{"b", "app"}));
}

// A sandbox that died under running containers is announced on the pod and
// made again with the next attempt number; the containers of the new sandbox
// get its address, except a host-network pod's, which keep the address the
// runtime reported before.
TEST_F(ManagerTest, ADeadSandboxIsAnnouncedAndMadeAgainWithTheNextAttempt) {
  // Both kinds of pod take the same path and differ only in the address their containers are
  // given.
  for (bool host_network : {false, true}) {
    SCOPED_TRACE(host_network ? "host network" : "pod network");
    const std::string name = host_network ? "remade-host" : "remade";
    auto pod = MakePod(name, "Always", {"app"});
    pod.Spec.HostNetwork = host_network;
    // Picks the SandboxChanged events out of what the recorder holds, under its lock, and returns
    // copies.
    auto changed = [&] {
      std::lock_guard<std::mutex> l(recorder_.mu);
      std::vector<Event> out;
      for (const auto& e : recorder_.events) {
        if (e.reason == "SandboxChanged") out.push_back(e);
      }
      return out;
    };
    ASSERT_TRUE(Sync(pod).Error().ok());
    EXPECT_TRUE(changed().empty()) << "a new pod's first sandbox is no change";
    auto first = StatusOf(pod).SandboxStatuses;
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]->metadata().attempt(), 0u);

    runtime_.SetSandboxState(first[0]->id(), rt::SANDBOX_NOTREADY);
    // Read after the sandbox went down, so it is the address in the status the next sync is given.
    const std::string old_ip = StatusOf(pod).IP;
    {
      std::lock_guard<std::mutex> l(helper_.mu);
      // Forgets the address passed for the first start; the checks below look at the second start
      // alone.
      helper_.pod_ips.clear();
    }
    auto r = Sync(pod);
    ASSERT_TRUE(r.Error().ok()) << r.Error().message();
    auto events = changed();
    // One event for one replaced sandbox, recorded because the plan carried the old sandbox's ID.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "Normal");
    EXPECT_EQ(events[0].message, "Pod sandbox changed, it will be killed and re-created.");
    {
      std::lock_guard<std::mutex> l(recorder_.mu);
      // The recorder serves both rounds, so it is emptied before the next pod's check that no
      // change was announced.
      recorder_.events.clear();
    }

    auto now = StatusOf(pod).SandboxStatuses;
    ASSERT_FALSE(now.empty());
    EXPECT_NE(now[0]->id(), first[0]->id());
    EXPECT_EQ(now[0]->metadata().attempt(), 1u) << "the old sandbox's attempt plus one";
    const std::string new_ip = now[0]->network().ip();
    ASSERT_FALSE(new_ip.empty());
    std::lock_guard<std::mutex> l(helper_.mu);
    ASSERT_EQ(helper_.pod_ips.size(), 1u);
    // DeterminePodSandboxIP is asked only for the pod-network pod; the other one's containers get
    // the status address unchanged.
    EXPECT_EQ(helper_.pod_ips[0], host_network ? old_ip : new_ip);
    if (host_network) EXPECT_NE(helper_.pod_ips[0], new_ip);
  }
}

// The hook runs after the container has started, so its failure has to stop a running container.
TEST_F(ManagerTest, FailingPostStartHookKillsTheContainer) {
  hooks_->fail = true;
  auto pod = MakePod("hook", "Always", {"app"});
  // Lifecycle, PostStart and Exec are nested optionals, and an outer one must exist before the one
  // inside it can be filled.
  pod.Spec.Containers[0].Lifecycle.emplace();
  pod.Spec.Containers[0].Lifecycle->PostStart.emplace();
  pod.Spec.Containers[0].Lifecycle->PostStart->Exec.emplace();
  auto r = Sync(pod);
  ASSERT_EQ(r.SyncResults.back()->Action, "StartContainer");
  // The message is the same whatever the hook's own error was.
  EXPECT_EQ(r.SyncResults.back()->Message, "PostStart Hook Failed");
  // Started still comes before the failure: the container did run, and is then killed for the
  // hook.
  EXPECT_EQ(recorder_.Reasons(), (std::vector<std::string>{"Pulled", "Created", "Started", "FailedPostStartHook",
                                                            "Killing"}));
  EXPECT_EQ(recorder_.events.back().message, "Killing container with id fakeruntime://app:FailedPostStartHook")
      << "the ID in the message shows as the name";
  // An empty ID means that no instance of the app is running.
  EXPECT_EQ(RunningID(pod, "app"), "");
}

// The file is writable by any user the container runs as.
TEST_F(ManagerTest, TerminationMessageFileIsWritableByTheContainersUser) {
  std::string pod_dir = dir_.path() + "/poddir";
  std::filesystem::create_directories(pod_dir);
  // The helper tells the start which host directory holds the container's files.
  helper_.options.PodContainerDir = pod_dir;
  auto pod = MakePod("msg", "Never", {"app"});
  pod.Spec.Containers[0].TerminationMessagePath = "/dev/termination-log";
  ASSERT_TRUE(Sync(pod).Error().ok());
  std::string host_path;
  // The file's host path is chosen by the start, so it is found through the mount that leads to
  // the container's path.
  for (const auto& [id, cfg] : runtime_.CreatedConfigs()) {
    for (const auto& m : cfg.mounts()) {
      if (m.container_path() == "/dev/termination-log") host_path = m.host_path();
    }
  }
  ASSERT_FALSE(host_path.empty());
  struct stat st;
  ASSERT_EQ(::stat(host_path.c_str(), &st), 0);
  // Opening a file with mode 0666 under a umask of 022 would leave 0644, so this also shows that
  // the umask does not narrow the mode.
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  // Writing to the host side stands in for the container writing its message.
  std::ofstream(host_path) << "all done";
  runtime_.SetContainerExited(RunningID(pod, "app"), 0, Nanos(clock_.Now()));
  auto status = StatusOf(pod);
  EXPECT_EQ(status.ContainerStatuses[0]->Message, "all done") << "the terminated message";
}

TEST_F(ManagerTest, FallbackToLogsOnErrorReadsTheLogTail) {
  auto pod = MakePod("fallback", "Never", {"app"});
  // No termination path is set, so the log is the one source the message can come from.
  pod.Spec.Containers[0].TerminationMessagePolicy = "FallbackToLogsOnError";
  ASSERT_TRUE(Sync(pod).Error().ok());
  std::string dir = dir_.path() + "/pods/fallback-uid";
  // The sync has already made the pod's log directory. One line is from stdout and one from
  // stderr.
  std::ofstream(dir + "/app_0.log") << "2026-01-01T00:00:00Z stdout F one\n2026-01-01T00:00:01Z stderr F two\n";
  runtime_.SetContainerExited(RunningID(pod, "app"), 1, Nanos(clock_.Now()));
  // The time and the stream name are cut off and both streams are taken, in file order.
  EXPECT_EQ(StatusOf(pod).ContainerStatuses[0]->Message, "F one\nF two\n");
}

// Where an exited container's message comes from: the termination file
// (its last 4096 bytes), and the log's tail only for a failed container
// (a non-zero exit code, or killed for memory whatever its code) whose
// policy falls back to it and whose file is empty.
TEST_F(ManagerTest, TerminationMessageFromTheFileOrTheLogTail) {
  std::string pod_dir = dir_.path() + "/poddir";
  std::filesystem::create_directories(pod_dir);
  helper_.options.PodContainerDir = pod_dir;
  // 5904 and 4096 make 10000 bytes. The two letters show which end is read: one byte too many
  // would bring an 'a' into the message.
  const std::string long_file = std::string(5904, 'a') + std::string(4096, 'b');
  // The reason is the last field, so the rows that leave it out get an empty one.
  struct Case {
    const char* name;
    std::string policy;
    int exit_code;
    std::string file;
    std::string want;
    std::string reason;
  } cases[] = {
      {"file-policy", "File", 1, "", ""},
      {"fallback-success", "FallbackToLogsOnError", 0, "", ""},
      {"fallback-failure", "FallbackToLogsOnError", 1, "", "F from the log\n"},
      {"fallback-with-file", "FallbackToLogsOnError", 1, "from the file", "from the file"},
      {"long-file", "File", 0, long_file, std::string(4096, 'b')},
      {"fallback-oom-killed", "FallbackToLogsOnError", 0, "", "F from the log\n", "OOMKilled"},
      {"file-oom-killed", "File", 0, "", "", "OOMKilled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pod = MakePod(c.name, "Never", {"app"});
    pod.Spec.Containers[0].TerminationMessagePath = "/dev/termination-log";
    pod.Spec.Containers[0].TerminationMessagePolicy = c.policy;
    ASSERT_TRUE(Sync(pod).Error().ok());
    const std::string id = RunningID(pod, "app");
    std::string host_path;
    // The local copy keeps the mounts alive while the loop below walks them.
    const auto configs = runtime_.CreatedConfigs();
    for (const auto& m : configs.at(id).mounts()) {
      if (m.container_path() == "/dev/termination-log") host_path = m.host_path();
    }
    ASSERT_FALSE(host_path.empty());
    // An empty text still leaves an empty file, which is what the fallback cases need.
    std::ofstream(host_path) << c.file;
    // The log is written in each case, so a row that expects no message shows that the log was
    // passed over, not that it was missing.
    std::ofstream(dir_.path() + "/pods/" + c.name + "-uid/app_0.log") << "2026-01-01T00:00:00Z stdout F from the log\n";
    // For the two OOMKilled rows the code is 0, so the reason alone has to mark the failure.
    runtime_.SetContainerExited(id, c.exit_code, Nanos(clock_.Now()), c.reason);
    EXPECT_EQ(StatusOf(pod).ContainerStatuses[0]->Message, c.want);
  }
}

// A removed container takes its log file and its legacy link with it; a
// log file already gone does not keep the container.
TEST_F(ManagerTest, RemovalTakesTheLogFileAndTheLegacyLink) {
  struct stat st;
  for (bool log_written : {true, false}) {
    SCOPED_TRACE(log_written ? "log file present" : "log file already gone");
    const std::string name = log_written ? "rm" : "rm-nolog";
    auto pod = MakePod(name, "Never", {"app"});
    ASSERT_TRUE(Sync(pod).Error().ok());
    const std::string id = RunningID(pod, "app");
    const std::string log = dir_.path() + "/pods/" + name + "-uid/app_0.log";
    // In the other round nothing is written, and the removal has to cope with the missing file.
    if (log_written) std::ofstream(log) << "2026-01-01T00:00:00Z stdout F one\n";
    const std::string link = Manager().LegacySymlink(id, "app", name, "default");
    // lstat looks at the link itself; stat would follow it and fail where the log file does not
    // exist.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0) << "the start made the link " << link;
    runtime_.SetContainerExited(id, 0, Nanos(clock_.Now()));
    ASSERT_TRUE(Manager().DeleteContainer({"fakeruntime", id}).ok());
    // A non-zero result means that the path is gone.
    EXPECT_NE(::lstat(log.c_str(), &st), 0) << "log file left: " << log;
    EXPECT_NE(::lstat(link.c_str(), &st), 0) << "link left: " << link;
    EXPECT_TRUE(StatusOf(pod).ContainerStatuses.empty()) << "the container stays";
  }
}

// Four kills: a normal one, one without the pod, one whose sandbox will not stop, and one of a pod
// that has nothing running.
TEST_F(ManagerTest, KillPodStopsContainersThenSandboxes) {
  auto pod = MakePod("kill", "Always", {"a", "b"});
  pod.Spec.TerminationGracePeriodSeconds = 30;
  ASSERT_TRUE(Sync(pod).Error().ok());
  // The kill works from the list of what runs, which is taken from the status just read.
  auto running = container::ConvertPodStatusToRunningPod("fakeruntime", StatusOf(pod));
  ASSERT_TRUE(Manager().KillPod(&pod, running, std::nullopt).ok());
  auto stopped = runtime_.StoppedContainers();
  ASSERT_EQ(stopped.size(), 2u);
  // The fake notes each stop as the container ID, a colon and the grace period in seconds.
  EXPECT_TRUE(stopped[0].ends_with(":30")) << stopped[0];
  auto st = StatusOf(pod);
  EXPECT_EQ(st.SandboxStatuses[0]->state(), rt::SANDBOX_NOTREADY);
  EXPECT_EQ(st.IP, "") << "no IP from a sandbox that is not ready";

  // Without the pod the grace period comes from the container's annotations.
  auto pod2 = MakePod("orphan", "Always", {"a"});
  // Differs from the first pod's 30, so the value can only have come from this container.
  pod2.Spec.TerminationGracePeriodSeconds = 7;
  ASSERT_TRUE(Sync(pod2).Error().ok());
  auto running2 = container::ConvertPodStatusToRunningPod("fakeruntime", StatusOf(pod2));
  ASSERT_TRUE(Manager().KillPod(nullptr, running2, std::nullopt).ok());
  EXPECT_TRUE(runtime_.StoppedContainers().back().ends_with(":7"));

  // A sandbox that cannot be stopped fails the kill's sandbox step only.
  auto pod3 = MakePod("stuck", "Always", {"a"});
  ASSERT_TRUE(Sync(pod3).Error().ok());
  auto running3 = container::ConvertPodStatusToRunningPod("fakeruntime", StatusOf(pod3));
  runtime_.InjectError("StopPodSandbox", base::UnknownError("device busy"));
  auto failed = Manager().KillPodWithSyncResult(&pod3, running3, std::nullopt);
  // The container's entry is successful although the sandbox step after it failed.
  EXPECT_EQ(Actions(failed), (std::vector<std::string>{"KillContainer", "KillPodSandbox!KillPodSandboxError"}));
  // KillPod runs the same kill and folds the failed entries into one status, naming step, target,
  // error kind and cause.
  EXPECT_EQ(Manager().KillPod(&pod3, running3, std::nullopt).message(),
            "failed to \"KillPodSandbox\" for \"stuck-uid\" with KillPodSandboxError: \"device busy\"\n");
  runtime_.InjectError("StopPodSandbox", base::OkStatus());

  // Nothing to stop still gives one successful sandbox entry, the same entry a new pod's first
  // sync begins with.
  container::Pod empty;
  empty.ID = "nothing";
  auto r = Manager().KillPodWithSyncResult(nullptr, empty, std::nullopt);
  EXPECT_EQ(Actions(r), (std::vector<std::string>{"KillPodSandbox"}));
}

TEST_F(ManagerTest, OnlyTheNewestSandboxGivesTheIPAndAKillStopsEverySandbox) {
  auto pod = MakePod("two", "Always", {"a"});
  ASSERT_TRUE(Sync(pod).Error().ok());
  auto old_sandbox = StatusOf(pod).SandboxStatuses;
  ASSERT_EQ(old_sandbox.size(), 1u);
  ASSERT_EQ(old_sandbox[0]->state(), rt::SANDBOX_READY);
  // A copy of the real status keeps the labels that tie a sandbox to its pod; only the fields that
  // matter here are changed.
  rt::PodSandboxStatus newer = *old_sandbox[0];
  newer.set_id("newer");
  // A later creation time is what puts it in front of the first sandbox.
  newer.set_created_at(old_sandbox[0]->created_at() + 1000);
  newer.set_state(rt::SANDBOX_NOTREADY);
  newer.mutable_network()->set_ip("10.9.9.9");
  runtime_.AddSandbox(newer);
  auto st = StatusOf(pod);
  ASSERT_EQ(st.SandboxStatuses.size(), 2u);
  EXPECT_EQ(st.SandboxStatuses[0]->id(), "newer");
  // Taking the address of the older sandbox would give the pod an IP that its newest sandbox does
  // not have.
  EXPECT_EQ(st.IP, "") << "an older ready sandbox gives no IP";

  // A sandbox that cannot be stopped leaves the rest to be stopped.
  runtime_.SetSandboxState("newer", rt::SANDBOX_READY);
  auto running = container::ConvertPodStatusToRunningPod("fakeruntime", StatusOf(pod));
  auto gone = std::make_shared<container::Container>();
  gone->ID = {"fakeruntime", "gone"};
  // Put in front, so that its failure comes before the two real sandboxes are reached.
  running.Sandboxes.insert(running.Sandboxes.begin(), gone);
  auto r = Manager().KillPodWithSyncResult(&pod, running, std::nullopt);
  // Three sandboxes share one entry, which is marked failed if one of them cannot be stopped.
  EXPECT_EQ(Actions(r), (std::vector<std::string>{"KillContainer", "KillPodSandbox!KillPodSandboxError"}));
  // Both real sandboxes are down, so the failure in front did not end the loop.
  for (const auto& s : StatusOf(pod).SandboxStatuses) EXPECT_EQ(s->state(), rt::SANDBOX_NOTREADY) << s->id();
}

TEST_F(ManagerTest, KillContainerGracePeriods) {
  auto pod = MakePod("grace", "Always", {"a"});
  ASSERT_TRUE(Sync(pod).Error().ok());
  container::ContainerID id{"fakeruntime", RunningID(pod, "a")};
  // The pod gives no grace period and there is no override, so the minimum of 2 seconds is used.
  ASSERT_TRUE(Manager().KillContainer(&pod, id, "a", "", std::nullopt).ok());
  EXPECT_TRUE(runtime_.StoppedContainers().back().ends_with(":2")) << "the minimum without any grace period";
  // An override of 0 must not be mistaken for "not given", nor be raised to the minimum.
  ASSERT_TRUE(Manager().KillContainer(&pod, id, "a", "", 0).ok());
  EXPECT_TRUE(runtime_.StoppedContainers().back().ends_with(":0")) << "an override of 0 is kept";
}

// A stop without the pod (the API server no longer has it) restores the
// pod and container from what the container was created with: the grace
// period the pod gave (the deletion's before the pod's own) and the
// pre-stop hook, which runs before the stop.
TEST_F(ManagerTest, AStopWithoutItsPodUsesWhatTheContainerRecorded) {
  const struct {
    const char* what;
    std::optional<int64_t> termination, deletion;
    bool pre_stop;
    const char* stop;
  } cases[] = {
      {"the pod's grace period", 7, std::nullopt, false, ":7"},
      {"the deletion's before the pod's", 30, 5, false, ":5"},
      {"neither: the minimum", std::nullopt, std::nullopt, false, ":2"},
      {"the pre-stop hook first", 9, std::nullopt, true, ":9"},
  };
  int hooks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The distance from the start of the table is the row's index, which gives each pod a name of
    // its own, orphan-0 to orphan-3.
    auto pod = MakePod(std::string("orphan-") + std::to_string(&c - cases), "Always", {"a"});
    pod.Spec.TerminationGracePeriodSeconds = c.termination;
    pod.ObjectMeta.DeletionGracePeriodSeconds = c.deletion;
    if (c.pre_stop) {
      pod.Spec.Containers[0].Lifecycle.emplace();
      pod.Spec.Containers[0].Lifecycle->PreStop.emplace();
      pod.Spec.Containers[0].Lifecycle->PreStop->Exec.emplace();
    }
    ASSERT_TRUE(Sync(pod).Error().ok());
    container::ContainerID id{"fakeruntime", RunningID(pod, "a")};
    // The null pod forces the kill to work from what was stored with the container at its
    // creation.
    ASSERT_TRUE(Manager().KillContainer(nullptr, id, "a", "Need to kill Pod", std::nullopt).ok());
    // Compared in full, so both the container and its grace period must be right.
    EXPECT_EQ(runtime_.StoppedContainers().back(), id.ID + c.stop);
    if (c.pre_stop) ++hooks;
    // The list of hooks that ran grows over the cases, so it is held against a running count: 0,
    // 0, 0 and then 1.
    EXPECT_EQ(hooks_->ran.size(), static_cast<size_t>(hooks)) << "the recorded pre-stop hook runs";
  }
  // A container the runtime no longer knows is not stopped.
  EXPECT_FALSE(Manager().KillContainer(nullptr, {"fakeruntime", "gone"}, "a", "", std::nullopt).ok());
}

// A container's log is read from the file of the pod passed in; the
// runtime's error on the container's status keeps its kind, and a
// container the runtime does not know is not found.
TEST_F(ManagerTest, ContainerLogsByThePodsUIDAndTheRuntimesError) {
  auto pod = MakePod("logs", "Always", {"a"});
  ASSERT_TRUE(Sync(pod).Error().ok());
  container::ContainerID id{"fakeruntime", RunningID(pod, "a")};
  std::filesystem::create_directories(dir_.path() + "/pods/logs-uid");
  // The directory is made from the UID in the pod passed in, and the file name from the container
  // and its restart count.
  std::ofstream(dir_.path() + "/pods/logs-uid/a_0.log") << "2026-01-01T00:00:00Z stdout hello\n";
  // Collects what it is given and reports the full length as written, so the reader has no cause
  // to retry.
  struct Out : machinery::util::framer::Writer {
    machinery::util::framer::IoResult Write(std::string_view d) override {
      data.append(d);
      return {d.size(), base::OkStatus()};
    }
    std::string data;
  } out, err;
  ASSERT_TRUE(Manager().GetContainerLogs(pod, id, {}, out, err).ok());
  // The time and the stream name are taken off before the text reaches the writer.
  EXPECT_EQ(out.data, "hello\n");

  auto gone = Manager().GetContainerLogs(pod, {"fakeruntime", "gone"}, {}, out, err);
  // The kind of the error survives the added prefix, so callers can tell a missing container from
  // a runtime that is down.
  EXPECT_EQ(gone.code(), base::Code::kNotFound);
  EXPECT_TRUE(gone.message().starts_with("failed to get container status \"fakeruntime://gone\": ")) << gone.message();

  runtime_.InjectError("ContainerStatus", base::Unavailable("runtime down"));
  auto down = Manager().GetContainerLogs(pod, id, {}, out, err);
  EXPECT_EQ(down.code(), base::Code::kUnavailable) << "not a missing container";
  EXPECT_EQ(down.message(), "failed to get container status \"fakeruntime://" + id.ID + "\": runtime down");
  // Preparing the logs without reading them must report the same kind of error.
  auto prepared = Manager().PrepareContainerLogs(pod, id, {});
  EXPECT_EQ(prepared.status().code(), base::Code::kUnavailable);
  runtime_.InjectError("ContainerStatus", base::OkStatus());
}

// A deleted pod's kill comes as its grace period, counted from the
// deletion, ends: an agent that came to it late stops it with what is left
// (never less than the minimum), the part of a second waited first.
TEST_F(ManagerTest, ADeletedPodIsKilledAsItsGracePeriodEnds) {
  auto pod = MakePod("deleted", "Always", {"a"});
  pod.Spec.TerminationGracePeriodSeconds = 30;
  ASSERT_TRUE(Sync(pod).Error().ok());
  container::ContainerID id{"fakeruntime", RunningID(pod, "a")};
  // Set after the start, so the container has 30 recorded while the pod given to the kill says 4;
  // the stops below show that 4 is used.
  pod.ObjectMeta.DeletionGracePeriodSeconds = 4;
  // The stop takes whole seconds, so the fraction left is waited first. 1.4 s late leaves 2.6 s:
  // wait 600 ms, stop with 2. 2.7 s late leaves 1.3 s, which is under the minimum: no wait, stop
  // with 2. A deletion 20 s ahead would leave 24 s and is cut to the 4 given.
  struct Case {
    const char* what;
    base::clock::Duration late;  // since the deletion
    const char* stop;
    base::clock::Duration waited;
  } cases[] = {
      {"on time", 0s, ":4", 0s},
      {"1.4 s late", 1400ms, ":2", 600ms},
      {"0.25 s late", 250ms, ":3", 750ms},
      {"late past the minimum", 2700ms, ":2", 0s},
      {"after the grace period", 9s, ":2", 0s},
      {"a deletion time ahead of this clock", -20s, ":4", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const base::clock::Time start = clock_.Now();
    // The deletion timestamp is the moment the grace period ends: the deletion time, start minus
    // late, plus the 4 seconds. For 1.4 s late that is 2.6 s after start.
    const auto deadline = std::chrono::duration_cast<std::chrono::nanoseconds>(
        (start - c.late + 4s).time_since_epoch());
    pod.ObjectMeta.DeletionTimestamp = machinery::apis::meta::v1::Time::Unix(
        deadline.count() / 1'000'000'000, deadline.count() % 1'000'000'000);
    // Taken before the kill begins, so that its own wait shows as a change in the number.
    const size_t waiters = clock_.Waiters();
    // Runs on another thread, because a kill that waits on the fake clock returns only after this
    // thread has moved it.
    auto kill = std::async(std::launch::async,
                           [&] { return Manager().KillContainer(&pod, id, "a", "", std::nullopt); });
    if (c.waited > 0s) {
      // Moved once the kill waits on the clock (or has ended without).
      while (clock_.Waiters() == waiters && kill.wait_for(1ms) != std::future_status::ready) {
      }
      clock_.Step(c.waited);
    }
    // A limit in real time, so a kill that hangs shows up as a failure here.
    ASSERT_EQ(kill.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(kill.get().ok());
    EXPECT_TRUE(runtime_.StoppedContainers().back().ends_with(c.stop)) << runtime_.StoppedContainers().back();
    EXPECT_EQ(clock_.Now() - start, c.waited);
  }
  // An override is kept as it is.
  ASSERT_TRUE(Manager().KillContainer(&pod, id, "a", "", 0).ok());
  EXPECT_TRUE(runtime_.StoppedContainers().back().ends_with(":0"));
}

// The hook is held until the test lets it go, so the kill can finish only by giving up on it.
TEST_F(ManagerTest, PreStopHookThatOutlivesTheGracePeriod) {
  auto pod = MakePod("prestop", "Always", {"a"});
  // Shorter than the 2-second minimum, which keeps the wait for the hook short and makes the
  // minimum show in the stop.
  pod.Spec.TerminationGracePeriodSeconds = 1;
  pod.Spec.Containers[0].Lifecycle.emplace();
  pod.Spec.Containers[0].Lifecycle->PreStop.emplace();
  pod.Spec.Containers[0].Lifecycle->PreStop->Exec.emplace();
  ASSERT_TRUE(Sync(pod).Error().ok());
  container::ContainerID id{"fakeruntime", RunningID(pod, "a")};
  hooks_->block = true;
  hooks_->fail = true;
  // Returns successfully while the hook is still blocked: an unfinished hook does not fail the
  // kill.
  ASSERT_TRUE(Manager().KillContainer(&pod, id, "a", "", std::nullopt).ok());
  EXPECT_TRUE(runtime_.StoppedContainers().back().ends_with(":2")) << "the wait ended; the stop gets the minimum";
  // The hook's thread outlives the kill, so it is released and waited for before the test ends.
  hooks_->Release();
  ASSERT_TRUE(hooks_->WaitFinished(1)) << "the hook did not return";
  // The hook's failure event comes from its own thread once it returns.
  for (int i = 0; i < 3000 && recorder_.Reasons().back() != "FailedPreStopHook"; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(recorder_.Reasons().back(), "FailedPreStopHook");
}

// A throw inside a kill is reported as a crash and the kill goes on: a
// pre-stop hook that throws still lets its container be stopped, and a
// container kill that throws fails its own entry (so the pod's kill is not
// reported done) while the other container and the sandbox are still dealt
// with.
TEST_F(ManagerTest, AThrowInsideAKillIsReportedAndTheKillGoesOn) {
  ::unicorv::machinery::util::runtime::testing::PanicRecorder panics;
  struct Case {
    const char* name;
    bool hook_throws;
    // With 1, just one of the two container kills hits the throw, and which one depends on their
    // timing.
    int killing_throws;  // "Killing" events that throw
    std::vector<std::string> actions;
    size_t failed;  // "KillContainer" entries with KillContainerError
    std::vector<std::string> panics;
  };
  const std::vector<Case> cases = {
      {"hook", true, 0, {"KillContainer", "KillContainer", "KillPodSandbox"}, 0, {"hook of a broke", "hook of b broke"}},
      // The containers' entries come in the order their kills end.
      {"kill", false, 1, {"KillContainer", "KillContainer!KillContainerError", "KillPodSandbox"}, 1,
       {"recording Killing broke"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto pod = MakePod(std::string("throw-") + tc.name, "Always", {"a", "b"});
    // Both containers get a pre-stop hook, so the first case throws twice, once in each kill.
    for (auto& c : pod.Spec.Containers) {
      c.Lifecycle.emplace();
      c.Lifecycle->PreStop.emplace();
      c.Lifecycle->PreStop->Exec.emplace();
    }
    ASSERT_TRUE(Sync(pod).Error().ok());
    auto running = container::ConvertPodStatusToRunningPod("fakeruntime", StatusOf(pod));
    // The runtime and the panic recorder carry over from case to case, so the counts so far are
    // noted and only the increase is checked.
    const size_t stopped = runtime_.StoppedContainers().size();
    const size_t reported = panics.Texts().size();
    // Switched on after the sync, so that the start of the pod is not disturbed.
    hooks_->throws = tc.hook_throws;
    {
      std::lock_guard<std::mutex> l(recorder_.mu);
      recorder_.throw_on = "Killing";
      recorder_.throws_left = tc.killing_throws;
    }
    auto r = Manager().KillPodWithSyncResult(&pod, running, std::nullopt);
    hooks_->throws = false;
    auto actions = Actions(r);
    // The order in which the two kills end is not fixed. Sorted, a plain KillContainer comes
    // before the failed one, as the table has them.
    std::sort(actions.begin(), actions.end());
    EXPECT_EQ(actions, tc.actions);
    size_t failed = 0;
    for (const auto& e : r.SyncResults) {
      if (e->Action != container::kKillContainer || e->Error.ok()) continue;
      // The error kind is the usual one for a failed kill, and the text of the throw is found in
      // the message.
      EXPECT_TRUE(base::Is(e->Error, container::kErrKillContainer));
      EXPECT_NE(e->Message.find("recording Killing broke"), std::string::npos) << e->Message;
      ++failed;
    }
    EXPECT_EQ(failed, tc.failed);
    // One failed entry is enough to make the whole kill an error.
    EXPECT_EQ(r.Error().ok(), tc.failed == 0);
    // The container whose kill threw is stopped as well, hence two more stops in both cases.
    EXPECT_EQ(runtime_.StoppedContainers().size(), stopped + 2) << "both containers are stopped";
    for (const auto& s : StatusOf(pod).SandboxStatuses) EXPECT_EQ(s->state(), rt::SANDBOX_NOTREADY) << s->id();
    auto texts = panics.Texts();
    // Leaves out the reports of earlier cases.
    std::vector<std::string> got(texts.begin() + static_cast<std::ptrdiff_t>(reported), texts.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, tc.panics);
  }
}

TEST_F(ManagerTest, SandboxConfiguration) {
  auto pod = MakePod("sb", "Always", {"a"});
  // The pod brings a label under a key the manager sets itself; the check on "sb" below shows that
  // the manager's value wins.
  pod.ObjectMeta.Labels["io.corvane.pod.name"] = "x";
  // Host port 8080 to container port 80, with a protocol that comes out as TCP in the mapping.
  pod.Spec.Containers[0].Ports = {{"", 8080, 80, "SCTP", ""}};
  pod.Spec.SecurityContext.emplace();
  pod.Spec.SecurityContext->FSGroup = 2000;
  pod.Spec.SecurityContext->SupplementalGroups = {3000, 3001};
  helper_.extra_groups = {4000};
  auto cfg = Manager().Sandboxes().GeneratePodSandboxConfig(pod, 2);
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  EXPECT_EQ(cfg->labels().at("io.corvane.pod.name"), "sb");
  EXPECT_EQ(cfg->metadata().attempt(), 2u);
  EXPECT_EQ(cfg->hostname(), "sb");
  EXPECT_EQ(cfg->dns_config().options(0), "ndots:5");
  ASSERT_EQ(cfg->port_mappings_size(), 1);
  EXPECT_EQ(cfg->port_mappings(0).protocol(), rt::TCP);
  const auto& groups = cfg->linux().security_context().supplemental_groups();
  // The order is fixed: the FSGroup 2000 first, then the helper's 4000, then the pod's own
  // supplemental groups.
  EXPECT_EQ(std::vector<int64_t>(groups.begin(), groups.end()), (std::vector<int64_t>{2000, 4000, 3000, 3001}));
  pod.Spec.HostNetwork = true;
  pod.Spec.HostPID = true;
  pod.Spec.HostIPC = true;
  // The ports are cleared by hand, so the empty mapping below follows from the pod and not from
  // host networking.
  pod.Spec.Containers[0].Ports.clear();
  auto host = Manager().Sandboxes().GeneratePodSandboxConfig(pod, 0);
  // A host-network pod gets no hostname of its own.
  EXPECT_EQ(host->hostname(), "");
  EXPECT_EQ(host->port_mappings_size(), 0);
  // The host's namespaces, as the pod asks for them.
  const auto& ns = host->linux().security_context().namespace_options();
  EXPECT_TRUE(ns.host_network());
  EXPECT_TRUE(ns.host_pid());
  EXPECT_TRUE(ns.host_ipc());
  // Without a pod security context none of the context's fields is set.
  pod.Spec.SecurityContext.reset();
  auto bare = Manager().Sandboxes().GeneratePodSandboxConfig(pod, 0);
  ASSERT_TRUE(bare.ok()) << bare.status().message();
  const auto& sc = bare->linux().security_context();
  // The pod still asks for the host's namespaces at this point, but they are carried inside the
  // security context, which is gone.
  EXPECT_FALSE(sc.has_namespace_options());
  EXPECT_FALSE(sc.has_run_as_user());
  EXPECT_EQ(sc.supplemental_groups_size(), 0);
  EXPECT_FALSE(sc.has_selinux_options());
}

// A pod whose DNS policy is not the cluster's gets the servers and search
// domains but no options.
TEST_F(ManagerTest, SandboxDNSOptionsOnlyUnderTheClusterPolicy) {
  // Makes the helper answer that the pod does not follow the cluster's DNS policy.
  helper_.cluster_first = false;
  auto cfg = Manager().Sandboxes().GeneratePodSandboxConfig(MakePod("dns", "Always", {"a"}), 0);
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  ASSERT_TRUE(cfg->has_dns_config());
  EXPECT_EQ(cfg->dns_config().servers_size(), 1);
  // Under the cluster policy the same place holds "ndots:5", as the test above shows.
  EXPECT_EQ(cfg->dns_config().options_size(), 0);
}

// Creation stops at the first failing step with the message the pod sync
// records; a sandbox whose log directory cannot be made is never run.
TEST_F(ManagerTest, SandboxCreationFailuresSayWhichStepFailed) {
  auto pod = MakePod("sb", "Always", {"a"});
  auto& sandboxes = Manager().Sandboxes();
  std::string id;
  {
    // A file where the pod's log directory goes.
    std::ofstream(sandboxes.LogDirectory(pod.ObjectMeta.UID)) << "x";
    runtime_.ClearCalls();
    auto out = sandboxes.Create(pod, 0, &id);
    EXPECT_FALSE(out.Error.ok());
    // Only the beginning is compared, as the rest is the system's own error text.
    EXPECT_TRUE(out.Message.starts_with("Create pod log directory for pod \"sb_default(sb-uid)\" failed: "))
        << out.Message;
    auto calls = runtime_.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "RunPodSandbox"), 0) << "the sandbox is not run";
    EXPECT_EQ(id, "");
    // Left in place, it would make the creations below fail at the same step.
    std::filesystem::remove(sandboxes.LogDirectory(pod.ObjectMeta.UID));
  }
  runtime_.InjectError("RunPodSandbox", base::Unavailable("runtime down"));
  auto out = sandboxes.Create(pod, 0, &id);
  // Message names the step and the pod for the sync's entry, while Error keeps the runtime's own
  // words.
  EXPECT_EQ(out.Message, "CreatePodSandbox for pod \"sb_default(sb-uid)\" failed: runtime down");
  EXPECT_EQ(out.Error.message(), "runtime down");
  runtime_.InjectError("RunPodSandbox", base::OkStatus());
  out = sandboxes.Create(pod, 0, &id);
  // The same pod and attempt succeed once the runtime does, so the failed tries left nothing in
  // the way.
  EXPECT_TRUE(out.Error.ok()) << out.Message;
  EXPECT_EQ(out.Message, "");
  EXPECT_NE(id, "");
}

// A pod's sandboxes by its UID, newest first; port forwarding goes into
// the newest, and a pod without one is refused.
TEST_F(ManagerTest, SandboxLookupByPodUIDAndPortForward) {
  auto pod = MakePod("pf", "Always", {"a"});
  auto& sandboxes = Manager().Sandboxes();
  std::string first, second;
  // Made directly through the sandbox stage, so the pod has two sandboxes and no containers.
  ASSERT_TRUE(sandboxes.Create(pod, 0, &first).Error.ok());
  ASSERT_TRUE(sandboxes.Create(pod, 1, &second).Error.ok());
  auto ids = sandboxes.IDsByPodUID(pod.ObjectMeta.UID, std::nullopt);
  ASSERT_TRUE(ids.ok()) << ids.status().message();
  // The second one comes first although it was made last, which is the order PodSandboxChanged
  // relies on when it reads the front of the list.
  EXPECT_EQ(*ids, (std::vector<std::string>{second, first}));
  auto none = sandboxes.IDsByPodUID("other-uid", std::nullopt);
  ASSERT_TRUE(none.ok());
  // An unknown UID is an empty list and not an error; turning it into a refusal is left to the
  // port forward.
  EXPECT_TRUE(none->empty());

  auto url = sandboxes.GetPortForward("pf", "default", pod.ObjectMeta.UID, {80});
  ASSERT_TRUE(url.ok()) << url.status().message();
  // The URL ends in the ID of the sandbox it leads to, here the newest.
  EXPECT_TRUE(url->ends_with("/" + second)) << *url;
  auto missing = sandboxes.GetPortForward("gone", "default", "gone-uid", {80});
  EXPECT_EQ(missing.status().message(), "failed to find sandboxID for pod gone_default(gone-uid)");

  base::testing::LogCapture log;
  runtime_.InjectError("ListPodSandbox", base::Unavailable("runtime down"));
  auto failed = sandboxes.GetPortForward("pf", "default", pod.ObjectMeta.UID, {80});
  // The runtime's error is added here, while the message above for a pod without a sandbox ends
  // after the pod.
  EXPECT_EQ(failed.status().message(), "failed to find sandboxID for pod pf_default(pf-uid): runtime down");
  EXPECT_TRUE(log.Has("ListPodSandbox with pod UID \"pf-uid\" failed: runtime down"));
  runtime_.InjectError("ListPodSandbox", base::OkStatus());
}

// The pod IP of a sandbox status: an unusable address is no error, the pod
// simply has none.
TEST(DeterminePodSandboxIP, UnusableAddressesGiveNoIP) {
  struct Case {
    const char* name;
    bool network;
    std::string ip, want;
    // A null here also asks for the absence of a warning, which the loop checks.
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {"no network part", false, "", "", "Pod Sandbox status doesn't have network information, cannot report IP"},
      {"empty address (host network)", true, "", "", nullptr},
      {"three parts", true, "10.0.0", "", "Pod Sandbox reported an unparseable IP 10.0.0"},
      {"IPv4", true, "10.0.0.7", "10.0.0.7", nullptr},
      {"IPv6", true, "fd00::7", "fd00::7", nullptr},
  };
  for (const auto& c : cases) {
    rt::PodSandboxStatus s;
    // Setting even an empty address creates the network part, and that separates the first two
    // rows: no network part gives a warning, an empty address gives none.
    if (c.network) s.mutable_network()->set_ip(c.ip);
    // Made anew for each case, so a warning from an earlier row cannot satisfy a later one.
    base::testing::LogCapture log;
    EXPECT_EQ(DeterminePodSandboxIP("default", "p", s), c.want) << c.name;
    if (c.warning) {
      EXPECT_TRUE(log.Has(c.warning)) << c.name;
    } else {
      // Other log lines are allowed; only those about the pod sandbox would be a warning here.
      for (const auto& l : log.Lines()) EXPECT_EQ(l.find("Pod Sandbox"), std::string::npos) << c.name << ": " << l;
    }
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::corvruntime::testing
