// A bounded first-in first-out queue between threads. TrySend never blocks;
// Close wakes every receiver, and a closed queue still yields what it holds.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace unicorv::hoard::pkg::adt {

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity) {}

  // False when the queue is full or closed.
  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_one();
    return true;
  }
  // Blocks for an item; nothing once the queue is closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !q_.empty(); });
    return PopLocked();
  }
  template <typename Rep, typename Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return closed_ || !q_.empty(); });
    return PopLocked();
  }
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }

 private:
  std::optional<T> PopLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace unicorv::hoard::pkg::adt
