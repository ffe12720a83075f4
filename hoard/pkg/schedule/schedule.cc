#include "hoard/pkg/schedule/schedule.h"

#include "base/log.h"

namespace unicorv::hoard::pkg::schedule {
namespace {

class Fifo : public Scheduler {
 public:
  Fifo() {
    worker_ = std::thread([this] { Run(); });
  }
  ~Fifo() override {
    {
      std::lock_guard lock(mu_);
      if (!stopped_) {
        stop_.request_stop();
        stopped_ = true;
      }
    }
    resume_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  void Schedule(Job job) override {
    std::lock_guard lock(mu_);
    if (stopped_) base::LogFatal("schedule: schedule to stopped scheduler");
    pendings_.push_back(std::move(job));
    resume_.notify_one();
  }
  int Pending() override {
    std::lock_guard lock(mu_);
    return static_cast<int>(pendings_.size());
  }
  int Scheduled() override {
    std::lock_guard lock(mu_);
    return scheduled_;
  }
  int Finished() override {
    std::lock_guard lock(mu_);
    return finished_;
  }
  void WaitFinish(int n) override {
    std::unique_lock lock(mu_);
    finish_cond_.wait(lock, [&] { return finished_ >= n && pendings_.empty(); });
  }
  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stop_.request_stop();
      stopped_ = true;
    }
    resume_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

 private:
  void Run() {
    std::stop_token token = stop_.get_token();
    for (;;) {
      std::unique_lock lock(mu_);
      if (!pendings_.empty()) {
        ++scheduled_;
        // The running job stays at the head so Pending counts it.
        Job& job = pendings_.front();
        lock.unlock();
        job(token);
        lock.lock();
        ++finished_;
        pendings_.pop_front();
        finish_cond_.notify_all();
        continue;
      }
      // Waiting under mu_ after seeing the queue empty: no lost wake-up.
      resume_.wait(lock, [&] { return !pendings_.empty() || token.stop_requested(); });
      if (!pendings_.empty()) continue;
      std::deque<Job> drain;
      drain.swap(pendings_);
      lock.unlock();
      for (Job& j : drain) j(token);
      return;
    }
  }

  std::mutex mu_;
  std::condition_variable resume_;
  std::condition_variable finish_cond_;
  std::deque<Job> pendings_;
  int scheduled_ = 0;
  int finished_ = 0;
  bool stopped_ = false;
  std::stop_source stop_;
  std::thread worker_;
};

}  // namespace

std::unique_ptr<Scheduler> NewFIFOScheduler() { return std::make_unique<Fifo>(); }

}  // namespace unicorv::hoard::pkg::schedule
