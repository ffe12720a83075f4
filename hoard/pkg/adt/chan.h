// A bounded first-in first-out queue between threads. TrySend never blocks;
// Close wakes every receiver, and a closed queue still yields what it holds.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>

#include "base/mutex.h"

namespace unicorv::hoard::pkg::adt {

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity) {}

  // False when the queue is full or closed.
  bool TrySend(T v) {
    base::MutexLock lock(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.NotifyOne();
    return true;
  }
  // Blocks for an item; nothing once the queue is closed and drained.
  std::optional<T> Recv() {
    base::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || !q_.empty(); });
    return PopLocked();
  }
  template <typename Rep, typename Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> d) {
    base::MutexLock lock(mu_);
    cv_.WaitFor(lock, d, [&]() REQUIRES(mu_) { return closed_ || !q_.empty(); });
    return PopLocked();
  }
  std::optional<T> TryRecv() {
    base::MutexLock lock(mu_);
    return PopLocked();
  }
  void Close() {
    base::MutexLock lock(mu_);
    closed_ = true;
    cv_.NotifyAll();
  }
  bool Closed() const {
    base::MutexLock lock(mu_);
    return closed_;
  }
  size_t Size() const {
    base::MutexLock lock(mu_);
    return q_.size();
  }

 private:
  std::optional<T> PopLocked() REQUIRES(mu_) {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

  const size_t cap_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<T> q_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace unicorv::hoard::pkg::adt
