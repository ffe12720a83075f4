#include "hoard/pkg/schedule/schedule.h"

#include "base/log.h"
#include "base/mutex.h"

namespace unicorv::hoard::pkg::schedule {
namespace {

class Fifo : public Scheduler {
 public:
  Fifo() {
    worker_ = std::thread([this] { Run(); });
  }
  ~Fifo() override {
    {
      base::MutexLock lock(mu_);
      if (!stopped_) {
        stop_.request_stop();
        stopped_ = true;
      }
    }
    resume_.NotifyAll();
    if (worker_.joinable()) worker_.join();
  }

  void Schedule(Job job) override {
    base::MutexLock lock(mu_);
    if (stopped_) base::LogFatal("schedule: schedule to stopped scheduler");
    pendings_.push_back(std::move(job));
    resume_.NotifyOne();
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
  void Stop() override {
    {
      base::MutexLock lock(mu_);
      stop_.request_stop();
      stopped_ = true;
    }
    resume_.NotifyAll();
    if (worker_.joinable()) worker_.join();
  }

 private:
  void Run() {
    std::stop_token token = stop_.get_token();
    for (;;) {
      base::MutexLock lock(mu_);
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
      // Waiting under mu_ after seeing the queue empty: no lost wake-up.
      resume_.Wait(lock, [&]() REQUIRES(mu_) { return !pendings_.empty() || token.stop_requested(); });
      if (!pendings_.empty()) continue;
      std::deque<Job> drain;
      drain.swap(pendings_);
      lock.Unlock();
      for (Job& j : drain) j(token);
      return;
    }
  }

  base::Mutex mu_;
  base::CondVar resume_;
  base::CondVar finish_cond_;
  std::deque<Job> pendings_ GUARDED_BY(mu_);
  int scheduled_ GUARDED_BY(mu_) = 0;
  int finished_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::stop_source stop_;
  std::thread worker_;
};

}  // namespace

std::unique_ptr<Scheduler> NewFIFOScheduler() { return std::make_unique<Fifo>(); }

}  // namespace unicorv::hoard::pkg::schedule
