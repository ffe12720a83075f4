// The time source that code with timers, back-off, leases, TTLs and
// time-outs takes as a parameter, so that tests can drive time.
//
// RealClock is the system's wall and steady clocks with timers served by one
// background thread. FakeClock stands still until a test moves it; its timers and tickers
// fire, in deadline order, inside SetTime/Step. Timers deliver their firing
// time into a TimeChannel with room for one value; a delivery into a full
// channel is dropped (so a slow consumer of a ticker loses ticks rather than
// piling them up).
//
// Thread safety: every class here may be used from any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/mutex.h"

namespace unicorv::base::clock {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::system_clock::time_point;
// For intervals and deadlines that must not jump with the wall clock.
using SteadyTime = std::chrono::steady_clock::time_point;

// The most seconds a span taken from outside (a time-out, a grace period, a
// deadline) is held to: half of what a Duration holds, so a now, or another
// span so held, can still be added to it without wrapping around.
inline constexpr int64_t kLongestSeconds = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count() / 2;
// `seconds` as a Duration, held to kLongestSeconds.
constexpr Duration HeldSeconds(int64_t seconds) {
  return std::chrono::seconds(seconds < kLongestSeconds ? seconds : kLongestSeconds);
}

namespace internal {
struct Waiter;
class TimerQueue;
}  // namespace internal

// A mailbox of times with room for one value.
class TimeChannel {
 public:
  TimeChannel() = default;
  TimeChannel(const TimeChannel&) = delete;
  TimeChannel& operator=(const TimeChannel&) = delete;

  // Stores t unless a value is already waiting; returns whether it was stored.
  bool TrySend(Time t);
  std::optional<Time> TryReceive();
  // Blocks for a value; nullopt when `stop` was requested first.
  std::optional<Time> Receive(std::stop_token stop = {});

 private:
  friend int Select(std::stop_token, std::initializer_list<TimeChannel*>, Time*);
  base::Mutex mu_;
  std::optional<Time> value_ GUARDED_BY(mu_);
  std::vector<internal::Waiter*> waiters_ GUARDED_BY(mu_);
};

// Blocks until one of `channels` (null entries are ignored) holds a value,
// takes it into *out (when given) and returns the channel's index; returns -1
// when `stop` is requested first. When several are ready, the first wins.
int Select(std::stop_token stop, std::initializer_list<TimeChannel*> channels, Time* out = nullptr);

// Fires once per arming into C().
class Timer {
 public:
  virtual ~Timer() = default;
  virtual TimeChannel& C() = 0;
  // Disarms; true when this call stopped an armed timer. A value already in
  // C() stays there.
  virtual bool Stop() = 0;
  // Re-arms for d from now; true when the timer was still armed.
  virtual bool Reset(Duration d) = 0;
};

// Fires every period into C() until stopped.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual TimeChannel& C() = 0;
  virtual void Stop() = 0;
};

// The part of a clock that only reads the time.
class PassiveClock {
 public:
  virtual ~PassiveClock() = default;
  virtual Time Now() const = 0;
  virtual SteadyTime SteadyNow() const = 0;
  // The zero time stands for "never", so it is the longest time ago.
  Duration Since(Time t) const {
    if (t == Time{}) return Duration::max();
    return std::chrono::duration_cast<Duration>(Now() - t);
  }
  Duration Since(SteadyTime t) const { return std::chrono::duration_cast<Duration>(SteadyNow() - t); }
};

class Clock : public PassiveClock {
 public:
  // A channel that receives the time once, after d.
  virtual std::shared_ptr<TimeChannel> After(Duration d) = 0;
  virtual std::unique_ptr<Timer> NewTimer(Duration d) = 0;
  // A timer that calls fn once d has passed instead of delivering into C():
  // on the clock's timer thread (a fake clock: inside the call that moves
  // it). fn runs under the clock's timer lock, so it must be short and must
  // not use the clock; once Stop or the timer's destructor returns, fn
  // neither runs nor is running.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
  // REQUIRES: d > 0.
  virtual std::unique_ptr<Ticker> NewTicker(Duration d) = 0;
  // A channel that receives the time every d for the life of the process.
  // REQUIRES: d > 0.
  virtual std::shared_ptr<TimeChannel> Tick(Duration d) = 0;
  // Waits d; false when `stop` was requested first.
  virtual bool Sleep(Duration d, std::stop_token stop = {}) = 0;
};

class RealClock final : public Clock {
 public:
  // The process-wide instance; it has no state of its own.
  static RealClock& Get();

  Time Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  std::shared_ptr<TimeChannel> After(Duration d) override;
  std::unique_ptr<Timer> NewTimer(Duration d) override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;
  std::unique_ptr<Ticker> NewTicker(Duration d) override;
  std::shared_ptr<TimeChannel> Tick(Duration d) override;
  bool Sleep(Duration d, std::stop_token stop = {}) override;
};

// A clock that moves only when told to. Its steady time starts at an
// arbitrary point and moves with the wall time, except that SetTime to an
// earlier time does not move it back.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::hours(24 * 365 * 50)));
  ~FakeClock() override;

  Time Now() const override;
  SteadyTime SteadyNow() const override;
  std::shared_ptr<TimeChannel> After(Duration d) override;
  std::unique_ptr<Timer> NewTimer(Duration d) override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;
  std::unique_ptr<Ticker> NewTicker(Duration d) override;
  std::shared_ptr<TimeChannel> Tick(Duration d) override;
  // Blocks until the clock has been moved past now + d, or `stop`.
  bool Sleep(Duration d, std::stop_token stop = {}) override;

  // Moves the clock and fires everything due, earliest first.
  void SetTime(Time t);
  void Step(Duration d);
  // Number of armed timers and tickers (a Sleep counts as one).
  size_t Waiters() const;
  // Blocks until at least n timers or tickers are armed; lets a test move the
  // clock only once the code under test waits on it.
  void BlockUntilWaiters(size_t n) const;

 private:
  std::shared_ptr<internal::TimerQueue> queue_;
};

}  // namespace unicorv::base::clock
