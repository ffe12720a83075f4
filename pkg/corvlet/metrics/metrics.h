// The node agent's own metrics ("corvlet_..."): latency summaries of pod
// workers, pod start, the cgroup manager and eviction, the containers per
// pod, and a collector of the running pods and containers read when the
// metrics are gathered. The runtime, engine and lifecycle event generator
// metrics live with their code (corvruntime, libdocker, pleg) under the
// same subsystem.
//
// Thread safety: every metric and Register may be used from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/metrics/metrics.h"
#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::metrics {

namespace mx = ::unicorv::base::metrics;

struct Metrics {
  std::shared_ptr<mx::SummaryVec> PodWorkerLatency;        // operation_type
  std::shared_ptr<mx::Summary> PodStartLatency;
  std::shared_ptr<mx::SummaryVec> CgroupManagerLatency;    // operation_type
  std::shared_ptr<mx::Summary> PodWorkerStartLatency;
  std::shared_ptr<mx::Summary> ContainersPerPodCount;
  std::shared_ptr<mx::SummaryVec> EvictionStatsAge;        // eviction_signal
};

// The metric objects; they exist from the first call on, registered or not.
const Metrics& Get();

// The runtime's pods as the running-pods collector reads them.
using RuntimePods = std::function<base::Result<std::vector<container::PodPtr>>()>;

// Registers the metrics and the running-pods collector in the process-wide
// registry once; every call (an agent restarted in the same process) points
// the collector at its own pods, and a null source leaves the two values out.
void Register(RuntimePods pods);

// Microseconds from `start` to `now`, whole ones.
double SinceInMicroseconds(std::chrono::steady_clock::time_point start,
                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace unicorv::pkg::corvlet::metrics
