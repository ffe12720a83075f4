// A queue-driven run started without a thread of its own: the caches'
// sync is checked on the clock's timers, the workers wait on their queues
// on the shared step pool (PoolWorkers) and the periodic jobs are
// Periodic runs, so an idle run holds no thread. Wait (after stop) ends it
// as a joined run thread would have.
//
// Thread safety: every function may be called from any thread.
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
#include "machinery/util/wait/periodic.h"

namespace unicorv::client::util::workqueue {

// What a run is made of: its log texts, its caches and its loops.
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
  // Started once each after the workers, each on a thread of its own and
  // under the crash guard; they watch the stop signal themselves.
  std::vector<std::function<void()>> extra;
  // Called once the caches synced, before the workers start, under the
  // run's lock: it must not call back into the run.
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

// Starts a controller's run (pkg::controller::RunWorkers is this and Wait)
// and returns at once: logs `starting` and the wait for the caches; once
// they synced the workers, `every` and `extra` start; stop shuts every
// loop's queue down. The caller keeps whatever the loops use alive until
// Wait returned.
std::shared_ptr<StartedWorkers> StartWorkers(WorkerRun run, std::stop_token stop,
                                             base::clock::Clock& clk = base::clock::RealClock::Get());

}  // namespace unicorv::client::util::workqueue
