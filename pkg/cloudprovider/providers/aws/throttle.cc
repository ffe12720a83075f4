/*
 * Turns a decaying ratio of throttling errors to requests into a wait. ComputeDelayForRequest
 * first ages both counts, then adds the new request, then reads the ratio; ReportError adds to the
 * errors that later calls see. One mutex guards the counts and the time of the last decay.
 */
#include "pkg/cloudprovider/providers/aws/throttle.h"

#include <cmath>

namespace unicorv::pkg::cloudprovider::aws {
namespace {

int64_t UnixSeconds(base::clock::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

RequestDelay::RequestDelay(base::clock::Time now, int64_t decay_interval_seconds, double decay_fraction,
                           std::chrono::nanoseconds max_delay)
    : decay_interval_seconds_(decay_interval_seconds),
      decay_fraction_(decay_fraction),
      max_delay_(max_delay),
      last_decay_(UnixSeconds(now)) {}

std::chrono::seconds RequestDelay::ComputeDelayForRequest(base::clock::Time now) {
  base::MutexLock l(mu_);
  const int64_t secs = UnixSeconds(now);
  const int64_t elapsed = secs - last_decay_;
  // Decays for the whole time passed at once: 40 s at the defaults multiplies by 0.8^2 = 0.64. At
  // exactly 20 s, or if the clock went back, the counts stay as they are.
  if (elapsed > decay_interval_seconds_) {
    auto d = static_cast<float>(
        std::pow(decay_fraction_, static_cast<double>(elapsed) / static_cast<double>(decay_interval_seconds_)));
    errors_ *= d;
    requests_ *= d;
    last_decay_ = secs;
  }
  // Counted before the division, so the request weighs in its own ratio: one error after the start
  // value of 4 gives 1/5 and a wait of 12 s.
  requests_ += 1;
  float fraction = requests_ > 0.5f ? errors_ / requests_ : 0.0f;
  if (fraction < 0.1f) return std::chrono::seconds(0);
  auto nanos = static_cast<int64_t>(static_cast<float>(max_delay_.count()) * fraction);
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(nanos));
}

void RequestDelay::ReportError() {
  base::MutexLock l(mu_);
  errors_ += 1;
}

}  // namespace unicorv::pkg::cloudprovider::aws
