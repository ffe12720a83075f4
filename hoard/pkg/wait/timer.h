// One thread that runs callbacks at their deadlines, for waits that hold no
// thread of their own. Arming and cancelling are cheap and wake the thread
// only when the earliest deadline moves closer. Deadlines are steady times of
// the queue's clock: under a fake clock a timer runs once a test moved the
// clock past its deadline (each timer waits on the clock from its arming on,
// so a test may move the clock as soon as At returned).
//
// Thread safety: every operation may be called from any thread, also from a
// callback. Callbacks run one at a time on the queue's thread, without its
// lock held; they must not block for long.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "base/clock/clock.h"
#include "base/mutex.h"

namespace unicorv::hoard::pkg::wait {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Handle = uint64_t;  // never 0

  explicit TimerQueue(base::clock::Clock& clock = base::clock::RealClock::Get());
  // Stops the thread; callbacks not yet run are dropped without running.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs `fn` once `when` has passed (soon, when it already has).
  Handle At(Clock::time_point when, std::function<void()> fn);
  // Forgets a timer; false when it already ran, is running or is unknown.
  bool Cancel(Handle h);
  // Armed timers, for tests and metrics.
  size_t Size();

 private:
  friend class ShardedTimerQueue;
  class Driver;
  // A queue without a thread of its own: `driver`'s thread runs its timers.
  TimerQueue(base::clock::Clock& clock, Driver* driver);
  // Runs the timers due by `now`, one at a time; returns the deadline of
  // the first one left (max: none). The driver's thread calls it.
  Clock::time_point RunDue(Clock::time_point now);

  using Key = std::pair<Clock::time_point, Handle>;
  struct Armed {
    std::function<void()> fn;
    // A fake clock's timer that wakes the thread at the deadline.
    std::unique_ptr<base::clock::Timer> wake;
  };
  void Run(std::stop_token stop);
  // The fake clock's timer callback (run under the clock's lock: the clock
  // is never used under mu_).
  void Wake();

  base::clock::Clock& clock_;
  const bool real_;  // the real clock: the thread sleeps on mu_ until deadlines
  Driver* const driver_;  // null: the queue's own thread
  base::Mutex mu_;
  base::CondVar cv_;
  Handle next_ GUARDED_BY(mu_) = 0;
  bool woken_ GUARDED_BY(mu_) = false;  // a fake clock's timer fired
  std::map<Key, Armed> timers_ GUARDED_BY(mu_);
  // Open addressing: arming a timer allocates no entry here.
  absl::flat_hash_map<Handle, Clock::time_point> when_ GUARDED_BY(mu_);
  // When the thread looks at the queue again without being woken: min
  // while it is awake, else the end of its sleep.
  Clock::time_point wake_at_ GUARDED_BY(mu_) = Clock::time_point::min();
  std::jthread thread_;  // last: started once the rest exists
};

// Timers spread over a few queues, each with its own lock, and one thread
// that runs them all: the request path arms and cancels a timer per request
// from many threads at once. Each caller thread arms on a queue of its own
// choosing; a handle names its queue. Timers of different queues run in no
// order among them, one at a time.
class ShardedTimerQueue {
 public:
  using Clock = TimerQueue::Clock;
  using Handle = TimerQueue::Handle;  // never 0

  explicit ShardedTimerQueue(base::clock::Clock& clock = base::clock::RealClock::Get());
  ~ShardedTimerQueue();  // stops the thread; timers not yet run are dropped
  Handle At(Clock::time_point when, std::function<void()> fn);
  bool Cancel(Handle h);
  size_t Size();

 private:
  static constexpr unsigned kBits = 2;
  static constexpr size_t kQueues = size_t{1} << kBits;
  std::unique_ptr<TimerQueue::Driver> driver_;
  std::array<std::unique_ptr<TimerQueue>, kQueues> queues_;
};

}  // namespace unicorv::hoard::pkg::wait
