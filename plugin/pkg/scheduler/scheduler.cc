/*
 * Splits each scheduling pass across two threads. ScheduleOne takes a pod, runs the algorithm and
 * the cache assume on the caller's thread, in that order, then passes a closure to the pool, where
 * Bind writes to the API server and settles the cache. A pass that fails reports itself through
 * the Error callback, an event and a pod condition rather than through ScheduleOne's result, which
 * speaks of the pod source alone. Both sides share config_, which nothing changes after
 * construction.
 */
#include "plugin/pkg/scheduler/scheduler.h"

#include <fmt/format.h>

#include "base/log.h"
#include "plugin/pkg/scheduler/metrics/metrics.h"

namespace unicorv::plugin::pkg::scheduler {

namespace {

constexpr char kFailedScheduling[] = "FailedScheduling";
// Bindings at once: each is one request to the API server, answered in
// milliseconds unless it is held up, and then more threads would not help.
constexpr size_t kBindThreads = 16;

}  // namespace

// Modifiers run in order on the created Config before the Scheduler takes it, so a later one
// overrides an earlier one. When Create fails, none run and its status is returned.
base::Result<std::unique_ptr<Scheduler>> Scheduler::NewFromConfigurator(Configurator& c,
                                                                        const std::vector<ConfigModifier>& modifiers) {
  UNICORV_ASSIGN_OR_RETURN(auto config, c.Create());
  for (const auto& m : modifiers) m(&config);
  auto s = std::make_unique<Scheduler>(std::move(config));
  metrics::Register();
  return s;
}

Scheduler::Scheduler(Config config)
    : config_(std::move(config)),
      binder_({.name = "sched-bind", .max_threads = kBindThreads, .max_queue = size_t{1} << 20,
               .idle_exit = std::chrono::seconds(2)}) {
  if (!config_.Clock) config_.Clock = std::make_shared<base::clock::RealClock>();
}

// The loop is joined first so that no pass can submit to a pool already stopped. Nothing here asks
// the loop to end: Stop must have fired or NextPod must return null, or the join waits on.
Scheduler::~Scheduler() {
  Join();
  binder_.Stop();
}

bool Scheduler::Run() {
  if (!config_.WaitForCacheSync()) return false;
  loop_ = std::jthread([this] {
    while (!config_.Stop.stop_requested() && ScheduleOne()) {
    }
  });
  return true;
}

void Scheduler::Join() {
  if (loop_.joinable()) loop_.join();
}

void Scheduler::Event(const v1::Pod& pod, const std::string& type, const std::string& reason,
                      const std::string& message) {
  if (config_.Recorder) config_.Recorder->Event(machinery::runtime::Object::From(pod), type, reason, message);
}

void Scheduler::Condition(const v1::Pod& pod, const std::string& reason, const std::string& message) {
  v1::PodCondition c;
  c.Type = "PodScheduled";
  c.Status = "False";
  c.Reason = reason;
  c.Message = message;
  (void)config_.PodConditionUpdater->Update(pod, c);
}

bool Scheduler::ScheduleOne() {
  algorithm::PodRef pod = config_.NextPod();
  if (!pod) return false;
  const auto& meta = pod->ObjectMeta;
  // A pod under deletion gets an event but no Error call, so it is not requeued; true keeps the
  // loop going.
  if (meta.DeletionTimestamp) {
    Event(*pod, "Warning", kFailedScheduling, fmt::format("skip schedule deleting pod: {}/{}", meta.Namespace, meta.Name));
    UNICORV_V(3)("Skip schedule deleting pod: {}/{}", meta.Namespace, meta.Name);
    return true;
  }
  UNICORV_V(3)("Attempting to schedule pod: {}/{}", meta.Namespace, meta.Name);
  const auto start = config_.Clock->SteadyNow();
  auto host = Schedule(pod);
  metrics::SchedulingAlgorithmLatency().Observe(metrics::SinceInMicroseconds(*config_.Clock, start));
  if (!host.ok()) return true;

  // NextPod's object is shared and const, so the node name goes into a private copy.
  auto assumed = std::make_shared<v1::Pod>(*pod);
  if (!Assume(assumed, *host).ok()) return true;

  v1::Binding b;
  b.ObjectMeta.Namespace = assumed->ObjectMeta.Namespace;
  b.ObjectMeta.Name = assumed->ObjectMeta.Name;
  b.ObjectMeta.UID = assumed->ObjectMeta.UID;
  b.Target.Kind = "Node";
  b.Target.Name = *host;
  // Captured by value because the closure outlives this call; the scheduler itself stays valid
  // since its destructor stops the pool before the members go. start comes from before the
  // algorithm ran, so the end-to-end latency includes the wait in the queue.
  auto bind = [this, assumed, b = std::move(b), start] {
    // Past the stop the scheduler is going: what is queued is dropped, not
    // sent one after another to a server that may no longer answer.
    if (config_.Stop.stop_requested()) return;
    // The binding waits on the API server alone, never on this pool.
    base::WorkerPool::WaitsOnOthers others;
    base::Status st = Bind(assumed, b);
    metrics::E2eSchedulingLatency().Observe(metrics::SinceInMicroseconds(*config_.Clock, start));
    if (!st.ok()) base::LogError("Internal error binding pod: ({})", st.message());
  };
  // A full queue holds the scheduling back instead.
  if (!binder_.TrySubmit(bind)) bind();
  return true;
}

base::Result<std::string> Scheduler::Schedule(const algorithm::PodRef& pod) {
  auto host = config_.Algorithm->Schedule(pod, *config_.NodeLister);
  if (host.ok()) return host;
  const base::Status err = host.status();
  UNICORV_V(1)("Failed to schedule pod: {}/{}", pod->ObjectMeta.Namespace, pod->ObjectMeta.Name);
  auto copy = std::make_shared<const v1::Pod>(*pod);
  config_.Error(copy, err);
  Event(*copy, "Warning", kFailedScheduling, err.message());
  Condition(*copy, "Unschedulable", err.message());
  return err;
}

// The node name is set before AssumePod because the cache files a pod under it. When the cache
// refuses, it has added nothing, so there is nothing to forget.
base::Status Scheduler::Assume(const std::shared_ptr<v1::Pod>& pod, const std::string& host) {
  pod->Spec.NodeName = host;
  base::Status st = config_.SchedulerCache->AssumePod(pod);
  if (st.ok()) return st;
  base::LogError("scheduler cache AssumePod failed: {}", st.message());
  config_.Error(pod, st);
  Event(*pod, "Warning", kFailedScheduling, fmt::format("AssumePod failed: {}", st.message()));
  Condition(*pod, "SchedulerError", st.message());
  return st;
}

base::Status Scheduler::Bind(const algorithm::PodRef& assumed, const v1::Binding& binding) {
  const auto start = config_.Clock->SteadyNow();
  base::Status err = config_.Binder->Bind(binding);
  // Runs for a rejected binding too; ForgetPod below then takes the state away.
  if (auto st = config_.SchedulerCache->FinishBinding(*assumed); !st.ok()) {
    base::LogError("scheduler cache FinishBinding failed: {}", st.message());
  }
  if (!err.ok()) {
    UNICORV_V(1)("Failed to bind pod: {}/{}", assumed->ObjectMeta.Namespace, assumed->ObjectMeta.Name);
    // Must precede Error: while the cache still has a state for this key, AssumePod refuses the
    // requeued pod with AlreadyExists.
    if (auto st = config_.SchedulerCache->ForgetPod(*assumed); !st.ok()) {
      base::LogError("scheduler cache ForgetPod failed: {}", st.message());
    }
    config_.Error(assumed, err);
    Event(*assumed, "Warning", kFailedScheduling, fmt::format("Binding rejected: {}", err.message()));
    Condition(*assumed, "BindingRejected", "");
    return err;
  }
  metrics::BindingLatency().Observe(metrics::SinceInMicroseconds(*config_.Clock, start));
  Event(*assumed, "Normal", "Scheduled",
        fmt::format("Successfully assigned {} to {}", assumed->ObjectMeta.Name, binding.Target.Name));
  return base::OkStatus();
}

}  // namespace unicorv::plugin::pkg::scheduler
