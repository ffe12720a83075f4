// Waiting for results by request ID (List) and for an index to be reached
// (TimeList). A proposer registers its ID before proposing; the apply worker
// triggers it with the result, exactly once. A waiter either blocks (Wait) or
// subscribes a callback, so that no thread is held while it waits.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/mutex.h"

namespace unicorv::hoard::pkg::wait {

// A one-value notification: delivered (closed) once, possibly with no value.
class Notifier {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Outcome { kDelivered, kDeadline, kStopped };
  using Callback = std::function<void(const std::optional<std::any>&)>;

  // Only the first delivery counts. Subscribers run on the delivering
  // thread, after the lock is released.
  void Deliver(std::optional<std::any> value);
  // Runs `cb` with the delivered value once delivery happens: on the
  // delivering thread, or at once on this one when it already happened.
  // Subscribers are kept until delivery.
  void Subscribe(Callback cb);
  bool Delivered() const;
  // Waits until delivery, the deadline (none: no limit) or a stop request.
  // Delivery wins when it has already happened.
  Outcome Wait(std::optional<Clock::time_point> deadline, const std::stop_token& stop);
  // The delivered value; empty when none was given or not yet delivered.
  std::optional<std::any> Take();

 private:
  // The value once closed: it no longer changes then, except by Take, which a
  // subscribing owner does not call; so subscribers read it without the lock.
  const std::optional<std::any>& ClosedValue() const NO_THREAD_SAFETY_ANALYSIS { return value_; }

  mutable base::Mutex mu_;
  base::CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::optional<std::any> value_ GUARDED_BY(mu_);
  std::vector<Callback> subscribers_ GUARDED_BY(mu_);
};

class Wait {
 public:
  virtual ~Wait() = default;
  // Ends the process with "dup id %x" when `id` is already registered.
  virtual std::shared_ptr<Notifier> Register(uint64_t id) = 0;
  // Delivers to the waiter of `id` and forgets it; unknown IDs are ignored.
  virtual void Trigger(uint64_t id, std::optional<std::any> value) = 0;
  virtual bool IsRegistered(uint64_t id) = 0;
};

class List : public Wait {
 public:
  std::shared_ptr<Notifier> Register(uint64_t id) override;
  void Trigger(uint64_t id, std::optional<std::any> value) override;
  bool IsRegistered(uint64_t id) override;

 private:
  base::Mutex mu_;
  std::map<uint64_t, std::shared_ptr<Notifier>> m_ GUARDED_BY(mu_);
};

// Notifications that fire once an index at or above theirs was triggered.
class TimeList {
 public:
  // Several waiters of one index share a notification; an index already
  // reached gives one that has fired.
  std::shared_ptr<Notifier> Wait(uint64_t index);
  void Trigger(uint64_t index);

 private:
  base::Mutex mu_;
  uint64_t last_trigger_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::shared_ptr<Notifier>> m_ GUARDED_BY(mu_);
};

}  // namespace unicorv::hoard::pkg::wait
