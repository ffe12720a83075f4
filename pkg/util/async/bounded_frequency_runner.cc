/*
 * Runs a function on request and at least periodically, but no more often than a rate limiter
 * allows. Run only leaves a signal; Loop waits for that signal or the timer, and both lead to
 * TryRun, which either runs the function and sets the timer to the maximum interval, or sets it to
 * the earliest time a retry makes sense. TryRun holds mu_ throughout, the function included, so
 * runs do not overlap, while Run takes no lock and can be called during one.
 */
#include "pkg/util/async/bounded_frequency_runner.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/mutex.h"
#include "machinery/apis/meta/v1/time.h"

namespace unicorv::pkg::util::async {
namespace {

using machinery::util::clock::Clock;
using machinery::util::clock::Time;

class NullLimiter final : public RateLimiter {
 public:
  bool TryAccept() override { return true; }
  Duration UntilNextToken() override { return Duration::zero(); }
  void Stop() override {}
};

// Starts full, which permits the burst, and refills in fractions. With a rate of 1 and a burst of
// 2, two requests pass at once; 0.3s later the bucket holds 0.3 and refuses.
class TokenBucket final : public RateLimiter {
 public:
  TokenBucket(float qps, int burst, Clock& clk)
      : qps_(qps), capacity_(burst), tokens_(burst), last_(clk.Now()), clock_(clk) {}

  bool TryAccept() override {
    base::MutexLock lock(mu_);
    Refill();
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

  // Takes no token. With 0.3 of a token at a rate of 1 it answers 0.7s, rounded up plus a
  // nanosecond; with a rate of zero or less no time can be given, so it answers zero.
  Duration UntilNextToken() override {
    base::MutexLock lock(mu_);
    Refill();
    if (tokens_ >= 1 || qps_ <= 0) return Duration::zero();
    double secs = (1 - tokens_) / qps_;
    // Round up, so that a wake-up at that time finds the token there.
    return Duration(static_cast<int64_t>(std::ceil(secs * 1e9)) + 1);
  }

  void Stop() override {}

 private:
  void Refill() REQUIRES(mu_) {
    Time now = clock_.Now();
    // If the clock went back, nothing is added and last_ stays, so the same span is not credited
    // twice.
    if (now > last_) {
      double secs = std::chrono::duration<double>(now - last_).count();
      tokens_ = std::min<double>(capacity_, tokens_ + secs * qps_);
      last_ = now;
    }
  }

  base::Mutex mu_;
  const float qps_;
  const double capacity_;
  double tokens_ GUARDED_BY(mu_);
  Time last_ GUARDED_BY(mu_);
  Clock& clock_;
};

// "500ms", "1m0s": spans as people write them.
std::string Show(Duration d) {
  return machinery::apis::meta::v1::Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()}.String();
}

}  // namespace

std::unique_ptr<RateLimiter> NewTokenBucketRateLimiter(float qps, int burst, Clock& clk) {
  // A bucket that cannot hold one whole token would refuse every request.
  if (burst < 1) base::LogFatal("token bucket capacity is not > 0");
  return std::make_unique<TokenBucket>(qps, burst, clk);
}

namespace {

std::unique_ptr<RateLimiter> ChooseLimiter(Duration min_interval, int burst, Clock& clk) {
  if (min_interval <= Duration::zero()) return std::make_unique<NullLimiter>();
  // The interval counts nanoseconds: 1s gives a rate of 1 per second, 5s gives 0.2.
  float qps = 1e9f / static_cast<float>(min_interval.count());
  return NewTokenBucketRateLimiter(qps, burst, clk);
}

}  // namespace

// With the intervals the wrong way round no limiter is built, so that the other constructor
// reports the intervals before a bad burst can be reported.
BoundedFrequencyRunner::BoundedFrequencyRunner(std::string name, std::function<void()> fn,
                                               Duration min_interval, Duration max_interval, int burst,
                                               Clock& clk)
    : BoundedFrequencyRunner(name, std::move(fn), min_interval, max_interval,
                             max_interval < min_interval ? nullptr : ChooseLimiter(min_interval, burst, clk),
                             clk) {}

BoundedFrequencyRunner::BoundedFrequencyRunner(std::string name, std::function<void()> fn,
                                               Duration min_interval, Duration max_interval,
                                               std::unique_ptr<RateLimiter> limiter, Clock& clk)
    : name_(std::move(name)),
      min_interval_(min_interval),
      max_interval_(max_interval),
      clock_(clk),
      fn_(std::move(fn)),
      limiter_(std::move(limiter)) {
  if (max_interval < min_interval) {
    base::LogFatal("{}: maxInterval ({}) must be >= minInterval ({})", name_, Show(max_interval),
                   Show(min_interval));
  }
  // Built idle: armed, stopped at once, nothing waiting in its channel.
  timer_ = clock_.NewTimer(max_interval_);
  timer_->Stop();
  (void)timer_->C().TryReceive();
}

BoundedFrequencyRunner::~BoundedFrequencyRunner() = default;

void BoundedFrequencyRunner::Run() { run_.TrySend(Time{}); }

void BoundedFrequencyRunner::Loop(std::stop_token stop) {
  UNICORV_V(3)("{} Loop running", name_);
  {
    base::MutexLock lock(mu_);
    // The first periodic run is due one maximum interval after the loop starts, not when the
    // runner was built.
    timer_->Reset(max_interval_);
  }
  while (true) {
    int which = machinery::util::clock::Select(stop, {&timer_->C(), &run_});
    if (which < 0) break;
    TryRun();
  }
  StopTimers();
  UNICORV_V(3)("{} Loop stopping", name_);
}

void BoundedFrequencyRunner::StopTimers() {
  base::MutexLock lock(mu_);
  limiter_->Stop();
  timer_->Stop();
}

void BoundedFrequencyRunner::TryRun() {
  base::MutexLock lock(mu_);
  if (limiter_->TryAccept()) {
    fn_();
    // Taken after the function returns, so both intervals count from the end of a run.
    last_run_ = clock_.Now();
    // The order matters: a tick left in the channel would survive the Reset and wake the loop at
    // once.
    timer_->Stop();
    (void)timer_->C().TryReceive();
    timer_->Reset(max_interval_);
    UNICORV_V(3)("{}: ran, next possible in {}, periodic in {}", name_, Show(min_interval_), Show(max_interval_));
    return;
  }
  // With intervals of 1s and 10s, a request refused 300ms after the last run is possible in 0.7s
  // and scheduled in 9.7s, so the timer moves forward to about 0.7s.
  Duration elapsed = clock_.Since(last_run_);
  Duration next_possible = min_interval_ - elapsed;
  Duration next_scheduled = max_interval_ - elapsed;
  UNICORV_V(4)("{}: {} since last run, possible in {}, scheduled in {}", name_, Show(elapsed),
               Show(next_possible), Show(next_scheduled));
  // The limiter may still refuse when the interval has passed (its refill is
  // not exact); wait for its token rather than re-arming at zero and spinning.
  Duration wait = std::max(next_possible, limiter_->UntilNextToken());
  if (wait <= Duration::zero()) wait = std::max(min_interval_, Duration(1));
  // An overdue periodic run (never ran, or the timer fired and was refused)
  // also waits for the limiter.
  if (wait < next_scheduled || next_scheduled <= Duration::zero()) {
    timer_->Stop();
    (void)timer_->C().TryReceive();
    timer_->Reset(wait);
    UNICORV_V(3)("{}: throttled, scheduling run in {}", name_, Show(wait));
  }
}

}  // namespace unicorv::pkg::util::async
