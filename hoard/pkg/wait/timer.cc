#include "hoard/pkg/wait/timer.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/mutex.h"

namespace unicorv::hoard::pkg::wait {

// The one thread of a ShardedTimerQueue: it runs each queue's due timers
// and sleeps until the earliest deadline of them all. A queue tells it of a
// deadline sooner than the one it promised to look at (Sooner), and a fake
// clock's timer tells it the clock moved (Kick).
class TimerQueue::Driver {
 public:
  explicit Driver(base::clock::Clock& clock)
      : clock_(clock), real_(dynamic_cast<base::clock::RealClock*>(&clock) != nullptr) {}
  ~Driver() { Stop(); }

  void Start(std::vector<TimerQueue*> queues) {
    queues_ = std::move(queues);
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  void Sooner(Clock::time_point when) {
    {
      base::MutexLock lock(mu_);
      // Awake, the thread may have passed the queue already: one more pass.
      if (!awake_ && when >= wake_at_) return;
      kicked_ = true;
    }
    cv_.NotifyOne();
  }
  void Kick() { Sooner(Clock::time_point::min()); }

 private:
  void Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        base::MutexLock lock(mu_);
        kicked_ = false;
        awake_ = true;
      }
      // Read without mu_: a fake clock's timers take it under the clock's lock.
      const Clock::time_point now = clock_.SteadyNow();
      Clock::time_point until = Clock::time_point::max();
      for (TimerQueue* q : queues_) until = std::min(until, q->RunDue(now));
      base::MutexLock lock(mu_);
      awake_ = false;
      wake_at_ = until;
      auto sooner = [&]() REQUIRES(mu_) { return kicked_; };
      if (until == Clock::time_point::max() || !real_) {
        cv_.Wait(lock, stop, sooner);
      } else {
        cv_.WaitUntil(lock, stop, until, sooner);
      }
    }
  }

  base::clock::Clock& clock_;
  const bool real_;
  std::vector<TimerQueue*> queues_;  // set before the thread starts
  base::Mutex mu_;
  base::CondVar cv_;
  bool awake_ GUARDED_BY(mu_) = false;
  bool kicked_ GUARDED_BY(mu_) = false;
  Clock::time_point wake_at_ GUARDED_BY(mu_) = Clock::time_point::max();
  std::jthread thread_;
};

TimerQueue::TimerQueue(base::clock::Clock& clock)
    : clock_(clock),
      real_(dynamic_cast<base::clock::RealClock*>(&clock) != nullptr),
      driver_(nullptr),
      thread_([this](std::stop_token st) { Run(st); }) {}

TimerQueue::TimerQueue(base::clock::Clock& clock, Driver* driver)
    : clock_(clock), real_(dynamic_cast<base::clock::RealClock*>(&clock) != nullptr), driver_(driver) {}

TimerQueue::~TimerQueue() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  // The fake clock's timers go before the rest: none may fire into a queue
  // being destroyed.
  std::map<Key, Armed> left;
  {
    base::MutexLock lock(mu_);
    left.swap(timers_);
  }
}

TimerQueue::Handle TimerQueue::At(Clock::time_point when, std::function<void()> fn) {
  Armed armed{std::move(fn), nullptr};
  if (!real_) {
    // Armed before the timer is known: a test that moves the clock once At
    // returned finds it waiting. Firing early only wakes the thread.
    armed.wake = clock_.AfterFunc(when - clock_.SteadyNow(), [this] {
      if (driver_) {
        driver_->Kick();
      } else {
        Wake();
      }
    });
  }
  bool sooner;
  Handle h;
  {
    base::MutexLock lock(mu_);
    h = ++next_;
    timers_.emplace(Key{when, h}, std::move(armed));
    when_.emplace(h, when);
    sooner = when < wake_at_;
    if (sooner) wake_at_ = when;
  }
  if (sooner) {
    if (driver_) {
      driver_->Sooner(when);
    } else {
      cv_.NotifyOne();
    }
  }
  return h;
}

void TimerQueue::Wake() {
  {
    base::MutexLock lock(mu_);
    woken_ = true;
  }
  cv_.NotifyOne();
}

bool TimerQueue::Cancel(Handle h) {
  Armed armed;  // destroyed outside the lock
  base::MutexLock lock(mu_);
  auto it = when_.find(h);
  if (it == when_.end()) return false;
  auto t = timers_.find(Key{it->second, h});
  armed = std::move(t->second);
  timers_.erase(t);
  when_.erase(it);
  return true;
}

size_t TimerQueue::Size() {
  base::MutexLock lock(mu_);
  return timers_.size();
}

void TimerQueue::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      base::MutexLock lock(mu_);
      woken_ = false;
    }
    // Read without mu_: a fake clock's timers take mu_ under the clock's lock.
    const Clock::time_point now = clock_.SteadyNow();
    base::MutexLock lock(mu_);
    // Awake: the queue is looked at before the next sleep, so arming now
    // needs no wake-up.
    wake_at_ = Clock::time_point::min();
    auto first = timers_.begin();
    if (first == timers_.end() || first->first.first > now) {
      // A cancelled timer keeps its wake-up (the queue is looked at then,
      // for nothing), so a later timer armed after it, as each request arms
      // one after the one before it ended, wakes no thread.
      const auto until = first == timers_.end() ? Clock::time_point::max() : first->first.first;
      wake_at_ = until;
      auto sooner = [&]() REQUIRES(mu_) { return wake_at_ < until || woken_; };
      if (until == Clock::time_point::max() || !real_) {
        cv_.Wait(lock, stop, sooner);
      } else {
        cv_.WaitUntil(lock, stop, until, sooner);
      }
      continue;
    }
    Armed armed = std::move(first->second);
    when_.erase(first->first.second);
    timers_.erase(first);
    lock.Unlock();
    armed.wake.reset();
    armed.fn();
  }
}

TimerQueue::Clock::time_point TimerQueue::RunDue(Clock::time_point now) {
  base::MutexLock lock(mu_);
  for (;;) {
    auto first = timers_.begin();
    if (first == timers_.end() || first->first.first > now) {
      // As Run: a cancelled timer keeps its wake-up, so the next timer armed
      // after it wakes no thread.
      wake_at_ = first == timers_.end() ? Clock::time_point::max() : first->first.first;
      return wake_at_;
    }
    Armed armed = std::move(first->second);
    when_.erase(first->first.second);
    timers_.erase(first);
    // While it runs, arming here needs no wake-up: the queue is looked at
    // again before the thread sleeps.
    wake_at_ = Clock::time_point::min();
    lock.Unlock();
    armed.wake.reset();
    armed.fn();
    lock.Lock();
  }
}

ShardedTimerQueue::ShardedTimerQueue(base::clock::Clock& clock)
    : driver_(std::make_unique<TimerQueue::Driver>(clock)) {
  std::vector<TimerQueue*> queues;
  for (auto& q : queues_) {
    q.reset(new TimerQueue(clock, driver_.get()));
    queues.push_back(q.get());
  }
  driver_->Start(std::move(queues));
}

ShardedTimerQueue::~ShardedTimerQueue() { driver_->Stop(); }

TimerQueue::Handle ShardedTimerQueue::At(Clock::time_point when, std::function<void()> fn) {
  static std::atomic<size_t> next_thread{0};
  thread_local const size_t mine = next_thread.fetch_add(1, std::memory_order_relaxed) % kQueues;
  return (queues_[mine]->At(when, std::move(fn)) << kBits) | mine;
}

bool ShardedTimerQueue::Cancel(Handle h) { return queues_[h & (kQueues - 1)]->Cancel(h >> kBits); }

size_t ShardedTimerQueue::Size() {
  size_t n = 0;
  for (auto& q : queues_) n += q->Size();
  return n;
}

}  // namespace unicorv::hoard::pkg::wait
