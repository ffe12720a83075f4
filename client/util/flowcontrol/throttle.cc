/*
 * Limits the rate of calls with a token bucket whose count may go below zero, so the deficit
 * itself is the queue of waiters. Every path that reads the count first credits the time since the
 * last refill, under one mutex, so no background thread is needed. Accept reserves its token under
 * the lock and sleeps after releasing it. The factories check rate and burst first, because the
 * bucket divides by both. The never-admitting limiter at the end parks its callers on a condition
 * variable until it is stopped.
 */
#include "base/mutex.h"
#include "client/util/flowcontrol/throttle.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace unicorv::client::util::flowcontrol {
namespace {

using base::clock::Duration;
using base::clock::SteadyTime;

class TokenBucket final : public RateLimiter {
 public:
  TokenBucket(float qps, int burst, base::clock::Clock* clock)
      : qps_(qps), burst_(burst), clock_(clock), tokens_(burst), last_(clock->SteadyNow()) {}

  void Accept() override {
    Duration wait = Reserve();
    if (wait > Duration::zero()) clock_->Sleep(wait);
  }
  Duration Reserve() override {
    base::MutexLock l(mu_);
    Advance();
    tokens_ -= 1;
    // A negative count is a queue of reservations: this caller's token is
    // due once the deficit has been refilled.
    if (tokens_ >= 0) return Duration::zero();
    // A rate low enough puts the token past what a duration holds: the wait
    // is held to a quarter of the range (some 73 years), which a caller can
    // still add to a time.
    constexpr double kMaxWaitNs = static_cast<double>(Duration::max().count() / 4);
    // With qps 2 and burst 1, three calls at one instant leave the count at 0, -1 and -2 and
    // return 0, 0.5 s and 1 s. The cap comes before the cast, as converting a double beyond the
    // int64 range is undefined.
    return Duration(static_cast<int64_t>(std::min(std::ceil(-tokens_ / qps_ * 1e9), kMaxWaitNs)));
  }
  float QPS() const override { return qps_; }
  double Saturation() override {
    base::MutexLock l(mu_);
    Advance();
    double avail = std::max(0.0, tokens_);
    return (burst_ - avail) / burst_;
  }
  void Stop() override {}
  bool TryAccept() override {
    base::MutexLock l(mu_);
    Advance();
    // Only a whole token is taken, so this call can't join the queue: a count of 0.5 or -3 fails
    // and is left as it is.
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  void Advance() REQUIRES(mu_) {
    SteadyTime now = clock_->SteadyNow();
    if (now <= last_) return;
    double secs = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min<double>(burst_, tokens_ + secs * qps_);
    last_ = now;
  }

  const float qps_;
  const int burst_;
  base::clock::Clock* clock_;
  base::Mutex mu_;
  double tokens_ GUARDED_BY(mu_);
  SteadyTime last_ GUARDED_BY(mu_);
};

}  // namespace

base::Result<std::shared_ptr<RateLimiter>> NewTokenBucketRateLimiter(float qps, int burst) {
  return NewTokenBucketRateLimiterWithClock(qps, burst, &base::clock::RealClock::Get());
}

base::Result<std::shared_ptr<RateLimiter>> NewTokenBucketRateLimiterWithClock(float qps, int burst,
                                                                              base::clock::Clock* clock) {
  // The negated test also catches NaN, for which every ordered comparison is false.
  if (!(qps > 0) || !std::isfinite(qps)) {
    return base::InvalidArgument("token bucket rate must be positive, got " + std::to_string(qps));
  }
  if (burst < 1) {
    return base::InvalidArgument("token bucket with rate " + std::to_string(qps) + " needs a burst of at least 1, got " +
                                 std::to_string(burst));
  }
  if (clock == nullptr) clock = &base::clock::RealClock::Get();
  return std::shared_ptr<RateLimiter>(std::make_shared<TokenBucket>(qps, burst, clock));
}

void FakeNeverRateLimiter::Accept() {
  base::MutexLock l(mu_);
  cv_.Wait(l, [&]() REQUIRES(mu_) { return stopped_; });
}

void FakeNeverRateLimiter::Stop() {
  {
    base::MutexLock l(mu_);
    // Set under the mutex, so that a waiter between its check and its sleep can't miss the
    // wake-up.
    stopped_ = true;
  }
  cv_.NotifyAll();
}

std::shared_ptr<RateLimiter> NewFakeNeverRateLimiter() { return std::make_shared<FakeNeverRateLimiter>(); }

}  // namespace unicorv::client::util::flowcontrol
