// For tests of a pool's budget: runs that count themselves and hold their
// thread until released, so a test can start more than the budget and see
// how many got a thread while the rest queue.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/mutex.h"

namespace unicorv::base::testing {

class HeldRuns {
 public:
  static constexpr auto kWait = std::chrono::seconds(60);

  // The body of each run: counts it, then holds until Release. False when
  // no release came within kWait.
  bool Enter() {
    MutexLock l(mu_);
    ++started_;
    cv_.NotifyAll();
    const bool released = cv_.WaitFor(l, kWait, [&]() REQUIRES(mu_) { return released_; });
    ++ended_;
    cv_.NotifyAll();
    return released;
  }
  // True once `n` runs have started (or ended), within kWait.
  bool WaitStarted(size_t n) {
    MutexLock l(mu_);
    return cv_.WaitFor(l, kWait, [&]() REQUIRES(mu_) { return started_ >= n; });
  }
  bool WaitEnded(size_t n) {
    MutexLock l(mu_);
    return cv_.WaitFor(l, kWait, [&]() REQUIRES(mu_) { return ended_ >= n; });
  }
  size_t started() const {
    MutexLock l(mu_);
    return started_;
  }
  void Release() {
    MutexLock l(mu_);
    released_ = true;
    cv_.NotifyAll();
  }

 private:
  mutable Mutex mu_;
  CondVar cv_;
  size_t started_ GUARDED_BY(mu_) = 0;
  size_t ended_ GUARDED_BY(mu_) = 0;
  bool released_ GUARDED_BY(mu_) = false;
};

}  // namespace unicorv::base::testing
