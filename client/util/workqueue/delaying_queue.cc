/*
 * Holds keys back until a clock timer says they are due, then passes them to the inner work queue.
 * AddAfter records the key under a fresh generation number and arms a timer; Fired, on the clock's
 * side, only notes the key and posts Drain to a shared thread; Drain adds the keys whose
 * generation is still current. mu_ guards the waiting and fired keys, and timers are created and
 * destroyed outside it. Shutting down empties both collections, and destruction also waits for a
 * posted Drain.
 */
#include "client/util/workqueue/delaying_queue.h"

#include "base/clock/task_thread.h"
#include "base/mutex.h"

namespace unicorv::client::util::workqueue {

using base::clock::Duration;
using base::clock::Timer;

namespace {

// Created on first use and never deleted, so no static destructor can remove it while a queue
// still has a Drain posted.
base::clock::TaskThread& HandOver() {
  static auto* t = new base::clock::TaskThread();  // lives as long as the process
  return *t;
}

}  // namespace

DelayingQueue::DelayingQueue(const std::string& name, base::clock::Clock* clock)
    : clock_(clock ? clock : &base::clock::RealClock::Get()),
      queue_(name, clock_),
      retries_(internal::NewRetryMetric(name)) {}

DelayingQueue::~DelayingQueue() {
  // Must come before the wait: once stopped_ is set, Fired posts nothing more, so drain_posted_
  // can settle at false.
  ShutDown();
  // A posted Drain still refers to this queue.
  base::MutexLock l(mu_);
  cv_.Wait(l, [&]() REQUIRES(mu_) { return !drain_posted_; });
}

void DelayingQueue::AddAfter(const std::string& item, Duration d) {
  if (queue_.ShuttingDown()) return;
  // Counts each request accepted so far, including immediate ones and those dropped below because
  // an earlier time is already set.
  if (retries_) retries_->Inc();
  if (d <= Duration::zero()) {
    queue_.Add(item);
    return;
  }
  const base::clock::Time ready_at = clock_->Now() + d;
  std::unique_ptr<Timer> superseded;
  uint64_t generation;
  {
    base::MutexLock l(mu_);
    // Checked again under mu_, as ShutDown may have run since the first test.
    if (stopped_) return;
    auto it = waiting_.find(item);
    if (it != waiting_.end() && it->second.ready_at <= ready_at) return;
    // Numbers are never reused within a queue, so a replaced timer that fires anyway carries a
    // number that no longer matches.
    generation = ++next_generation_;
    if (it != waiting_.end()) {
      superseded = std::move(it->second.timer);
      it->second = Waiting{ready_at, generation, nullptr};
    } else {
      // The entry goes in before its timer exists, because the timer may fire before AfterFunc
      // returns and Drain must find the key by then.
      waiting_.emplace(item, Waiting{ready_at, generation, nullptr});
    }
  }
  // The clock is used outside mu_ only: its timers take mu_ under its lock.
  superseded.reset();
  auto timer = clock_->AfterFunc(d, [this, item, generation] { Fired(item, generation); });
  {
    base::MutexLock l(mu_);
    auto it = waiting_.find(item);
    if (it != waiting_.end() && it->second.generation == generation) it->second.timer = std::move(timer);
  }
  // Left over when superseded, shut down or already fired and taken.
  timer.reset();
}

void DelayingQueue::Fired(const std::string& item, uint64_t generation) {
  base::MutexLock l(mu_);
  if (stopped_) return;
  fired_.emplace_back(item, generation);
  if (drain_posted_) return;
  drain_posted_ = true;
  HandOver().Post([this] { Drain(); });
}

void DelayingQueue::Drain() {
  // Both vectors outlive the locked block, so adding keys and destroying timers happen without
  // mu_.
  std::vector<std::string> ready;
  std::vector<std::unique_ptr<Timer>> spent;
  {
    base::MutexLock l(mu_);
    auto fired = std::move(fired_);
    fired_.clear();
    for (auto& [item, generation] : fired) {
      auto it = waiting_.find(item);
      if (it == waiting_.end() || it->second.generation != generation) continue;
      spent.push_back(std::move(it->second.timer));
      waiting_.erase(it);
      ready.push_back(std::move(item));
    }
  }
  for (const auto& item : ready) queue_.Add(item);
  spent.clear();
  base::MutexLock l(mu_);
  if (!fired_.empty() && !stopped_) {
    // drain_posted_ stays true across the repost, which keeps Fired from posting a second Drain
    // and the destructor waiting.
    HandOver().Post([this] { Drain(); });  // fired while this one ran
    return;
  }
  drain_posted_ = false;
  // Notifying with mu_ still held keeps the destructor from finishing, and cv_ from going away,
  // during this call.
  cv_.NotifyAll();
}

void DelayingQueue::ShutDown() {
  queue_.ShutDown();
  std::vector<std::unique_ptr<Timer>> timers;
  {
    base::MutexLock l(mu_);
    stopped_ = true;
    // Timers are only moved out here and destroyed after mu_ is released, since destroying one may
    // need the clock's lock.
    for (auto& [item, w] : waiting_) timers.push_back(std::move(w.timer));
    waiting_.clear();
    fired_.clear();
  }
  cv_.NotifyAll();
  timers.clear();
}

std::shared_ptr<DelayingInterface> NewDelayingQueue() { return NewNamedDelayingQueue(""); }
std::shared_ptr<DelayingInterface> NewNamedDelayingQueue(const std::string& name) {
  return std::make_shared<DelayingQueue>(name);
}

}  // namespace unicorv::client::util::workqueue
