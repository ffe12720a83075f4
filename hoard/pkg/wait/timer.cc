#include "hoard/pkg/wait/timer.h"

#include <atomic>

#include "base/mutex.h"

namespace unicorv::hoard::pkg::wait {

TimerQueue::TimerQueue(base::clock::Clock& clock)
    : clock_(clock),
      real_(dynamic_cast<base::clock::RealClock*>(&clock) != nullptr),
      thread_([this](std::stop_token st) { Run(st); }) {}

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
    armed.wake = clock_.AfterFunc(when - clock_.SteadyNow(), [this] { Wake(); });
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
  if (sooner) cv_.NotifyOne();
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

ShardedTimerQueue::ShardedTimerQueue(base::clock::Clock& clock) {
  for (auto& q : queues_) q = std::make_unique<TimerQueue>(clock);
}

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
