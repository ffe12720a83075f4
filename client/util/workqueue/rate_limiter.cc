/*
 * Works out how long a failed key waits before its retry, either from its own failure count or as
 * the largest answer of several limiters. When raises the count and Forget drops it, so delays
 * grow until a Forget starts them over. The combining limiter takes no lock and leaves locking to
 * its members.
 */
#include "base/mutex.h"
#include "client/util/workqueue/rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace unicorv::client::util::workqueue {

using base::clock::Duration;

Duration ItemExponentialFailureRateLimiter::When(const std::string& item) {
  base::MutexLock l(mu_);
  // The old count is the exponent, so a new key starts at 0 and its first failure waits exactly
  // the base delay.
  int exp = failures_[item]++;
  // Computed in double because an integer shift would overflow: from 5 ms, exponent 17 gives
  // 655.36 s, 18 gives 1310.72 s, cut to a 1000 s cap.
  double backoff = static_cast<double>(base_delay_.count()) * std::pow(2.0, exp);
  // 2^63 ns and beyond do not fit the count.
  if (!(backoff < 9223372036854775808.0)) return max_delay_;
  return std::min(Duration(static_cast<int64_t>(backoff)), max_delay_);
}

void ItemExponentialFailureRateLimiter::Forget(const std::string& item) {
  base::MutexLock l(mu_);
  failures_.erase(item);
}

int ItemExponentialFailureRateLimiter::NumRequeues(const std::string& item) {
  base::MutexLock l(mu_);
  auto it = failures_.find(item);
  return it == failures_.end() ? 0 : it->second;
}

Duration MaxOfRateLimiter::When(const std::string& item) {
  Duration longest = Duration::zero();
  for (const auto& l : limiters_) longest = std::max(longest, l->When(item));
  return longest;
}

void MaxOfRateLimiter::Forget(const std::string& item) {
  for (const auto& l : limiters_) l->Forget(item);
}

int MaxOfRateLimiter::NumRequeues(const std::string& item) {
  int most = 0;
  for (const auto& l : limiters_) most = std::max(most, l->NumRequeues(item));
  return most;
}

std::shared_ptr<RateLimiter> NewMaxOfRateLimiter(std::vector<std::shared_ptr<RateLimiter>> limiters) {
  return std::make_shared<MaxOfRateLimiter>(std::move(limiters));
}

std::shared_ptr<RateLimiter> DefaultControllerRateLimiter(base::clock::Clock* clock) {
  using namespace std::chrono_literals;
  // Fixed, valid settings: the bucket cannot be refused.
  auto bucket = *flowcontrol::NewTokenBucketRateLimiterWithClock(10, 100, clock ? clock : &base::clock::RealClock::Get());
  return NewMaxOfRateLimiter({std::make_shared<ItemExponentialFailureRateLimiter>(5ms, 1000s),
                              std::make_shared<BucketRateLimiter>(std::move(bucket))});
}

}  // namespace unicorv::client::util::workqueue
