// Waiting for results by request ID (List) and for an index to be reached
// (TimeList). A proposer registers its ID before proposing; the apply worker
// triggers it with the result, exactly once. A waiter either blocks (Wait) or
// subscribes a callback, so that no thread is held while it waits. Values are
// typed: a list carries one type, chosen by its owner (a std::variant when a
// waiter may get one of several kinds).
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>
#include <vector>

namespace unicorv::hoard::pkg::wait {

// Ends the process with "dup id %x": two waiters of one ID is a bug.
[[noreturn]] void DuplicateID(uint64_t id);

// A one-value notification: delivered (closed) once, possibly with no value.
template <typename T = std::monostate>
class Notifier {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Outcome { kDelivered, kDeadline, kStopped };
  using Callback = std::function<void(const std::optional<T>&)>;

  // Only the first delivery counts. Subscribers run on the delivering
  // thread, after the lock is released.
  void Deliver(std::optional<T> value) {
    std::vector<Callback> subscribers;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      value_ = std::move(value);
      subscribers.swap(subscribers_);
    }
    cv_.notify_all();
    // value_ no longer changes once closed, except by Take, which a
    // subscribing owner does not call.
    for (auto& cb : subscribers) cb(value_);
  }
  // Runs `cb` with the delivered value once delivery happens: on the
  // delivering thread, or at once on this one when it already happened.
  // Subscribers are kept until delivery.
  void Subscribe(Callback cb) {
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        subscribers_.push_back(std::move(cb));
        return;
      }
    }
    cb(value_);
  }
  bool Delivered() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Waits until delivery, the deadline (none: no limit) or a stop request.
  // Delivery wins when it has already happened.
  Outcome Wait(std::optional<Clock::time_point> deadline, const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    auto done = [this] { return closed_; };
    if (deadline) {
      cv_.wait_until(lock, stop, *deadline, done);
    } else {
      cv_.wait(lock, stop, done);
    }
    if (closed_) return Outcome::kDelivered;
    return stop.stop_requested() ? Outcome::kStopped : Outcome::kDeadline;
  }
  // The delivered value; empty when none was given or not yet delivered.
  std::optional<T> Take() {
    std::lock_guard lock(mu_);
    return std::move(value_);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool closed_ = false;
  std::optional<T> value_;
  std::vector<Callback> subscribers_;
};

template <typename T>
class List {
 public:
  // Ends the process when `id` is already registered.
  std::shared_ptr<Notifier<T>> Register(uint64_t id) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = m_.try_emplace(id);
    if (!inserted) DuplicateID(id);
    it->second = std::make_shared<Notifier<T>>();
    return it->second;
  }
  // Delivers to the waiter of `id` and forgets it; unknown IDs are ignored.
  void Trigger(uint64_t id, std::optional<T> value) {
    std::shared_ptr<Notifier<T>> n;
    {
      std::lock_guard lock(mu_);
      auto it = m_.find(id);
      if (it == m_.end()) return;
      n = std::move(it->second);
      m_.erase(it);
    }
    n->Deliver(std::move(value));
  }
  // Delivers `value` to every waiter and forgets them all.
  void TriggerAll(const std::optional<T>& value) {
    std::map<uint64_t, std::shared_ptr<Notifier<T>>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(m_);
    }
    for (auto& [id, n] : all) n->Deliver(value);
  }
  bool IsRegistered(uint64_t id) {
    std::lock_guard lock(mu_);
    return m_.count(id) != 0;
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Notifier<T>>> m_;
};

// Notifications that fire once an index at or above theirs was triggered.
class TimeList {
 public:
  // Several waiters of one index share a notification; an index already
  // reached gives one that has fired.
  std::shared_ptr<Notifier<>> Wait(uint64_t index);
  void Trigger(uint64_t index);

 private:
  std::mutex mu_;
  uint64_t last_trigger_ = 0;
  std::map<uint64_t, std::shared_ptr<Notifier<>>> m_;
};

}  // namespace unicorv::hoard::pkg::wait
