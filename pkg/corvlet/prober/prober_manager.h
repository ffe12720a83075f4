// The probe manager: one worker per container and probe kind, probing the
// container every periodSeconds (after a random first delay within one
// period; the ticks run from the worker's start, and one that falls due
// during a pass starts the next at once), applying the probe's initial delay
// and its success and failure thresholds, and publishing the container's
// result: readiness in the manager's own results store (turned into
// container readiness in the status manager by one updater, whose turns run
// on the periodic pool, woken by each verdict),
// liveness in the store the node agent supplies (whose Failure makes the
// runtime manager restart the container).
//
// After a published liveness Failure the worker holds until a new instance
// of the container shows up; for the new instance it starts counting from
// zero, so the new container is never restarted one failure early.
//
// A worker holds no thread: each pass is a task on the probe pool, which
// has a fixed budget of threads (passes past it queue), and the prober
// bounds a pass by the probe's time-out (exec, HTTP and TCP alike). The
// pool is the probes' own, not the periodic pool: a pass may wait on a full
// results queue whose reader runs there. The probes under way at once are
// shared out by the pod's namespace as the pool's threads are
// (ProbeShareBounds): a pass whose namespace holds its share, or finds the
// part it may use full, skips its tick without a verdict, so the hanging
// probes of a few namespaces leave the pool to everyone else's.
//
// Thread safety: every method may be called from any thread. The worker map
// has a reader-writer lock; each worker's passes never overlap.
// Stopping a worker never blocks; it leaves the map when its pass under way
// (if any) ends. The destructor stops every worker and waits for their end.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/shares.h"
#include "base/worker_pool.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/prober/prober.h"
#include "pkg/corvlet/prober/results/results_manager.h"
#include "base/serial_turns.h"

namespace unicorv::pkg::corvlet::status {
class Manager;
}  // namespace unicorv::pkg::corvlet::status

namespace unicorv::pkg::corvlet::prober {

// What the manager needs of the pod status manager.
class StatusProvider {
 public:
  virtual ~StatusProvider() = default;
  virtual std::optional<v1::PodStatus> GetPodStatus(const std::string& uid) = 0;
  virtual void SetContainerReadiness(const std::string& pod_uid, const std::string& container_id, bool ready) = 0;
};
// The node agent's status manager as the provider; it must outlive the result.
std::shared_ptr<StatusProvider> StatusManagerProvider(status::Manager* manager);

struct ManagerOptions {
  base::clock::Clock* clock = nullptr;  // null: the real one
  // The first delay of a worker with that period; null: uniform in [0, period).
  std::function<base::clock::Duration(base::clock::Duration period)> jitter;
  base::WorkerPool* pool = nullptr;  // null: ProbePool(); must outlive the manager
  // The places of probes under way; null: the process's (ProbeShareBounds).
  std::shared_ptr<base::Shares> places;
};

// The passes' threads: none kept, up to ProbePoolBudget (passes past it
// queue and start no thread), each ending after 10 s idle.
base::WorkerPool& ProbePool();
// Two threads per usable core, sixty-four at least: passes mostly wait on
// probes (the network, the runtime), and ten namespaces' slow ones leave
// the cluster's own pods and one more namespace room.
size_t ProbePoolBudget();
// The budget shared out: a namespace's share an eighth, a quarter kept for
// the cluster's own pods (execbound::CommandOwner), the small room of
// base::ShareBounds::Fair for namespaces probing little.
base::ShareBounds ProbeShareBounds();

class Manager {
 public:
  Manager(std::shared_ptr<StatusProvider> status, std::shared_ptr<results::Manager> liveness,
          std::unique_ptr<Prober> prober, ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the readiness updater, which ends with `stop` or the destructor.
  void Start(std::stop_token stop = {});
  // A worker for every probe of every container of the pod. A worker that
  // exists already is logged as an error and ends the call.
  void AddPod(const v1::Pod& pod);
  void RemovePod(const v1::Pod& pod);
  // Stops every worker of a pod not among `active`.
  void CleanupPods(const std::vector<v1::Pod>& active);
  // Fills the ready flags of the pod's container and init container statuses.
  void UpdatePodStatus(const std::string& pod_uid, v1::PodStatus& status) const;

  results::Manager& Readiness() { return *readiness_; }
  bool HasWorker(const std::string& pod_uid, const std::string& container, ProbeType type) const;
  size_t WorkerCountForTest() const;

  class Worker;

 private:
  using Key = std::tuple<std::string, std::string, int>;  // pod UID, container name, kind
  void StartWorker(const Key& key, const v1::Pod& pod, const v1::Container& c, ProbeType type) REQUIRES(mu_);
  void RemoveWorker(const Key& key);
  void WorkerEnded();

  const std::shared_ptr<StatusProvider> status_;
  const std::shared_ptr<results::Manager> liveness_;
  const std::shared_ptr<results::Manager> readiness_;
  const std::unique_ptr<Prober> prober_;
  base::clock::Clock* const clock_;
  const std::function<base::clock::Duration(base::clock::Duration)> jitter_;
  base::WorkerPool* const pool_;
  const std::shared_ptr<base::Shares> places_;

  mutable base::SharedMutex mu_;
  std::map<Key, std::shared_ptr<Worker>> workers_ GUARDED_BY(mu_);

  base::Mutex live_mu_;
  base::CondVar live_cv_;
  size_t live_ GUARDED_BY(live_mu_) = 0;  // workers not yet ended

  std::stop_source own_stop_;
  // The readiness updater: a turn on the periodic pool per queued verdict,
  // no thread while none waits; shared with the readiness cache's callback.
  std::shared_ptr<base::SerialTurns> updater_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

}  // namespace unicorv::pkg::corvlet::prober
