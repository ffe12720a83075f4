// A bounded first-in first-out queue between threads. TrySend never blocks;
// Close wakes every receiver, and a closed queue still yields what it holds.
// A receiver that holds no thread while it waits is told by OnReady.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "base/mutex.h"

namespace unicorv::hoard::pkg::adt {

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity) {}

  // `f` runs after each send into an empty queue and after Close, on the
  // sender's thread outside the queue's lock (often inside the sender's
  // own: it must only pass the news on). Set once, before the first send.
  void OnReady(std::function<void()> f) {
    base::MutexLock lock(mu_);
    on_ready_ = std::move(f);
  }

  // False when the queue is full or closed.
  bool TrySend(T v) {
    bool tell;
    {
      base::MutexLock lock(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      tell = q_.empty() && on_ready_;
      q_.push_back(std::move(v));
      cv_.NotifyOne();
    }
    if (tell) on_ready_();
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
    bool tell;
    {
      base::MutexLock lock(mu_);
      tell = !closed_ && on_ready_;
      closed_ = true;
      cv_.NotifyAll();
    }
    if (tell) on_ready_();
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
  std::function<void()> on_ready_;  // set before any send, then only read
};

}  // namespace unicorv::hoard::pkg::adt
