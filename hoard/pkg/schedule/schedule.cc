#include "hoard/pkg/schedule/schedule.h"

#include <deque>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"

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
    resume_.NotifyOne();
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
  base::Status OnStart() override {
    worker_ = std::thread([this] { Run(); });
    return base::OkStatus();
  }
  base::Status OnStop() override {
    {
      base::MutexLock lock(mu_);
      closing_ = true;
    }
    resume_.NotifyAll();
    if (worker_.joinable()) worker_.join();
    return base::OkStatus();
  }

 private:
  void Run() {
    std::stop_token token = StopToken();
    base::MutexLock lock(mu_);
    for (;;) {
      if (!pendings_.empty()) {
        ++scheduled_;
        // The running job stays at the head so Pending counts it.
        Job& job = pendings_.front();
        lock.Unlock();
        job(token);
        lock.Lock();
        ++finished_;
        pendings_.pop_front();
        finish_cond_.NotifyAll();
        continue;
      }
      // Ends only once the gate has drained: nothing can be queued later.
      if (closing_) return;
      resume_.Wait(lock, [&]() REQUIRES(mu_) { return !pendings_.empty() || closing_; });
    }
  }

  base::Mutex mu_;
  base::CondVar resume_;
  base::CondVar finish_cond_;
  std::deque<Job> pendings_ GUARDED_BY(mu_);
  int scheduled_ GUARDED_BY(mu_) = 0;
  int finished_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;
  std::thread worker_;
};

}  // namespace

std::unique_ptr<Scheduler> NewFIFOScheduler() {
  auto s = std::make_unique<Fifo>();
  if (base::Status st = s->Start(); !st.ok()) base::LogFatal("schedule: start: {}", st.message());
  return s;
}

}  // namespace unicorv::hoard::pkg::schedule
