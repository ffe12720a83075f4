// The node agent's metrics ("corvlet_..."): latency summaries of pod
// workers, pod start, the cgroup manager, the engine, runtime and lifecycle
// event generator calls and eviction, their operation counters, the
// containers per pod, and a collector of the running pods and containers
// read when the metrics are gathered. The code that observes them (podsync,
// cm, libdocker, corvruntime, pleg, eviction) takes the objects from here.
//
// Thread safety: every metric and Register may be used from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/metrics/metrics.h"
#include "machinery/apis/meta/v1/time.h"
#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::metrics {

namespace mx = ::unicorv::base::metrics;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

struct Metrics {
  std::shared_ptr<mx::SummaryVec> PodWorkerLatency;        // operation_type
  std::shared_ptr<mx::Summary> PodStartLatency;
  std::shared_ptr<mx::SummaryVec> CgroupManagerLatency;    // operation_type
  std::shared_ptr<mx::Summary> PodWorkerStartLatency;
  std::shared_ptr<mx::Summary> ContainersPerPodCount;
  std::shared_ptr<mx::SummaryVec> EvictionStatsAge;        // eviction_signal
  std::shared_ptr<mx::SummaryVec> DockerOperationsLatency;  // operation_type
  std::shared_ptr<mx::CounterVec> DockerOperations, DockerOperationsErrors, DockerOperationsTimeout;
  std::shared_ptr<mx::Summary> PLEGRelistLatency, PLEGRelistInterval;
  std::shared_ptr<mx::CounterVec> RuntimeOperations, RuntimeOperationsErrors;  // operation_type
  std::shared_ptr<mx::SummaryVec> RuntimeOperationsLatency;                     // operation_type
};

// The metric objects; they exist from the first call on, registered or not.
const Metrics& Get();

// The runtime's pods as the running-pods collector reads them.
using RuntimePods = std::function<base::Result<std::vector<container::PodPtr>>()>;

// Registers the metrics and the running-pods collector in the process-wide
// registry once; every call (an agent restarted in the same process) points
// the collector at its own pods, and a null source leaves the two values out.
// `owner` names whose pods they are, for Unregister.
void Register(RuntimePods pods, const void* owner = nullptr);

// Leaves the two values out from now on, if the collector still reads the
// pods `owner` registered: an agent that ends after a newer one started
// keeps the newer one's counts in place.
void Unregister(const void* owner);

// Microseconds from `start` to `now`, whole ones.
double SinceInMicroseconds(std::chrono::steady_clock::time_point start,
                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// The same from a wall-clock time (a time stamp a source wrote).
double SinceInMicroseconds(const metav1::Time& start, const metav1::Time& now = metav1::Now());

}  // namespace unicorv::pkg::corvlet::metrics
