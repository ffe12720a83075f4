// Waiting for results by request ID (List) and for an index to be reached
// (TimeList). A proposer registers its ID before proposing; the apply worker
// triggers it with the result, exactly once. A waiter either blocks (Wait) or
// subscribes a callback, so that no thread is held while it waits.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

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
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool closed_ = false;
  std::optional<std::any> value_;
  std::vector<Callback> subscribers_;
};

class Wait {
 public:
  virtual ~Wait() = default;
  // Ends the process with "dup id %x" when `id` is already registered.
  virtual std::shared_ptr<Notifier> Register(uint64_t id) = 0;
  // Delivers to the waiter of `id` and forgets it; unknown IDs are ignored.
  virtual void Trigger(uint64_t id, std::optional<std::any> value) = 0;
  virtual bool IsRegistered(uint64_t id) = 0;
  // Delivers `value` to every waiter and forgets them all.
  virtual void TriggerAll(const std::optional<std::any>& value) = 0;
};

class List : public Wait {
 public:
  std::shared_ptr<Notifier> Register(uint64_t id) override;
  void Trigger(uint64_t id, std::optional<std::any> value) override;
  bool IsRegistered(uint64_t id) override;
  void TriggerAll(const std::optional<std::any>& value) override;

 private:
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Notifier>> m_;
};

// Notifications that fire once an index at or above theirs was triggered.
class TimeList {
 public:
  // Several waiters of one index share a notification; an index already
  // reached gives one that has fired.
  std::shared_ptr<Notifier> Wait(uint64_t index);
  void Trigger(uint64_t index);

 private:
  std::mutex mu_;
  uint64_t last_trigger_ = 0;
  std::map<uint64_t, std::shared_ptr<Notifier>> m_;
};

}  // namespace unicorv::hoard::pkg::wait
