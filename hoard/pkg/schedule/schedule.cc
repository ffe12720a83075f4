#include "hoard/pkg/schedule/schedule.h"


#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include "base/cores.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/worker_pool.h"

namespace unicorv::hoard::pkg::schedule {
namespace {

class Fifo : public Scheduler {
 public:
  ~Fifo() override { StopAndJoin(); }

  base::Status Schedule(Job job) override {
    // The pass keeps the teardown from ending the worker before the job is
    // queued, so an accepted job always runs.
    base::Gate::Pass pass = gate().Enter();
    if (!pass) return base::Status(kErrStopping);
    base::MutexLock lock(mu_);
    pendings_.push_back(std::move(job));
    if (!draining_) {
      draining_ = true;
      lock.Unlock();
      Hand();
    }
    return base::OkStatus();
  }
  int Pending() override {
    base::MutexLock lock(mu_);
    return static_cast<int>(pendings_.size());
  }
  int Scheduled() override {
    base::MutexLock lock(mu_);
    return scheduled_;
  }
  int Finished() override {
    base::MutexLock lock(mu_);
    return finished_;
  }
  void WaitFinish(int n) override {
    base::MutexLock lock(mu_);
    finish_cond_.Wait(lock, [&]() REQUIRES(mu_) { return finished_ >= n && pendings_.empty(); });
  }

 protected:
  base::Status OnStart() override { return base::OkStatus(); }
  base::Status OnStop() override {
    // The gate has drained: nothing is queued from now on, and what is
    // queued runs before the drain ends.
    {
      base::MutexLock lock(mu_);
      idle_.Wait(lock, [&]() REQUIRES(mu_) { return !draining_; });
    }
    base::MutexLock lock(fallback_mu_);
    if (fallback_.joinable()) fallback_.join();
    return base::OkStatus();
  }

 private:
  // Starts a drain of the queue on the shared pool; without a pool thread
  // (its queue full) on a thread of its own.
  void Hand() {
    if (SchedulerPool().TrySubmit([this] { Drain(); })) return;
    // One drain runs at a time, so the thread of an earlier one has ended
    // its drain and is joined at once.
    base::MutexLock lock(fallback_mu_);
    if (fallback_.joinable()) fallback_.join();
    fallback_ = std::jthread([this] { Drain(); });
  }

  void Drain() {
    std::stop_token token = StopToken();
    base::MutexLock lock(mu_);
    while (!pendings_.empty()) {
      ++scheduled_;
      // The running job stays at the head so Pending counts it.
      Job& job = pendings_.front();
      lock.Unlock();
      job(token);
      lock.Lock();
      ++finished_;
      pendings_.pop_front();
      finish_cond_.NotifyAll();
    }
    draining_ = false;
    idle_.NotifyAll();
  }

  base::Mutex mu_;
  base::CondVar idle_;  // a drain ended
  base::CondVar finish_cond_;
  std::deque<Job> pendings_ GUARDED_BY(mu_);
  int scheduled_ GUARDED_BY(mu_) = 0;
  int finished_ GUARDED_BY(mu_) = 0;
  bool draining_ GUARDED_BY(mu_) = false;  // a drain runs or is handed over
  base::Mutex fallback_mu_;
  std::jthread fallback_ GUARDED_BY(fallback_mu_);  // a drain the pool had no room for
};

}  // namespace

size_t SchedulerPoolBudget() { return std::max<size_t>(6, base::UsableCores()); }

base::WorkerPool& SchedulerPool() {
  static base::ProcessPool pool({.name = "store-stages", .max_threads = SchedulerPoolBudget()});
  return pool.Get();
}

std::unique_ptr<Scheduler> NewFIFOScheduler() {
  auto s = std::make_unique<Fifo>();
  if (base::Status st = s->Start(); !st.ok()) base::LogFatal("schedule: start: {}", st.message());
  return s;
}

}  // namespace unicorv::hoard::pkg::schedule
