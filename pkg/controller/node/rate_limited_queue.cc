/*
 * A time-ordered queue of unique values and a rate-limited loop over it. UniqueQueue keeps a heap
 * ordered by ProcessAt and a set of known values; a value can leave the heap through
 * RemoveFromQueue yet stay in the set, and Add then refuses it until Remove or Clear drops it.
 * RateLimitedTimedQueue::Try runs an action on each head that is due, as long as the limiter
 * grants tokens. The queue and the limiter have separate locks.
 */
#include "pkg/controller/node/rate_limited_queue.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"

namespace unicorv::pkg::controller::node {

namespace flowcontrol = ::unicorv::client::util::flowcontrol;

namespace {

// Heap order for std::*_heap (a max-heap): the earliest ProcessAt on top.
bool Later(const TimedValue& a, const TimedValue& b) { return b.ProcessAt < a.ProcessAt; }

}  // namespace

bool UniqueQueue::Add(const TimedValue& v) {
  base::MutexLock l(mu_);
  if (set_.count(v.Value)) return false;
  heap_.push_back(v);
  std::push_heap(heap_.begin(), heap_.end(), Later);
  set_.insert(v.Value);
  return true;
}

void UniqueQueue::EraseAt(size_t i) {
  heap_.erase(heap_.begin() + static_cast<std::ptrdiff_t>(i));
  // Erasing from the middle breaks the heap order, so it is rebuilt. The caller must hold mu_.
  std::make_heap(heap_.begin(), heap_.end(), Later);
}

bool UniqueQueue::Replace(const TimedValue& v) {
  base::MutexLock l(mu_);
  for (size_t i = 0; i < heap_.size(); ++i) {
    if (heap_[i].Value != v.Value) continue;
    EraseAt(i);
    heap_.push_back(v);
    std::push_heap(heap_.begin(), heap_.end(), Later);
    return true;
  }
  return false;
}

bool UniqueQueue::RemoveFromQueue(const std::string& value) {
  base::MutexLock l(mu_);
  // set_ is only read here, which is what keeps a finished value from being added again.
  if (!set_.count(value)) return false;
  for (size_t i = 0; i < heap_.size(); ++i) {
    if (heap_[i].Value == value) {
      EraseAt(i);
      return true;
    }
  }
  return false;
}

bool UniqueQueue::Remove(const std::string& value) {
  base::MutexLock l(mu_);
  if (!set_.erase(value)) return false;
  for (size_t i = 0; i < heap_.size(); ++i) {
    if (heap_[i].Value == value) {
      EraseAt(i);
      break;
    }
  }
  return true;
}

bool UniqueQueue::Get(TimedValue* out) {
  base::MutexLock l(mu_);
  if (heap_.empty()) return false;
  std::pop_heap(heap_.begin(), heap_.end(), Later);
  *out = std::move(heap_.back());
  heap_.pop_back();
  set_.erase(out->Value);
  return true;
}

bool UniqueQueue::Head(TimedValue* out) const {
  base::MutexLock l(mu_);
  if (heap_.empty()) return false;
  *out = heap_.front();
  return true;
}

void UniqueQueue::Clear() {
  base::MutexLock l(mu_);
  heap_.clear();
  set_.clear();
}

bool UniqueQueue::Known(const std::string& value) const {
  base::MutexLock l(mu_);
  return set_.count(value) > 0;
}

RateLimitedTimedQueue::RateLimitedTimedQueue(float qps, clock::Clock* clk)
    : clock_(clk ? clk : &clock::RealClock::Get()) {
  base::MutexLock l(limiter_mu_);
  limiter_ = MakeLimiter(qps);
  qps_ = qps;
}

std::shared_ptr<flowcontrol::RateLimiter> RateLimitedTimedQueue::MakeLimiter(float qps) const {
  // The negated form also sends NaN to the limiter that grants nothing.
  if (!(qps > 0)) return flowcontrol::NewFakeNeverRateLimiter();
  auto l = flowcontrol::NewTokenBucketRateLimiterWithClock(qps, 1, clock_);
  if (!l.ok()) return flowcontrol::NewFakeNeverRateLimiter();
  return *l;
}

bool RateLimitedTimedQueue::Add(const std::string& value, std::any uid) {
  auto now = clock_->Now();
  return queue_.Add(TimedValue{value, std::move(uid), now, now});
}

void RateLimitedTimedQueue::Try(const ActionFunc& fn) {
  TimedValue head;
  bool have = queue_.Head(&head);
  base::MutexLock l(limiter_mu_);
  while (have) {
    // The token is spent before the time check, so a head that is not yet due still costs one.
    if (!limiter_->TryAccept()) {
      UNICORV_V(10)("Try rate limited for value: {}", head.Value);
      return;
    }
    auto now = clock_->Now();
    if (now < head.ProcessAt) return;
    // fn runs under limiter_mu_, which SwapLimiter and Rate also take, but without the queue's
    // lock, so it can add or remove values.
    auto [done, delay] = fn(head);
    if (done) {
      queue_.RemoveFromQueue(head.Value);
    } else {
      // The extra nanosecond puts even a delay of 0 after now, so under a clock that stands still
      // the value is not handed to fn again in this pass.
      head.ProcessAt = now + delay + std::chrono::nanoseconds(1);
      queue_.Replace(head);
    }
    have = queue_.Head(&head);
  }
}

void RateLimitedTimedQueue::SwapLimiter(float qps) {
  base::MutexLock l(limiter_mu_);
  bool old_never = !(qps_ > 0), new_never = !(qps > 0);
  // Rates of 0 or less all mean a limiter that grants nothing, so going from one to another keeps
  // the old limiter.
  if (qps_ == qps || (old_never && new_never)) return;
  auto next = MakeLimiter(qps);
  // Carries the old limiter's use over, a token at a time, until the new one
  // refuses: a bucket that refills continuously never shows the same
  // saturation twice, so waiting for it to stop changing would spin for
  // ever (holding the lock every pass of the node controller needs).
  while (limiter_->Saturation() > next->Saturation()) {
    if (!next->TryAccept()) break;
  }
  limiter_->Stop();
  limiter_ = std::move(next);
  qps_ = qps;
}

float RateLimitedTimedQueue::Rate() const {
  base::MutexLock l(limiter_mu_);
  return qps_;
}

}  // namespace unicorv::pkg::controller::node
