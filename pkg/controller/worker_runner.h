// The plumbing every queue-driven controller shares: its Run body (log,
// wait for the caches, start the workers, stop them with the queues) and
// the step that takes one key off a rate-limited queue and syncs it.
//
// The workers of every controller run their steps on one shared pool
// (pool_workers.h). StartWorkers (started_workers.h) starts such a run
// without a thread of its own.
//
//   RunWorkers({.starting = "Starting job controller",
//               .shutting = "Shutting down job controller",
//               .cache = "job",
//               .workers = workers,
//               .synced = {pods_synced_, jobs_synced_},
//               .loops = {{queue_, [this] { return ProcessNextWorkItem(); }}}},
//              stop);
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/status.h"
#include "client/util/workqueue/pool_workers.h"
#include "client/util/workqueue/queue.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "client/util/workqueue/started_workers.h"
#include "machinery/util/errors/errors.h"

namespace unicorv::pkg::controller {

using ::unicorv::client::util::workqueue::PoolWorkers;
using ::unicorv::client::util::workqueue::WorkerLoop;
using ::unicorv::client::util::workqueue::WorkerStepPool;

using ::unicorv::client::util::workqueue::StartedWorkers;
using ::unicorv::client::util::workqueue::StartWorkers;
using ::unicorv::client::util::workqueue::WaitedWorkers;
using ::unicorv::client::util::workqueue::WorkerRun;

// Runs `step` until it returns false, and again a second later, until stop
// comes or `queue` shut down: a worker that returns is started again. On the
// calling thread.
void RunUntilShutDown(std::stop_token stop, ::unicorv::client::util::workqueue::Interface& queue,
                      const std::function<bool()>& step);

// A controller's Run body. Returns without starting a worker when stop comes
// before the caches synced; otherwise runs the loops' workers (as above, a
// step each time the queue has a key for it, on the shared pool) and the
// extra threads until stop, which shuts every loop's queue down, and returns
// once every worker has ended and every extra thread is joined. Every queue
// is shut down on return. StartWorkers(run, stop)->Wait().
void RunWorkers(const WorkerRun& run, std::stop_token stop);

using SyncFunc = std::function<::unicorv::machinery::util::errors::Error(const std::string& key)>;
// The error handed to HandleError for a failed sync of `key`.
using SyncFailureFunc =
    std::function<base::Status(const std::string& key, const ::unicorv::machinery::util::errors::Error& err)>;

// Takes one key and syncs it: forgotten on success; on failure the error goes
// to HandleError and the key is requeued rate-limited. False once the queue
// shut down.
bool ProcessNextWorkItem(::unicorv::client::util::workqueue::RateLimitingInterface& queue, const SyncFunc& sync,
                         const SyncFailureFunc& failure);

// A sync failure told as an unknown error with `text`.
base::Status SyncFailure(std::string text);

// Logs at verbosity 4 `Finished syncing <what> "<key>"<after_key> (<time>)`
// when the scope of a sync ends, whichever way it returns; the key quoted
// with escapes, the time in the duration's own text ("1.5s", "12.345ms").
class FinishedSyncingLog {
 public:
  FinishedSyncingLog(std::string what, const std::string& key, base::clock::Clock* clock = nullptr,
                     std::string after_key = {});
  ~FinishedSyncingLog();
  FinishedSyncingLog(const FinishedSyncingLog&) = delete;
  FinishedSyncingLog& operator=(const FinishedSyncingLog&) = delete;

 private:
  const std::string what_;
  const std::string& key_;
  const std::string after_key_;
  base::clock::Clock* const clock_;
  const base::clock::SteadyTime begun_;
};

}  // namespace unicorv::pkg::controller
