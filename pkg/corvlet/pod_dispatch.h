// The pod runtime's hand-over of pod work: terminated pods get no worker (a
// deleted one has its status terminated so the API server can finish the
// deletion), the others an update with the completion callback that times
// failed syncs; and the status-only reconcile, which removes an evicted
// pod's dead containers without any worker. A pod that has finished (phase
// Succeeded or Failed), or that is being deleted with none of its
// containers running, is terminated and gets no more syncs.
#pragma once

#include <chrono>
#include <optional>

#include "pkg/api/v1/types.h"
#include "pkg/corvlet/container/cache.h"
#include "pkg/corvlet/pod/pod_manager.h"
#include "pkg/corvlet/pod_runtime_options.h"
#include "pkg/corvlet/podworkers/container_deletor.h"
#include "pkg/corvlet/podworkers/pod_workers.h"
#include "pkg/corvlet/prober/prober_manager.h"
#include "pkg/corvlet/types/types.h"

namespace unicorv::pkg::corvlet {

namespace v1 = ::unicorv::pkg::api::v1;

// `cached` is the status manager's copy of the pod's status; without one
// the pod's own status is read.
bool PodIsTerminated(const v1::Pod& pod, const std::optional<v1::PodStatus>& cached);

class PodDispatch {
 public:
  // Every one outlives the stage (the pod runtime holds them).
  struct Deps {
    const PodRuntimeDeps* runtime = nullptr;  // statuses, pods, the status terminator
    prober::Manager* probes = nullptr;
    podworkers::PodWorkers* workers = nullptr;
    container::Cache* cache = nullptr;
    podworkers::PodContainerDeletor* deletor = nullptr;
  };
  explicit PodDispatch(Deps d) : d_(d) {}

  // A pod (not a mirror pod) to converge now. `start`: when its update
  // began to be handled.
  void SyncPod(const pod::PodPtr& pod, types::SyncPodType type, std::chrono::steady_clock::time_point start);
  // A status-only change of the pod: an evicted pod's dead containers go.
  void ReconcilePod(const v1::Pod& pod);

 private:
  Deps d_;
};

}  // namespace unicorv::pkg::corvlet
