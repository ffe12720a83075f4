/*
 * Looks for what a terminated pod has left behind in a fixed order, container statuses and runtime
 * first, then volumes, then the cgroup, and returns at the first find. Nothing is remembered
 * between calls, so each call asks afresh.
 */
#include "pkg/corvlet/podsync/reclaimed.h"

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet::podsync {

using base::strings::Quote;

namespace {

// A container with neither a waiting nor a terminated state runs (or has
// not said yet); an empty list runs nothing.
bool NotRunning(const std::vector<v1::ContainerStatus>& statuses) {
  for (const auto& c : statuses) {
    if (!c.State.Terminated && !c.State.Waiting) return false;
  }
  return true;
}

// Calling an empty std::function throws, so it is tested first and counts as no leftover.
bool Asks(const std::function<bool()>& f) { return f && f(); }

}  // namespace

bool PodResourcesAreReclaimed(const v1::Pod& pod, const v1::PodStatus& status, const PodLeftovers& left,
                              ReclaimPolicy policy) {
  if (!NotRunning(status.ContainerStatuses) || Asks(left.runtime_running)) {
    UNICORV_V(3)("Pod {} is terminated, but some containers are still running", Quote(util::format::Pod(pod)));
    return false;
  }
  // With volumes kept the callback is not even called, and a mounted volume leads on to the cgroup
  // check, not straight to true.
  if (!policy.keep_terminated_pod_volumes && Asks(left.volumes_mounted)) {
    UNICORV_V(3)("Pod {} is terminated, but some volumes have not been cleaned up", Quote(util::format::Pod(pod)));
    return false;
  }
  if (policy.cgroups_per_qos && Asks(left.cgroup_exists)) {
    UNICORV_V(3)("Pod {} is terminated, but pod cgroup sandbox has not been cleaned up",
                 Quote(util::format::Pod(pod)));
    return false;
  }
  return true;
}

}  // namespace unicorv::pkg::corvlet::podsync
