// Pieces of work scheduled for a time, one per key ("namespace/name"), that
// may be cancelled before they run. Work due at once is posted to the
// queue's pool; later work is armed on a timer and posted to the pool when
// it fires. The pool has a budget of threads (none kept once idle): past it
// work waits in the pool's queue and starts no thread, so a node whose many
// pods are evicted at once holds no thread a pod. Work cancelled before its
// turn comes is not run. After a successful run the key stays (with no
// worker), so the same work is not scheduled twice; a failed run is armed
// again after a back-off that doubles per failure, so work once begun is
// never dropped until it succeeds or is cancelled. Work cancelled while it
// runs and scheduled anew keeps its new schedule when the earlier run ends.
//
// Thread safety: every operation may be called from any thread. The work
// function runs without the queue's lock. Destruction stops the timers,
// drops the work still queued and waits for running work.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/worker_pool.h"
#include "machinery/util/errors/errors.h"

namespace unicorv::pkg::controller::node {

using Error = ::unicorv::machinery::util::errors::Error;

struct WorkArgs {
  std::string Namespace;
  std::string Name;
  std::string Key() const { return Namespace + "/" + Name; }
};

// `attempt` counts the earlier failed runs of the same scheduled work.
using WorkFunc = std::function<Error(const WorkArgs&, int attempt)>;

struct TimedWorker {
  WorkArgs WorkItem;
  base::clock::Time CreatedAt;
  base::clock::Time FireAt;
};

struct RetryBackoff {
  base::clock::Duration initial = std::chrono::seconds(1);
  base::clock::Duration max = std::chrono::minutes(5);
};

class TimedWorkerQueue {
 public:
  // Works run at once at most, by default.
  static constexpr size_t kThreads = 4;
  explicit TimedWorkerQueue(WorkFunc work, base::clock::Clock* clk = nullptr, RetryBackoff backoff = {},
                            size_t threads = kThreads);
  ~TimedWorkerQueue();
  TimedWorkerQueue(const TimedWorkerQueue&) = delete;
  TimedWorkerQueue& operator=(const TimedWorkerQueue&) = delete;

  // Skipped (with a warning) while the key is armed, running or done. The
  // timer's delay is fire_at - created_at.
  void AddWork(const WorkArgs& args, base::clock::Time created_at, base::clock::Time fire_at);
  // Forgets the key; true when a worker was armed (its timer is stopped).
  bool CancelWork(const std::string& key);
  // The armed worker of the key, if any (a copy).
  std::optional<TimedWorker> GetWorkerUnsafe(const std::string& key) const;
  // Works posted or running now, their bookkeeping included.
  int Running() const;
  // The pool's threads now.
  size_t Threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  base::WorkerPool pool_;
};

}  // namespace unicorv::pkg::controller::node
