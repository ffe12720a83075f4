// A first-in first-out queue with a fixed room: a writer waits while it is
// full, a reader while it is empty; both waits end early with a stop.
//
// Thread safety: any number of writers and readers.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <stop_token>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace unicorv::base {

template <typename T>
class BoundedQueue {
 public:
  // REQUIRES: room > 0.
  explicit BoundedQueue(size_t room) : room_(room) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room; false (and `v` dropped) when `stop` came first.
  bool Push(T v, std::stop_token stop = {}) {
    MutexLock l(mu_);
    if (!cv_.Wait(l, stop, [&]() REQUIRES(mu_) { return q_.size() < room_; })) return false;
    q_.push_back(std::move(v));
    cv_.NotifyAll();
    return true;
  }
  // Waits for a value; nullopt when `stop` came first.
  std::optional<T> Pop(std::stop_token stop = {}) {
    MutexLock l(mu_);
    if (!cv_.Wait(l, stop, [&]() REQUIRES(mu_) { return !q_.empty(); })) return std::nullopt;
    return Take();
  }
  std::optional<T> TryPop() {
    MutexLock l(mu_);
    if (q_.empty()) return std::nullopt;
    return Take();
  }
  size_t Size() const {
    MutexLock l(mu_);
    return q_.size();
  }

 private:
  T Take() REQUIRES(mu_) {
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.NotifyAll();
    return v;
  }

  const size_t room_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<T> q_ GUARDED_BY(mu_);
};

}  // namespace unicorv::base
