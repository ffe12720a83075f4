#include "hoard/pkg/wait/timer.h"

namespace unicorv::hoard::pkg::wait {

TimerQueue::TimerQueue() : thread_([this](std::stop_token st) { Run(st); }) {}

TimerQueue::~TimerQueue() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

TimerQueue::Handle TimerQueue::At(Clock::time_point when, std::function<void()> fn) {
  bool earliest;
  Handle h;
  {
    std::lock_guard lock(mu_);
    h = ++next_;
    earliest = timers_.empty() || when < timers_.begin()->first.first;
    timers_.emplace(Key{when, h}, std::move(fn));
    when_.emplace(h, when);
  }
  if (earliest) cv_.notify_one();
  return h;
}

bool TimerQueue::Cancel(Handle h) {
  std::function<void()> fn;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  auto it = when_.find(h);
  if (it == when_.end()) return false;
  auto t = timers_.find(Key{it->second, h});
  fn = std::move(t->second);
  timers_.erase(t);
  when_.erase(it);
  return true;
}

size_t TimerQueue::Size() {
  std::lock_guard lock(mu_);
  return timers_.size();
}

void TimerQueue::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (timers_.empty()) {
      cv_.wait(lock, stop, [&] { return !timers_.empty(); });
      continue;
    }
    auto first = timers_.begin();
    if (first->first.first > Clock::now()) {
      auto until = first->first.first;
      // Woken early by an earlier timer, a stop, or nothing: look again.
      cv_.wait_until(lock, stop, until, [&] { return timers_.empty() || timers_.begin()->first.first < until; });
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    when_.erase(first->first.second);
    timers_.erase(first);
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
}

}  // namespace unicorv::hoard::pkg::wait
