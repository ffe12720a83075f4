// The scheduling loop: takes unscheduled pods one at a time, asks the
// algorithm for a host, records a failure on the pod (event and the
// "PodScheduled" condition) and hands it back for a retry, or assumes the
// pod onto the chosen node in the cache and binds it on the binding pool
// so the next pod is scheduled before the binding is written.
//
//   auto s = Scheduler::NewFromConfigurator(configurator, {set_recorder});
//   (*s)->Run();    // once the assigned-pod cache has synced
//   ...             // scheduling runs until Config().Stop fires
//
// Thread safety: one loop thread schedules; binding threads share only the
// cache, binder, updater, recorder and metrics, which are safe for that.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/worker_pool.h"
#include "client/tools/record/event.h"
#include "plugin/pkg/scheduler/algorithm/scheduler_interface.h"
#include "plugin/pkg/scheduler/schedulercache/cache.h"

namespace unicorv::plugin::pkg::scheduler {

namespace v1 = ::unicorv::pkg::api::v1;

class Binder {
 public:
  virtual ~Binder() = default;
  virtual base::Status Bind(const v1::Binding& binding) = 0;
};

class PodConditionUpdater {
 public:
  virtual ~PodConditionUpdater() = default;
  virtual base::Status Update(const v1::Pod& pod, const v1::PodCondition& condition) = 0;
};

struct Config {
  std::shared_ptr<schedulercache::Cache> SchedulerCache;
  // Only nodes whose conditions let them take pods.
  std::shared_ptr<const algorithm::NodeLister> NodeLister;
  std::shared_ptr<algorithm::ScheduleAlgorithm> Algorithm;
  std::shared_ptr<scheduler::Binder> Binder;
  std::shared_ptr<scheduler::PodConditionUpdater> PodConditionUpdater;
  // Blocks for the next pod that names this scheduler; null once stopped.
  std::function<algorithm::PodRef()> NextPod;
  // False when stopped before the assigned pods were all read.
  std::function<bool()> WaitForCacheSync;
  // Requeues the pod after its back-off.
  std::function<void(const algorithm::PodRef& pod, const base::Status& err)> Error;
  std::shared_ptr<client::tools::record::EventRecorder> Recorder;
  std::stop_token Stop;
  std::shared_ptr<base::clock::Clock> Clock;
};

class Configurator {
 public:
  virtual ~Configurator() = default;
  virtual base::Result<Config> Create() = 0;
};

using ConfigModifier = std::function<void(Config*)>;

class Scheduler {
 public:
  static base::Result<std::unique_ptr<Scheduler>> NewFromConfigurator(Configurator& c,
                                                                      const std::vector<ConfigModifier>& modifiers = {});
  explicit Scheduler(Config config);
  // Waits for the bindings queued and in flight; those still queued once the
  // configuration's stop has fired are dropped unsent.
  ~Scheduler();

  // Waits for the cache to sync, then schedules on a thread of its own
  // until the configuration's stop fires. Returns false when stopped first.
  bool Run();
  // Blocks until the loop thread has ended.
  void Join();
  const Config& config() const { return config_; }

  // One pass: the next pod through algorithm, assume and its binding queued.
  // False once NextPod answers no pod.
  bool ScheduleOne();

 private:
  base::Result<std::string> Schedule(const algorithm::PodRef& pod);
  base::Status Assume(const std::shared_ptr<v1::Pod>& pod, const std::string& host);
  base::Status Bind(const algorithm::PodRef& assumed, const v1::Binding& binding);
  void Event(const v1::Pod& pod, const std::string& type, const std::string& reason, const std::string& message);
  void Condition(const v1::Pod& pod, const std::string& reason, const std::string& message);

  Config config_;
  std::jthread loop_;
  // The bindings, each a request to the API server: however many pods come
  // while it is slow to answer, they queue for these threads. Last, so it
  // stops (joining the bindings in flight) before the rest goes.
  base::WorkerPool binder_;
};

}  // namespace unicorv::plugin::pkg::scheduler
