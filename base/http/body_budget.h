// The bytes of request bodies one server holds at once, over all its
// connections: a body takes its share before it is read and gives it back
// once its handler is done, so many large bodies at once cost at most the
// budget, not their sum.
//
// Internal to base/http. Thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace unicorv::base::http::internal {

// How long a body waits for room before it is refused.
inline constexpr auto kBodyBudgetWait = std::chrono::seconds(1);
// A body of unknown length takes its share this much at a time.
inline constexpr size_t kBodyBudgetStep = 1 << 20;

class BodyBudget {
 public:
  explicit BodyBudget(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

  // A share of the budget, given back when dropped.
  class Hold {
   public:
    explicit Hold(BodyBudget& b) : b_(&b) {}
    ~Hold() { b_->Give(held_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Holds at least `n` bytes (never more than the whole budget), waiting
    // up to `wait` for room; false when none came.
    bool Reserve(size_t n, std::chrono::milliseconds wait) {
      n = std::min(n, b_->capacity_);
      if (n <= held_) return true;
      if (!b_->Take(n - held_, wait)) return false;
      held_ = n;
      return true;
    }
    size_t held() const { return held_; }

   private:
    BodyBudget* b_;
    size_t held_ = 0;
  };

  size_t in_use() const {
    base::MutexLock lock(mu_);
    return used_;
  }

 private:
  bool Take(size_t n, std::chrono::milliseconds wait) {
    base::MutexLock lock(mu_);
    if (!cv_.WaitFor(lock, wait, [&]() REQUIRES(mu_) { return used_ + n <= capacity_; })) return false;
    used_ += n;
    return true;
  }
  void Give(size_t n) {
    if (n == 0) return;
    base::MutexLock lock(mu_);
    used_ -= n;
    cv_.NotifyAll();
  }

  const size_t capacity_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  size_t used_ GUARDED_BY(mu_) = 0;
};

}  // namespace unicorv::base::http::internal
