// Client-side rate limiters: a token bucket (what every throttled REST client
// uses), one that always admits and one that never admits until stopped.
//
// Thread safety: every limiter may be used from any number of threads.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/mutex.h"
#include "base/clock/clock.h"
#include "base/status.h"
#include "base/thread_annotations.h"

namespace unicorv::client::util::flowcontrol {

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // Blocks until a permit is free and takes it.
  virtual void Accept() = 0;
  virtual float QPS() const = 0;
  // 0..1: how much of the burst is in use.
  virtual double Saturation() = 0;
  // Releases every caller blocked in Accept (the "never" limiter).
  virtual void Stop() = 0;
  // Takes a permit when one is free at once.
  virtual bool TryAccept() = 0;
  // Takes the next permit without waiting and returns how long until it is
  // due (0 when it is free now, at most a quarter of the duration range);
  // later callers queue behind it.
  virtual base::clock::Duration Reserve() = 0;
};

// A bucket of `burst` tokens, full at the start, refilled at `qps` tokens per
// second. Waiters are served in arrival order: each Accept reserves the next
// token and sleeps on the clock until it is due. A rate that is not positive,
// or a burst below 1 (such a bucket never holds a token), is refused.
base::Result<std::shared_ptr<RateLimiter>> NewTokenBucketRateLimiter(float qps, int burst);
// A null clock is the real one.
base::Result<std::shared_ptr<RateLimiter>> NewTokenBucketRateLimiterWithClock(float qps, int burst,
                                                                              base::clock::Clock* clock);

class FakeAlwaysRateLimiter final : public RateLimiter {
 public:
  void Accept() override {}
  float QPS() const override { return 1; }
  double Saturation() override { return 0; }
  void Stop() override {}
  bool TryAccept() override { return true; }
  base::clock::Duration Reserve() override { return base::clock::Duration::zero(); }
};

// Accept blocks until Stop; TryAccept is always false.
class FakeNeverRateLimiter final : public RateLimiter {
 public:
  void Accept() override;
  float QPS() const override { return 1; }
  double Saturation() override { return 1; }
  void Stop() override;
  bool TryAccept() override { return false; }
  // A year: never, for any caller that adds the wait to a time.
  base::clock::Duration Reserve() override { return std::chrono::hours(24 * 365); }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
};

std::shared_ptr<RateLimiter> NewFakeNeverRateLimiter();

}  // namespace unicorv::client::util::flowcontrol
