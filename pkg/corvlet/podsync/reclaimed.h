// Whether a terminated pod has left nothing behind on the node, so that its
// object may be deleted from the API server (or an evicted pod counts as
// cleaned up).
#pragma once

#include <functional>
#include <string>

#include "pkg/api/v1/types.h"

namespace unicorv::pkg::corvlet::podsync {

namespace v1 = ::unicorv::pkg::api::v1;

// What is left of the pod on the node, each asked only when the earlier
// ones found nothing; an unset question finds nothing.
struct PodLeftovers {
  // The runtime still runs a container or holds a ready sandbox of it.
  std::function<bool()> runtime_running;
  // The volume manager still has volumes mounted for it.
  std::function<bool()> volumes_mounted;
  // Its pod cgroup still exists (asked only when pods have cgroups).
  std::function<bool()> cgroup_exists;
};

struct ReclaimPolicy {
  bool keep_terminated_pod_volumes = false;
  bool cgroups_per_qos = false;
};

// True when no container of `status` runs, the runtime runs none, no volume
// is mounted (unless volumes are kept) and the pod cgroup is gone; the first
// leftover found is logged and decides.
bool PodResourcesAreReclaimed(const v1::Pod& pod, const v1::PodStatus& status, const PodLeftovers& left,
                              ReclaimPolicy policy);

}  // namespace unicorv::pkg::corvlet::podsync
