// The merged updates on their way to the agent's main loop: a queue of a
// fixed room whose sender waits while it is full; closing it wakes both
// ends, so a stopping agent never leaves a source blocked in a send.
#pragma once

#include <deque>
#include <optional>
#include <stop_token>

#include "base/mutex.h"

namespace unicorv::pkg::corvlet::config {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t room) : room_(room) {}

  // False once closed.
  bool Send(T v) {
    base::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || items_.size() < room_; });
    if (closed_) return false;
    items_.push_back(std::move(v));
    cv_.NotifyAll();
    return true;
  }
  // The next item; none once closed and drained, or on `stop`.
  std::optional<T> Receive(std::stop_token stop = {}) {
    base::MutexLock lock(mu_);
    cv_.Wait(lock, stop, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.NotifyAll();
    return v;
  }
  // The next item, waiting at most until `deadline`.
  template <typename TimePoint>
  std::optional<T> ReceiveUntil(std::stop_token stop, TimePoint deadline) {
    base::MutexLock lock(mu_);
    cv_.WaitUntil(lock, stop, deadline, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.NotifyAll();
    return v;
  }
  bool Closed() const {
    base::MutexLock lock(mu_);
    return closed_;
  }
  // The next item if one is waiting.
  std::optional<T> TryReceive() {
    base::MutexLock lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.NotifyAll();
    return v;
  }
  void Close() {
    base::MutexLock lock(mu_);
    closed_ = true;
    cv_.NotifyAll();
  }
  size_t Size() const {
    base::MutexLock lock(mu_);
    return items_.size();
  }

 private:
  const size_t room_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace unicorv::pkg::corvlet::config
