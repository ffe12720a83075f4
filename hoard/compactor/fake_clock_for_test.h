// A compactor clock for tests: time moves only when the test ticks it.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/mutex.h"
#include "hoard/compactor/compactor.h"

namespace unicorv::hoard::compactor {

// Sleepers wake once time passes their deadline. Meant for one compactor
// loop, the only sleeper.
class FakeClock : public Clock {
 public:
  TimePoint Now() override {
    base::MutexLock lock(mu_);
    return now_;
  }
  bool Sleep(std::stop_token stop, std::chrono::nanoseconds d) override {
    base::MutexLock lock(mu_);
    const TimePoint deadline = now_ + d;
    ++sleepers_;
    ++sleeps_;
    cv_.NotifyAll();
    cv_.Wait(lock, stop, [&] { return now_ >= deadline; });
    --sleepers_;
    return !stop.stop_requested();
  }
  // Waits for the loop to sleep, then moves time one check interval on and
  // waits until the loop has handled it and sleeps again.
  void Tick() {
    base::MutexLock lock(mu_);
    cv_.Wait(lock, [&] { return sleepers_ == 1; });
    const int64_t seen = sleeps_;
    now_ += kCheckInterval;
    cv_.NotifyAll();
    cv_.Wait(lock, [&] { return sleeps_ > seen && sleepers_ == 1; });
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  TimePoint now_{};
  int sleepers_ = 0;
  int64_t sleeps_ = 0;
};

}  // namespace unicorv::hoard::compactor
