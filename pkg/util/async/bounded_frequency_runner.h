// BoundedFrequencyRunner runs one function no more often than once per
// minimum interval (with a burst allowance) and no less often than once per
// maximum interval. Run() asks for a run without blocking; requests that
// arrive while a run is pending or throttled coalesce into one.
//
// Thread safety: Run may be called from any thread; Loop runs on one thread
// of the caller's and is the only caller of the function, which therefore
// never overlaps itself.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "machinery/util/clock/clock.h"

namespace unicorv::pkg::util::async {

using machinery::util::clock::Duration;

// Decides whether a run may happen now; never waits.
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  virtual bool TryAccept() = 0;
  // How long until TryAccept could next say yes (0 when it would now).
  virtual Duration UntilNextToken() = 0;
  virtual void Stop() = 0;
};

// A token bucket on `clk`: holds at most `burst` tokens, starts full and
// refills at `qps` tokens per second. A burst below 1 aborts.
std::unique_ptr<RateLimiter> NewTokenBucketRateLimiter(float qps, int burst,
                                                       machinery::util::clock::Clock& clk);

class BoundedFrequencyRunner {
 public:
  // Aborts when max_interval < min_interval. min_interval 0 means no lower
  // bound; then burst is not used.
  BoundedFrequencyRunner(std::string name, std::function<void()> fn, Duration min_interval,
                         Duration max_interval, int burst,
                         machinery::util::clock::Clock& clk = machinery::util::clock::RealClock::Get());
  // Same, with the limiter given (tests).
  BoundedFrequencyRunner(std::string name, std::function<void()> fn, Duration min_interval,
                         Duration max_interval, std::unique_ptr<RateLimiter> limiter,
                         machinery::util::clock::Clock& clk);
  ~BoundedFrequencyRunner();

  // Serves run requests and the periodic run until `stop` is requested.
  void Loop(std::stop_token stop);
  // Requests a run; never blocks and never runs the function itself.
  void Run();

  // One decision of the loop, on the caller's thread; and the loop's timer.
  void TryRunForTest() { TryRun(); }
  machinery::util::clock::TimeChannel& TimerChannelForTest() { return timer_->C(); }

 private:
  void TryRun();
  void StopTimers();

  const std::string name_;
  const Duration min_interval_;
  const Duration max_interval_;
  machinery::util::clock::Clock& clock_;
  machinery::util::clock::TimeChannel run_;  // at most one pending request

  base::Mutex mu_;
  std::function<void()> fn_ GUARDED_BY(mu_);
  machinery::util::clock::Time last_run_ GUARDED_BY(mu_){};
  std::unique_ptr<machinery::util::clock::Timer> timer_;
  std::unique_ptr<RateLimiter> limiter_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::util::async
