/*
 * Checks how a pod's API status is derived from runtime data: first the phase alone, from
 * hand-built API statuses, then the container statuses, the cached start errors and the whole
 * generated status, from hand-built runtime records. The small builders at the top make these
 * inputs. The tests share no state, as each fills its own pod and cache. Within a test the order
 * of calls matters, because the reason cache and the pod record carry results from one call into
 * the next.
 */
#include "pkg/corvlet/podstatus/phase.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::corvlet::podstatus {
namespace {

using container::Time;
using std::chrono::seconds;

v1::ContainerStatus Running(std::string n) { return {.Name = n, .State = {.Running = v1::ContainerStateRunning{}}}; }
v1::ContainerStatus Exited(std::string n, int code) {
  return {.Name = n, .State = {.Terminated = v1::ContainerStateTerminated{.ExitCode = code}}};
}
v1::ContainerStatus Waiting(std::string n) { return {.Name = n, .State = {.Waiting = v1::ContainerStateWaiting{}}}; }
// A container between two runs: the state itself is waiting, and the exit code is found only in
// the last termination. GetPhase has to look there to tell it from a container that never started.
v1::ContainerStatus Crashed(std::string n, int code) {
  auto s = Waiting(n);
  s.LastTerminationState.Terminated = v1::ContainerStateTerminated{.ExitCode = code};
  return s;
}

// Both lists keep the order of the names given, which the init container test relies on.
v1::PodSpec Spec(std::vector<std::string> names, std::string policy, std::vector<std::string> init = {}) {
  v1::PodSpec s;
  for (auto& n : names) s.Containers.push_back({.Name = n, .Image = "img-" + n});
  for (auto& n : init) s.InitContainers.push_back({.Name = n, .Image = "img-" + n});
  s.RestartPolicy = policy;
  return s;
}

// The same exits give different phases by policy: two exits with 0 are "Succeeded" under
// OnFailure, while one under Always stays "Running", as the container is due to start again. A
// container without any status holds the pod at "Pending" even when another one runs. A crash with
// code 0 under Never is still "Failed", since its current state is waiting and not a successful
// termination.
TEST(CorvletPodPhase, Table) {
  using L = std::vector<v1::ContainerStatus>;
  struct Case {
    const char* what;
    v1::PodSpec spec;
    L statuses;
    std::string want;
  } cases[] = {
      {"no containers", Spec({}, "Always"), {}, "Pending"},
      {"init failed, Never", Spec({"a"}, "Never", {"i"}), {Exited("i", 1), Running("a")}, "Failed"},
      {"init failed, OnFailure", Spec({"a"}, "OnFailure", {"i"}), {Exited("i", 1), Waiting("a")}, "Pending"},
      {"init failed, Always", Spec({"a"}, "Always", {"i"}), {Crashed("i", 1), Waiting("a")}, "Pending"},
      {"all succeeded, OnFailure", Spec({"a", "b"}, "OnFailure"), {Exited("a", 0), Exited("b", 0)}, "Succeeded"},
      {"all succeeded, Never", Spec({"a"}, "Never"), {Exited("a", 0)}, "Succeeded"},
      {"all succeeded, Always", Spec({"a"}, "Always"), {Exited("a", 0)}, "Running"},
      {"one failed, Never", Spec({"a", "b"}, "Never"), {Exited("a", 0), Exited("b", 2)}, "Failed"},
      {"one failed, OnFailure", Spec({"a", "b"}, "OnFailure"), {Exited("a", 0), Exited("b", 2)}, "Running"},
      {"crashed, Always", Spec({"a"}, "Always"), {Crashed("a", 0)}, "Running"},
      {"crashed, OnFailure", Spec({"a"}, "OnFailure"), {Crashed("a", 0)}, "Running"},
      {"crashed with 0, Never", Spec({"a"}, "Never"), {Crashed("a", 0)}, "Failed"},
      {"running and missing", Spec({"a", "b"}, "Always"), {Running("a")}, "Pending"},
      {"running and stopped", Spec({"a", "b"}, "Never"), {Running("a"), Exited("b", 1)}, "Running"},
      {"init running", Spec({"a"}, "Always", {"i"}), {Running("i")}, "Pending"},
      {"init done", Spec({"a"}, "Always", {"i"}), {Exited("i", 0), Running("a")}, "Running"},
  };
  // A failed row does not stop the loop, so the row's text is what tells the failures apart.
  for (const auto& c : cases) EXPECT_EQ(GetPhase(c.spec, c.statuses), c.want) << c.what;
}

container::ContainerStatusPtr RT(std::string name, std::string state, int created, int exit_code = 0) {
  auto s = std::make_shared<container::ContainerStatus>();
  s->ID = {"docker", name + std::to_string(created)};
  s->Name = name;
  s->State = state;
  s->CreatedAt = Time(seconds(created));
  s->StartedAt = Time(seconds(created + 1));
  s->ExitCode = exit_code;
  s->RestartCount = created;
  return s;
}

// An OK status leaves the step as it was made, not failed, which the cache takes as a successful
// start.
container::PodSyncResult StartResult(std::string name, base::Status err, std::string message) {
  container::PodSyncResult r;
  auto step = container::NewSyncResult(container::kStartContainer, name);
  if (!err.ok()) step->Fail(err, message);
  r.AddSyncResult(step);
  return r;
}

TEST(CorvletPodStatus, ContainerStatuses) {
  v1::Pod pod;
  pod.ObjectMeta.UID = "u1";
  pod.Spec = Spec({"web", "db", "sidecar"}, "Always");
  // The runtime knows no sidecar instance below, so the count 7 and the exit code 3 can only come
  // from this earlier status.
  pod.Status.ContainerStatuses = {{.Name = "sidecar",
                                   .LastTerminationState = {.Terminated = v1::ContainerStateTerminated{.ExitCode = 3}},
                                   .RestartCount = 7}};
  container::PodStatus rt;
  rt.IP = "10.1.0.5";
  // Three instances of web: newest is State, second LastTerminationState.
  rt.ContainerStatuses = {RT("web", "exited", 10, 1), RT("web", "running", 30), RT("web", "exited", 20, 2),
                          RT("db", "created", 5, 0), RT("other", "running", 1)};
  ReasonCache reasons;
  auto s = ConvertStatusToAPIStatus(pod, rt, reasons);
  EXPECT_EQ(s.PodIP, "10.1.0.5");
  // Five runtime records become three statuses: the three of web fold into one, "other" is not in
  // the spec and is left out, and sidecar is added from the spec without a record.
  ASSERT_EQ(s.ContainerStatuses.size(), 3u);
  EXPECT_EQ(s.ContainerStatuses[0].Name, "db");  // by name
  ASSERT_TRUE(s.ContainerStatuses[0].State.Terminated) << "created shows as terminated";
  EXPECT_EQ(s.ContainerStatuses[0].State.Terminated->ContainerID, "docker://db5");
  EXPECT_EQ(s.ContainerStatuses[1].Name, "sidecar");
  EXPECT_EQ(s.ContainerStatuses[1].RestartCount, 7) << "kept without an instance";
  EXPECT_EQ(s.ContainerStatuses[1].State.Waiting->Reason, "ContainerCreating");
  EXPECT_EQ(s.ContainerStatuses[1].LastTerminationState.Terminated->ExitCode, 3);
  const auto& web = s.ContainerStatuses[2];
  ASSERT_TRUE(web.State.Running);
  EXPECT_EQ(web.RestartCount, 30);
  // By creation time the order is 30, 20, 10, so the last termination is the instance of 20 with
  // code 2, not the one of 10 with code 1, although that one comes first in the input.
  EXPECT_EQ(web.LastTerminationState.Terminated->ExitCode, 2);
  EXPECT_EQ(web.ContainerID, "docker://web30");

  // A back-off on a container whose newest instance exited.
  rt.ContainerStatuses = {RT("web", "exited", 40, 1)};
  reasons.Update("u1", StartResult("web", container::ErrCrashLoopBackOff(), "Back-off 10s restarting failed"));
  // The assignment replaces the list `web` refers into, so `web` must not be read from here on.
  s = ConvertStatusToAPIStatus(pod, rt, reasons);
  // Still index 2: db and sidecar have no instance now but keep their places, as every container
  // of the spec gets a status.
  const auto& w = s.ContainerStatuses[2];
  ASSERT_TRUE(w.State.Waiting);
  EXPECT_EQ(w.State.Waiting->Reason, "CrashLoopBackOff");
  EXPECT_EQ(w.State.Waiting->Message, "Back-off 10s restarting failed");
  // The back-off takes the place of the exited state, and the exit moves to the last termination
  // so that its code is not lost.
  EXPECT_EQ(w.LastTerminationState.Terminated->ExitCode, 1);
  // A later successful start removes the reason.
  reasons.Update("u1", StartResult("web", base::OkStatus(), ""));
  s = ConvertStatusToAPIStatus(pod, rt, reasons);
  EXPECT_TRUE(s.ContainerStatuses[2].State.Terminated);
}

TEST(CorvletPodStatus, InitContainersAndReasons) {
  v1::Pod pod;
  pod.ObjectMeta.UID = "u2";
  // The init names are neither in alphabetical order nor in the order the instances were created,
  // so only the spec's order can give the result expected below.
  pod.Spec = Spec({"app"}, "Always", {"second", "first"});
  container::PodStatus rt;
  rt.ContainerStatuses = {RT("first", "exited", 1, 0), RT("second", "exited", 2, 1)};
  ReasonCache reasons;
  // Both init containers get a cached error, but "first" exited with 0 and must ignore it;
  // "second" exited with 1 and shows it.
  reasons.Update("u2", StartResult("first", container::ErrRunContainer(), "x"));
  reasons.Update("u2", StartResult("second", container::ErrRunContainer(), "boom"));
  auto s = ConvertStatusToAPIStatus(pod, rt, reasons);
  ASSERT_EQ(s.InitContainerStatuses.size(), 2u);
  EXPECT_EQ(s.InitContainerStatuses[0].Name, "second") << "spec order";
  EXPECT_EQ(s.InitContainerStatuses[0].State.Waiting->Reason, "RunContainerError");
  EXPECT_TRUE(s.InitContainerStatuses[1].State.Terminated) << "a completed init container keeps its status";
  // No instance of app exists yet. With init containers in the pod the reason is
  // "PodInitializing", where the pod without any got "ContainerCreating" for its sidecar.
  EXPECT_EQ(s.ContainerStatuses[0].State.Waiting->Reason, "PodInitializing");
}

TEST(CorvletPodStatus, ReasonCacheDropsLeastRecentlyUsed) {
  ReasonCache reasons;
  // This stores 1001 reasons, c0 to c1000, one over the limit, so exactly the oldest has to go.
  for (int i = 0; i <= 1000; ++i)
    reasons.Update("u", StartResult("c" + std::to_string(i), container::ErrRunContainer(), ""));
  EXPECT_FALSE(reasons.Get("u", "c0"));
  EXPECT_TRUE(reasons.Get("u", "c1"));
  EXPECT_TRUE(reasons.Get("u", "c1000"));
}

TEST(CorvletPodStatus, Generate) {
  v1::Pod pod;
  pod.ObjectMeta.UID = "u3";
  pod.Spec = Spec({"a"}, "Always");
  // The runtime status below has no IP, so the pod's address can only be the host's.
  pod.Spec.HostNetwork = true;
  container::PodStatus rt;
  rt.ContainerStatuses = {RT("a", "running", 1)};
  ReasonCache reasons;
  v1::PodStatus record;
  // Indexes the first status without a check, so it relies on being called only after the
  // container statuses are filled in.
  StatusInputs in{.update_ready = [](const std::string&, v1::PodStatus& s) { s.ContainerStatuses[0].Ready = true; },
                  .host_ip = [] { return base::Result<std::string>("192.168.1.2"); },
                  .now = metav1::Time::Unix(100, 0)};
  auto s = GenerateAPIPodStatus(pod, record, rt, reasons, in);
  EXPECT_EQ(s.Phase, "Running");
  EXPECT_EQ(s.HostIP, "192.168.1.2");
  EXPECT_EQ(s.PodIP, "192.168.1.2");
  ASSERT_EQ(s.Conditions.size(), 2u);
  EXPECT_EQ(s.Conditions[1].Type, "Ready");
  EXPECT_EQ(s.Conditions[1].Status, "True");
  ASSERT_EQ(record.Conditions.size(), 1u);
  EXPECT_EQ(record.Conditions[0].Type, "PodScheduled");
  // The next generation copies the record's condition.
  s = GenerateAPIPodStatus(pod, record, rt, reasons, in);
  // The two conditions of the first call plus the "PodScheduled" it left in `record`: the same
  // inputs give a longer list the second time.
  EXPECT_EQ(s.Conditions.size(), 3u);

  // The container still runs, which alone would give "Running"; the handler's answer overrides
  // that and the container statuses are dropped.
  in.sync_handlers.push_back([](const v1::Pod&) {
    return EvictAnswer{true, "DeadlineExceeded", "Pod was active on the node longer than the specified deadline"};
  });
  s = GenerateAPIPodStatus(pod, record, rt, reasons, in);
  EXPECT_EQ(s.Phase, "Failed");
  EXPECT_EQ(s.Reason, "DeadlineExceeded");
  EXPECT_TRUE(s.ContainerStatuses.empty());
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::podstatus
