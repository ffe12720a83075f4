// Waiting that watches a stop signal. Every long-running loop takes a
// std::stop_token and sleeps only through these helpers, so a stop request
// wakes it at once instead of after its period.
#pragma once

#include <chrono>
#include <mutex>
#include <stop_token>

#include "base/mutex.h"

namespace unicorv::base {

// Sleeps for `d` or until `stop` is requested. Returns false when stopped.
template <typename Rep, typename Period>
bool SleepFor(std::stop_token stop, std::chrono::duration<Rep, Period> d) {
  base::Mutex mu;
  base::CondVar cv;
  base::MutexLock lock(mu);
  cv.WaitFor(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// A one-shot event that several threads may wait on, with a time-out.
// Notify() is idempotent; waiters that arrive later return at once.
class Notification {
 public:
  void Notify() {
    base::MutexLock lock(mu_);
    notified_ = true;
    cv_.NotifyAll();
  }
  bool HasBeenNotified() const {
    base::MutexLock lock(mu_);
    return notified_;
  }
  void Wait() const {
    base::MutexLock lock(mu_);
    cv_.Wait(lock, [this]() REQUIRES(mu_) { return notified_; });
  }
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    base::MutexLock lock(mu_);
    return cv_.WaitFor(lock, d, [this]() REQUIRES(mu_) { return notified_; });
  }

 private:
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  bool notified_ GUARDED_BY(mu_) = false;
};

}  // namespace unicorv::base
