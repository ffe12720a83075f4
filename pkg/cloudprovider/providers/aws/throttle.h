// The throttling delay shared by every request of one region: requests and
// "RequestLimitExceeded" answers are counted with a decay, and once errors
// have been frequent lately each further request waits before it is signed
// (up to the maximum delay at an error rate of 1), so a throttled region is
// not hammered. Requests are never refused.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/clock/clock.h"
#include "base/mutex.h"

namespace unicorv::pkg::cloudprovider::aws {

inline constexpr char kRequestLimitExceeded[] = "RequestLimitExceeded";

class RequestDelay {
 public:
  // 20 s decay intervals losing a fifth each, 60 s at an error rate of 1.
  explicit RequestDelay(base::clock::Time now, int64_t decay_interval_seconds = 20, double decay_fraction = 0.8,
                        std::chrono::nanoseconds max_delay = std::chrono::seconds(60));
  // Counts one request and gives the wait before it (whole seconds).
  std::chrono::seconds ComputeDelayForRequest(base::clock::Time now);
  // Counts one "RequestLimitExceeded" answer.
  void ReportError();

 private:
  const int64_t decay_interval_seconds_;
  const double decay_fraction_;
  const std::chrono::nanoseconds max_delay_;
  base::Mutex mu_;
  float errors_ GUARDED_BY(mu_) = 0;
  // Starts above zero so that one early error does not stall the region.
  float requests_ GUARDED_BY(mu_) = 4;
  int64_t last_decay_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::cloudprovider::aws
