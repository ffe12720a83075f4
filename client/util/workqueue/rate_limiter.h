// Retry delays for failed keys: per-key exponential back-off, one token
// bucket shared by all keys, and the largest answer of several limiters.
//
// Thread safety: every limiter may serve several queues and threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/clock/clock.h"
#include "base/thread_annotations.h"
#include "client/util/flowcontrol/throttle.h"

namespace unicorv::client::util::workqueue {

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // Records a failure of `item` and returns how long to wait before retrying.
  virtual base::clock::Duration When(const std::string& item) = 0;
  // Clears the item's record once it succeeded.
  virtual void Forget(const std::string& item) = 0;
  virtual int NumRequeues(const std::string& item) = 0;
};

// One bucket for all keys: 0 while tokens remain, else the wait for the
// token it took (so later callers wait longer). Keeps no per-key record.
class BucketRateLimiter final : public RateLimiter {
 public:
  explicit BucketRateLimiter(std::shared_ptr<flowcontrol::RateLimiter> bucket) : bucket_(std::move(bucket)) {}
  base::clock::Duration When(const std::string&) override { return bucket_->Reserve(); }
  void Forget(const std::string&) override {}
  int NumRequeues(const std::string&) override { return 0; }
  flowcontrol::RateLimiter& bucket() { return *bucket_; }

 private:
  std::shared_ptr<flowcontrol::RateLimiter> bucket_;
};

// base * 2^(failures so far), capped at max (also when the power is past
// what 64-bit nanoseconds hold).
class ItemExponentialFailureRateLimiter final : public RateLimiter {
 public:
  ItemExponentialFailureRateLimiter(base::clock::Duration base_delay, base::clock::Duration max_delay)
      : base_delay_(base_delay), max_delay_(max_delay) {}
  base::clock::Duration When(const std::string& item) override;
  void Forget(const std::string& item) override;
  int NumRequeues(const std::string& item) override;

 private:
  const base::clock::Duration base_delay_, max_delay_;
  base::Mutex mu_;
  std::unordered_map<std::string, int> failures_ GUARDED_BY(mu_);
};

// Asks every limiter (each records the failure) and answers the largest;
// 0 with none.
class MaxOfRateLimiter final : public RateLimiter {
 public:
  explicit MaxOfRateLimiter(std::vector<std::shared_ptr<RateLimiter>> limiters) : limiters_(std::move(limiters)) {}
  base::clock::Duration When(const std::string& item) override;
  void Forget(const std::string& item) override;
  int NumRequeues(const std::string& item) override;

 private:
  const std::vector<std::shared_ptr<RateLimiter>> limiters_;
};

std::shared_ptr<RateLimiter> NewMaxOfRateLimiter(std::vector<std::shared_ptr<RateLimiter>> limiters);

// The longer of a per-key back-off from 5 ms to 1000 s and a bucket of 100
// tokens refilled at 10 a second. `clock` (null: the real one) drives the
// bucket and must outlive the limiter.
std::shared_ptr<RateLimiter> DefaultControllerRateLimiter(base::clock::Clock* clock = nullptr);

}  // namespace unicorv::client::util::workqueue
