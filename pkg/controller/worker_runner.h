// The plumbing every queue-driven controller shares: its Run body (log,
// wait for the caches, start the workers, stop them with the queues) and
// the step that takes one key off a rate-limited queue and syncs it.
//
// The workers of every controller run their steps on one shared pool
// (pool_workers.h). StartWorkers starts such a run without a thread of its
// own: the cache-sync check and the periodic jobs are the clock's timers.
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
#include "base/mutex.h"
#include "base/status.h"
#include "client/util/workqueue/pool_workers.h"
#include "client/util/workqueue/queue.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "machinery/util/errors/errors.h"
#include "machinery/util/wait/periodic.h"

namespace unicorv::pkg::controller {

using ::unicorv::client::util::workqueue::PoolWorkers;
using ::unicorv::client::util::workqueue::WorkerLoop;
using ::unicorv::client::util::workqueue::WorkerStepPool;

struct WorkerRun {
  std::string starting;  // logged first; empty logs nothing
  std::string shutting;  // logged on every return; empty logs nothing
  std::string cache;     // the controller's name in the cache-sync messages; empty: none
  // The code of the error reported when stop came before the caches synced.
  base::Code sync_failure = base::Code::kCancelled;
  int workers = 1;       // steps under way at most, for each loop
  std::vector<std::function<bool()>> synced;
  std::vector<WorkerLoop> loops;
  // Run after the workers start, at once and then `period` after each run
  // ends, until stop; on the shared periodic pool, no thread held between.
  struct Every {
    std::function<void()> f;
    base::clock::Duration period;
  };
  std::vector<Every> every;
  // Started once each after the workers, each on a thread of its own; they
  // watch the stop signal themselves.
  std::vector<std::function<void()>> extra;  // Called once the caches synced, before the workers start.
  std::function<void()> on_synced;
  // Called at stop when the caches never synced, before on_end.
  std::function<void()> on_unsynced;
  // Called once everything ended, before `shutting` is logged.
  std::function<void()> on_end;
};

// A run started by StartWorkers. Until stop it holds no thread while idle:
// the caches' sync is checked on the clock's timers every 100 ms, the
// workers wait on their queues (PoolWorkers) and `every` is Periodic.
class StartedWorkers : public std::enable_shared_from_this<StartedWorkers> {
 public:
  StartedWorkers(WorkerRun run, std::stop_token stop, base::clock::Clock& clk);
  ~StartedWorkers();
  StartedWorkers(const StartedWorkers&) = delete;
  StartedWorkers& operator=(const StartedWorkers&) = delete;

  // Blocks until stop; then lets a sync check under way end, gives up the
  // caches if they have not synced ("Unable to sync caches ..."), waits for
  // every worker, periodic run and extra thread to end, logs `shutting` and
  // shuts the queues down. Later calls wait for the first one's end.
  void Wait();
  // True once the caches synced and the workers started.
  bool Synced() const;

 private:
  friend std::shared_ptr<StartedWorkers> StartWorkers(WorkerRun, std::stop_token, base::clock::Clock&);
  void Begin();
  void CheckSync();
  void StartLocked() REQUIRES(mu_);

  const WorkerRun run_;
  const std::stop_token stop_;
  base::clock::Clock& clk_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool synced_ GUARDED_BY(mu_) = false;
  bool waiting_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  std::unique_ptr<::unicorv::machinery::util::wait::Periodic> sync_check_ GUARDED_BY(mu_);
  std::unique_ptr<PoolWorkers> workers_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<::unicorv::machinery::util::wait::Periodic>> every_ GUARDED_BY(mu_);
  std::vector<std::jthread> extra_ GUARDED_BY(mu_);
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop_;
};

// Holds a started run and waits for its end when it goes (as a joined
// thread would), then lets `keep` (what the run uses) go.
class WaitedWorkers {
 public:
  WaitedWorkers() = default;
  explicit WaitedWorkers(std::shared_ptr<StartedWorkers> s, std::shared_ptr<void> keep = nullptr)
      : s_(std::move(s)), keep_(std::move(keep)) {}
  WaitedWorkers(WaitedWorkers&&) = default;
  WaitedWorkers& operator=(WaitedWorkers&& o) {
    if (s_) s_->Wait();
    s_ = std::move(o.s_);
    keep_ = std::move(o.keep_);
    return *this;
  }
  ~WaitedWorkers() {
    if (s_) s_->Wait();
  }

 private:
  std::shared_ptr<StartedWorkers> s_;
  std::shared_ptr<void> keep_;
};

// Starts a controller's run (as RunWorkers below) and returns at once: logs
// `starting` and the wait for the caches; once they synced the workers,
// `every` and `extra` start; stop shuts every loop's queue down. The caller
// keeps whatever the loops use alive until Wait returned.
std::shared_ptr<StartedWorkers> StartWorkers(WorkerRun run, std::stop_token stop,
                                             base::clock::Clock& clk = base::clock::RealClock::Get());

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

// Logs at verbosity 4 `Finished syncing <what> "<key>" (<n>ms)` when the
// scope of a sync ends, whichever way it returns.
class FinishedSyncingLog {
 public:
  FinishedSyncingLog(std::string what, const std::string& key, base::clock::Clock* clock = nullptr);
  ~FinishedSyncingLog();
  FinishedSyncingLog(const FinishedSyncingLog&) = delete;
  FinishedSyncingLog& operator=(const FinishedSyncingLog&) = delete;

 private:
  const std::string what_;
  const std::string& key_;
  base::clock::Clock* const clock_;
  const base::clock::SteadyTime begun_;
};

}  // namespace unicorv::pkg::controller
