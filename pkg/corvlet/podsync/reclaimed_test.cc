/*
 * Runs PodResourcesAreReclaimed over a table of leftovers and policies, one expected answer per
 * row. Small builders make statuses with a single state set, and the callbacks return the row's
 * flags, so no runtime or volume manager is needed. A last call leaves the callbacks unset.
 */
#include "pkg/corvlet/podsync/reclaimed.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::corvlet::podsync {
namespace {

v1::ContainerStatus Waiting() {
  v1::ContainerStatus c;
  c.State.Waiting = v1::ContainerStateWaiting{};
  return c;
}
v1::ContainerStatus Terminated() {
  v1::ContainerStatus c;
  c.State.Terminated = v1::ContainerStateTerminated{};
  return c;
}
v1::ContainerStatus Running() {
  v1::ContainerStatus c;
  c.State.Running = v1::ContainerStateRunning{};
  return c;
}

TEST(PodReclaimed, EveryLeftoverHoldsThePodBackUnlessThePolicyIgnoresIt) {
  struct Case {
    const char* name;
    std::vector<v1::ContainerStatus> statuses;
    // What the callbacks answer; a flag may be true in a row whose policy keeps it from being
    // asked.
    bool runtime_running, volumes, cgroup;
    ReclaimPolicy policy;
    bool want;
  };
  // In the last row the kept volumes skip their check and the cgroup then gives false; code that
  // returned true as soon as volumes are kept would fail only there.
  const Case cases[] = {
      {"nothing left", {Terminated(), Waiting()}, false, false, false, {}, true},
      {"no container statuses at all", {}, false, false, false, {.cgroups_per_qos = true}, true},
      {"a status says running", {Terminated(), Running()}, false, false, false, {}, false},
      {"a status with no state yet", {v1::ContainerStatus{}}, false, false, false, {}, false},
      {"the runtime still runs it", {Terminated()}, true, false, false, {}, false},
      {"volumes still mounted", {Terminated()}, false, true, false, {}, false},
      {"volumes kept on purpose", {Terminated()}, false, true, false, {.keep_terminated_pod_volumes = true}, true},
      {"pod cgroup still there", {Terminated()}, false, false, true, {.cgroups_per_qos = true}, false},
      {"no pod cgroups on this node", {Terminated()}, false, false, true, {.cgroups_per_qos = false}, true},
      {"kept volumes do not excuse the cgroup",
       {Terminated()},
       false,
       true,
       true,
       {.keep_terminated_pod_volumes = true, .cgroups_per_qos = true},
       false},
  };
  v1::Pod pod;
  // The pod's identity goes into the log messages alone; no check reads it.
  pod.ObjectMeta.Name = "web";
  pod.ObjectMeta.Namespace = "default";
  pod.ObjectMeta.UID = "u1";
  for (const auto& c : cases) {
    v1::PodStatus status;
    status.ContainerStatuses = c.statuses;
    // The lambdas hold the row by reference, which is sound because they are gone before the loop
    // moves on.
    PodLeftovers left{.runtime_running = [&] { return c.runtime_running; },
                      .volumes_mounted = [&] { return c.volumes; },
                      .cgroup_exists = [&] { return c.cgroup; }};
    EXPECT_EQ(PodResourcesAreReclaimed(pod, status, left, c.policy), c.want) << c.name;
  }
  // A node without a volume manager or pod cgroups asks nothing of them.
  v1::PodStatus done;
  done.ContainerStatuses = {Terminated()};
  // With cgroups_per_qos set, the cgroup check is reached with an empty function, which must read
  // as nothing left.
  EXPECT_TRUE(PodResourcesAreReclaimed(pod, done, {}, {.cgroups_per_qos = true}));
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::podsync
