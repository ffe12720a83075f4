/*
 * Builds the agent's metric objects, registers them once in the process-wide registry, and reports
 * running pod and container counts at gathering time. Get creates the objects on first use, and
 * Register hands them to the registry together with one shared collector. That collector holds no
 * counts, only a replaceable source function with an owner tag, and calls the source during each
 * gathering. Register replaces source and owner on every call, and Unregister clears them only for
 * the matching owner.
 */
#include "pkg/corvlet/metrics/metrics.h"

#include <mutex>

#include "base/log.h"
#include "base/mutex.h"

namespace unicorv::pkg::corvlet::metrics {
namespace {

mx::Opts Named(const char* name, const char* help) { return {.Subsystem = "corvlet", .Name = name, .Help = help}; }

// Computes both gauges from the current source whenever it is collected. The mutex guards the
// source and its owner, which change together.
class PodAndContainerCollector final : public mx::Collector {
 public:
  PodAndContainerCollector()
      : pods_(mx::NewDesc(Named("running_pod_count", "Number of pods currently running"), mx::Type::kGauge, {})),
        containers_(mx::NewDesc(Named("running_container_count", "Number of containers currently running"),
                                mx::Type::kGauge, {})) {}

  void Set(RuntimePods source, const void* owner) {
    base::MutexLock l(mu_);
    source_ = std::move(source);
    owner_ = owner;
  }

  // The comparison and the clearing share one lock, so a Set from a newer owner cannot slip in
  // between and be wiped. A null owner matches a source registered without one.
  void ClearIfOwnedBy(const void* owner) {
    base::MutexLock l(mu_);
    if (owner_ != owner) return;
    source_ = nullptr;
    owner_ = nullptr;
  }

  // Both descriptions are given whether or not a source is set, although Collect may then produce
  // no values for them.
  std::vector<mx::Desc> Describe() const override { return {pods_, containers_}; }

  void Collect(std::vector<mx::Family>& out) const override {
    // The source is copied under the lock and called after it is released, so a slow runtime does
    // not block Set or ClearIfOwnedBy, and a source that calls back into them does not deadlock.
    RuntimePods source;
    {
      base::MutexLock l(mu_);
      source = source_;
    }
    if (!source) return;
    auto pods = source();
    if (!pods.ok()) {
      base::LogWarning("Failed to get running container information while collecting metrics: {}",
                       pods.status().message());
      // Returning before either family is added keeps the two values together: a gathering shows
      // both or neither, never a made-up zero.
      return;
    }
    size_t containers = 0;
    // Pods with 2 and 1 containers give a pod count of 2 and a container count of 3. An empty but
    // successful list gives 0 for both, unlike a failed one.
    for (const auto& p : *pods) containers += p->Containers.size();
    out.push_back({pods_.fq_name, pods_.help, pods_.type, {mx::MakeSample(pods_, static_cast<double>(pods->size()))}});
    out.push_back({containers_.fq_name, containers_.help, containers_.type,
                   {mx::MakeSample(containers_, static_cast<double>(containers))}});
  }

 private:
  mx::Desc pods_, containers_;
  mutable base::Mutex mu_;
  RuntimePods source_ GUARDED_BY(mu_);
  const void* owner_ GUARDED_BY(mu_) = nullptr;
};

// One collector serves the whole process: the registry keeps the pointer from the first Register,
// and later calls change the source inside that same object.
std::shared_ptr<PodAndContainerCollector>& Collector() {
  static auto c = std::make_shared<PodAndContainerCollector>();
  return c;
}

}  // namespace

const Metrics& Get() {
  // Initialization of a local static runs once even when several threads make the first call, and
  // all callers share the same objects afterwards.
  static const Metrics m = [] {
    Metrics r;
    r.PodWorkerLatency = mx::NewSummaryVec(
        Named("pod_worker_latency_microseconds",
              "Latency in microseconds to sync a single pod. Broken down by operation type: create, update, or sync"),
        {"operation_type"});
    r.PodStartLatency = mx::NewSummary(
        Named("pod_start_latency_microseconds",
              "Latency in microseconds for a single pod to go from pending to running. Broken down by podname."));
    r.CgroupManagerLatency = mx::NewSummaryVec(
        Named("cgroup_manager_latency_microseconds",
              "Latency in microseconds for cgroup manager operations. Broken down by method."),
        {"operation_type"});
    r.PodWorkerStartLatency = mx::NewSummary(
        Named("pod_worker_start_latency_microseconds", "Latency in microseconds from seeing a pod to starting a worker."));
    r.ContainersPerPodCount = mx::NewSummary(Named("containers_per_pod_count", "The number of containers per pod."));
    r.EvictionStatsAge = mx::NewSummaryVec(
        Named("eviction_stats_age_microseconds",
              "Time between when stats are collected, and when pod is evicted based on those stats by eviction signal"),
        {"eviction_signal"});
    r.DockerOperationsLatency = mx::NewSummaryVec(
        Named("docker_operations_latency_microseconds",
              "Latency in microseconds of Docker operations. Broken down by operation type."),
        {"operation_type"});
    r.DockerOperations = mx::NewCounterVec(
        Named("docker_operations", "Cumulative number of Docker operations by operation type."), {"operation_type"});
    r.DockerOperationsErrors = mx::NewCounterVec(
        Named("docker_operations_errors", "Cumulative number of Docker operation errors by operation type."),
        {"operation_type"});
    r.DockerOperationsTimeout = mx::NewCounterVec(
        Named("docker_operations_timeout", "Cumulative number of Docker operation timeout by operation type."),
        {"operation_type"});
    r.PLEGRelistLatency = mx::NewSummary(
        Named("pleg_relist_latency_microseconds", "Latency in microseconds for relisting pods in PLEG."));
    r.PLEGRelistInterval = mx::NewSummary(
        Named("pleg_relist_interval_microseconds", "Interval in microseconds between relisting in PLEG."));
    r.RuntimeOperations = mx::NewCounterVec(
        Named("runtime_operations", "Cumulative number of runtime operations by operation type."), {"operation_type"});
    r.RuntimeOperationsLatency = mx::NewSummaryVec(
        Named("runtime_operations_latency_microseconds",
              "Latency in microseconds of runtime operations. Broken down by operation type."),
        {"operation_type"});
    r.RuntimeOperationsErrors = mx::NewCounterVec(
        Named("runtime_operations_errors", "Cumulative number of runtime operation errors by operation type."),
        {"operation_type"});
    return r;
  }();
  return m;
}

void Register(RuntimePods pods, const void* owner) {
  // Concurrent first callers wait here until the registration is finished. The lambda captures
  // nothing from the call, since pods and owner may differ each time.
  static std::once_flag once;
  std::call_once(once, [] {
    const Metrics& m = Get();
    // A name taken already is logged, never fatal: the process is shared.
    for (const std::shared_ptr<mx::Collector>& c : std::initializer_list<std::shared_ptr<mx::Collector>>{
             m.PodWorkerLatency, m.PodStartLatency, m.DockerOperationsLatency, m.CgroupManagerLatency,
             m.PodWorkerStartLatency, m.ContainersPerPodCount, m.DockerOperations, m.DockerOperationsErrors,
             m.DockerOperationsTimeout, Collector(), m.PLEGRelistLatency, m.PLEGRelistInterval, m.RuntimeOperations,
             m.RuntimeOperationsLatency, m.RuntimeOperationsErrors, m.EvictionStatsAge}) {
      // Each failure is handled on its own, so a refused name does not keep the metrics after it
      // from being registered.
      if (auto st = mx::DefaultRegistry().Register(c); !st.ok()) base::LogError("Registering a metric: {}", st.message());
    }
  });
  // Stays outside call_once, because a second agent must still replace the source. A gathering
  // that falls between the first registration and this line finds no source and leaves the two
  // values out.
  Collector()->Set(std::move(pods), owner);
}

void Unregister(const void* owner) { Collector()->ClearIfOwnedBy(owner); }

double SinceInMicroseconds(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  // The division is done on integers, so the fraction is dropped before the conversion: 1999 ns
  // gives 1.0, not 1.999.
  return static_cast<double>(ns / 1000);
}

double SinceInMicroseconds(const metav1::Time& start, const metav1::Time& now) {
  // The nanosecond difference may be negative and is made up for by the seconds: from 10 s
  // 900,000,000 ns to 11 s 100,000,000 ns is 1,000,000,000 - 800,000,000 = 200,000,000 ns, or
  // 200,000 microseconds.
  int64_t ns = (now.UnixSeconds() - start.UnixSeconds()) * 1000000000 + (now.Nanos() - start.Nanos());
  return static_cast<double>(ns / 1000);
}

}  // namespace unicorv::pkg::corvlet::metrics
