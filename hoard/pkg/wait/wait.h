// Waiting for results by request ID (List) and for an index to be reached
// (TimeList). A proposer registers its ID before proposing; the apply worker
// triggers it with the result, exactly once. A waiter either blocks (Wait) or
// subscribes a callback, so that no thread is held while it waits. Values are
// typed: a list carries one type, chosen by its owner (a std::variant when a
// waiter may get one of several kinds).
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/mutex.h"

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
    for (auto& cb : Close(std::move(value))) cb(ClosedValue());
  }
  // Delivers like Deliver but hands the subscribers back instead of running
  // them: the caller runs each once, with Value(), wherever it likes (while
  // this notifier lives). Empty when delivery had already happened.
  std::vector<Callback> Close(std::optional<T> value) {
    std::vector<Callback> subscribers;
    {
      base::MutexLock lock(mu_);
      if (closed_) return {};
      closed_ = true;
      value_ = std::move(value);
      subscribers.swap(subscribers_);
    }
    cv_.NotifyAll();
    return subscribers;
  }
  // The delivered value, for subscribers handed out by Close.
  // REQUIRES: delivered.
  const std::optional<T>& Value() const { return ClosedValue(); }
  // Runs `cb` with the delivered value once delivery happens: on the
  // delivering thread, or at once on this one when it already happened.
  // Subscribers are kept until delivery.
  void Subscribe(Callback cb) {
    {
      base::MutexLock lock(mu_);
      if (!closed_) {
        subscribers_.push_back(std::move(cb));
        return;
      }
    }
    cb(ClosedValue());
  }
  bool Delivered() const {
    base::MutexLock lock(mu_);
    return closed_;
  }
  // Waits until delivery, the deadline (none: no limit) or a stop request.
  // Delivery wins when it has already happened.
  Outcome Wait(std::optional<Clock::time_point> deadline, const std::stop_token& stop) {
    base::MutexLock lock(mu_);
    auto done = [this]() REQUIRES(mu_) { return closed_; };
    if (deadline) {
      cv_.WaitUntil(lock, stop, *deadline, done);
    } else {
      cv_.Wait(lock, stop, done);
    }
    if (closed_) return Outcome::kDelivered;
    return stop.stop_requested() ? Outcome::kStopped : Outcome::kDeadline;
  }
  // The delivered value; empty when none was given or not yet delivered.
  std::optional<T> Take() {
    base::MutexLock lock(mu_);
    return std::move(value_);
  }

 private:
  // The value once closed: it no longer changes then, except by Take, which a
  // subscribing owner does not call; so subscribers read it without the lock.
  const std::optional<T>& ClosedValue() const NO_THREAD_SAFETY_ANALYSIS { return value_; }

  mutable base::Mutex mu_;
  base::CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::optional<T> value_ GUARDED_BY(mu_);
  std::vector<Callback> subscribers_ GUARDED_BY(mu_);
};

// Waiters are spread over shards by ID, each with its own lock: proposers
// register and the apply worker triggers at once without meeting on one.
template <typename T>
class List {
 public:
  // A waiter that only hands its value on (to a loop of its own, say): it
  // takes the value itself, with no notifier between, and the apply worker
  // gives it out with TakeQuick and hands it over.
  class Receiver {
   public:
    virtual ~Receiver() = default;
    // Called once, on the delivering thread.
    virtual void Receive(std::optional<T> value) = 0;
  };

  // Ends the process when `id` is already registered.
  std::shared_ptr<Notifier<T>> Register(uint64_t id) {
    auto n = std::make_shared<Notifier<T>>();
    Insert(id, Waiter{n, nullptr});
    return n;
  }
  // Register, for a receiver (not null).
  void RegisterQuick(uint64_t id, std::shared_ptr<Receiver> r) { Insert(id, Waiter{nullptr, std::move(r)}); }
  // The receiver of `id`, forgotten here; null when `id` is not registered
  // or registered with a notifier (which is kept).
  std::shared_ptr<Receiver> TakeQuick(uint64_t id) {
    Shard& sh = ShardOf(id);
    base::MutexLock lock(sh.mu);
    auto it = sh.m.find(id);
    if (it == sh.m.end() || !it->second.quick) return nullptr;
    auto r = std::move(it->second.quick);
    sh.m.erase(it);
    return r;
  }
  // Delivers to the waiter of `id` and forgets it; unknown IDs are ignored.
  void Trigger(uint64_t id, std::optional<T> value) {
    Waiter w;
    {
      Shard& sh = ShardOf(id);
      base::MutexLock lock(sh.mu);
      auto it = sh.m.find(id);
      if (it == sh.m.end()) return;
      w = std::move(it->second);
      sh.m.erase(it);
    }
    w.Deliver(std::move(value));
  }
  // Delivers `value` to every waiter and forgets them all.
  void TriggerAll(const std::optional<T>& value) {
    for (auto& sh : shards_) {
      absl::flat_hash_map<uint64_t, Waiter> all;
      {
        base::MutexLock lock(sh.mu);
        all.swap(sh.m);
      }
      for (auto& [id, w] : all) w.Deliver(value);
    }
  }
  bool IsRegistered(uint64_t id) {
    Shard& sh = ShardOf(id);
    base::MutexLock lock(sh.mu);
    return sh.m.contains(id);
  }

 private:
  static constexpr size_t kShards = 64;
  // One of the two.
  struct Waiter {
    std::shared_ptr<Notifier<T>> n;
    std::shared_ptr<Receiver> quick;
    void Deliver(std::optional<T> value) {
      if (n) return n->Deliver(std::move(value));
      quick->Receive(std::move(value));
    }
  };
  // Open addressing: a registration allocates nothing of its own, so the
  // apply worker's erase frees nothing a proposer's thread allocated.
  struct alignas(64) Shard {
    base::Mutex mu;
    absl::flat_hash_map<uint64_t, Waiter> m GUARDED_BY(mu);
  };
  void Insert(uint64_t id, Waiter w) {
    Shard& sh = ShardOf(id);
    base::MutexLock lock(sh.mu);
    auto [it, inserted] = sh.m.try_emplace(id, std::move(w));
    if (!inserted) DuplicateID(id);
  }
  // Request IDs count up in their low bits; a multiplicative hash spreads
  // other ID shapes too.
  Shard& ShardOf(uint64_t id) { return shards_[(id * 0x9E3779B97F4A7C15ull) >> 58]; }

  std::array<Shard, kShards> shards_;
};

// Notifications that fire once an index at or above theirs was triggered.
class TimeList {
 public:
  // Several waiters of one index share a notification; an index already
  // reached gives one that has fired.
  std::shared_ptr<Notifier<>> Wait(uint64_t index);
  void Trigger(uint64_t index);

 private:
  base::Mutex mu_;
  uint64_t last_trigger_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::shared_ptr<Notifier<>>> m_ GUARDED_BY(mu_);
};

}  // namespace unicorv::hoard::pkg::wait
