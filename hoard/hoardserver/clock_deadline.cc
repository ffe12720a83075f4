/*
 * Turns a time on an injected clock into something a wait can use: a steady deadline on the real
 * clock, or a stop token tripped by a timer on any other. The expired flag is set before the stop
 * is requested, so Explain can tell a reached time from the caller's own cancellation.
 */
#include "hoard/hoardserver/clock_deadline.h"

namespace unicorv::hoard::hoardserver {

bool IsRealClock(const base::clock::Clock& clock) {
  return dynamic_cast<const base::clock::RealClock*>(&clock) != nullptr;
}

base::clock::SteadyTime OnClock(const base::clock::Clock& clock, std::chrono::steady_clock::time_point t) {
  if (IsRealClock(clock)) return t;
  // Carries over the time left: a deadline 3 s ahead becomes the clock's now plus 3 s.
  return clock.SteadyNow() + (t - std::chrono::steady_clock::now());
}

ClockDeadline::ClockDeadline(base::clock::Clock& clock, base::clock::SteadyTime when, std::stop_token stop)
    : clock_(clock), when_(when) {
  if (IsRealClock(clock)) {
    deadline_ = when;
    token_ = std::move(stop);
    return;
  }
  source_ = std::stop_source();
  token_ = source_.get_token();
  const auto left = when - clock.SteadyNow();
  // A time already reached needs no timer; the token is stopped before construction ends.
  if (left <= base::clock::Duration(0)) {
    expired_ = true;
    source_.request_stop();
    return;
  }
  on_stop_.emplace(std::move(stop), [s = source_]() mutable { s.request_stop(); });
  // Runs under the clock's timer lock: stopping the source only wakes the
  // wait. The timer goes before the rest, so `this` outlives it.
  timer_ = clock.AfterFunc(left, [this, s = source_]() mutable {
    expired_ = true;
    s.request_stop();
  });
}

base::Status ClockDeadline::Explain(base::Status st) const {
  if (expired_.load() && st.code() == base::Code::kCancelled) {
    return base::DeadlineExceeded("context deadline exceeded");
  }
  return st;
}

raft::Context ClockDeadline::Context() const {
  if (deadline_) return raft::Context::WithDeadline(*deadline_, token_);
  return raft::Context(token_);
}

}  // namespace unicorv::hoard::hoardserver
