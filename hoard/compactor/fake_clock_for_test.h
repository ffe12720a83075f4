// A compactor clock for tests: time moves only when the test ticks it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "hoard/compactor/compactor.h"

namespace unicorv::hoard::compactor {

// Sleepers wake once time passes their deadline. Meant for one compactor
// loop, the only sleeper.
class FakeClock : public Clock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool Sleep(std::stop_token stop, std::chrono::nanoseconds d) override {
    std::unique_lock lock(mu_);
    const TimePoint deadline = now_ + d;
    ++sleepers_;
    ++sleeps_;
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return now_ >= deadline; });
    --sleepers_;
    return !stop.stop_requested();
  }
  // Waits for the loop to sleep, then moves time one check interval on and
  // waits until the loop has handled it and sleeps again.
  void Tick() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleepers_ == 1; });
    const int64_t seen = sleeps_;
    now_ += kCheckInterval;
    cv_.notify_all();
    cv_.wait(lock, [&] { return sleeps_ > seen && sleepers_ == 1; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_{};
  int sleepers_ = 0;
  int64_t sleeps_ = 0;
};

}  // namespace unicorv::hoard::compactor
