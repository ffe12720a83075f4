#include "base/mutex.h"
#include "client/util/workqueue/queue.h"

namespace unicorv::client::util::workqueue {
namespace {

// The queue whose turn this thread runs and whose promised key its next Get
// takes (null: none, or taken).
thread_local const Queue* turn_queue = nullptr;

// Whole microseconds, truncated.
double SinceInMicroseconds(base::clock::Clock* clock, base::clock::Time start) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Now() - start).count();
  return static_cast<double>(ns / 1000);
}

}  // namespace

Queue::Queue(const std::string& name, base::clock::Clock* clock)
    : clock_(clock ? clock : &base::clock::RealClock::Get()), metrics_(internal::NewQueueMetrics(name)) {}

void Queue::Add(const std::string& item) {
  std::vector<std::function<void()>> ready;
  {
    base::MutexLock l(mu_);
    if (shutting_down_) return;
    Key& key = keys_[item];
    if (key.dirty) return;
    MetricAdd(key);
    key.dirty = true;
    // Done queues it once its worker lets go.
    if (key.processing) return;
    queue_.push_back(item);
    ready = TakeReady();
  }
  cond_.NotifyOne();
  Wake(std::move(ready));
}

std::optional<std::string> Queue::Get() {
  base::MutexLock l(mu_);
  // A worker woken for its key (a turn's) finds it here and waits for
  // nothing: what its thread put off to run next stays put.
  if (queue_.empty() && !shutting_down_) {
    cond_.Wait(l, [&]() REQUIRES(mu_) { return !queue_.empty() || shutting_down_; });
  }
  if (turn_queue == this) {
    turn_queue = nullptr;
    if (promised_ > 0) --promised_;
  }
  if (queue_.empty()) return std::nullopt;
  std::string item = std::move(queue_.front());
  queue_.pop_front();
  Key& key = keys_[item];
  MetricGet(key);
  key.processing = true;
  key.dirty = false;
  return item;
}

void Queue::Done(const std::string& item) {
  std::vector<std::function<void()>> ready;
  {
    base::MutexLock l(mu_);
    auto it = keys_.find(item);
    // Only a key handed out is let go: a stray second Done of a key added
    // again meanwhile would queue it twice, for two workers at once.
    if (it == keys_.end() || !it->second.processing) return;
    MetricDone(it->second);
    it->second.processing = false;
    if (!it->second.dirty) {
      keys_.erase(it);
      return;
    }
    queue_.push_back(item);
    ready = TakeReady();
  }
  cond_.NotifyOne();
  Wake(std::move(ready));
}

int Queue::Len() {
  base::MutexLock l(mu_);
  return static_cast<int>(queue_.size());
}

void Queue::ShutDown() {
  std::vector<std::function<void()>> ready;
  {
    base::MutexLock l(mu_);
    shutting_down_ = true;
    ready = TakeReady();
  }
  cond_.NotifyAll();
  Wake(std::move(ready));
}

bool Queue::ShuttingDown() {
  base::MutexLock l(mu_);
  return shutting_down_;
}

void Queue::NotifyWhenReady(std::function<void()> ready) {
  std::vector<std::function<void()>> now;
  {
    base::MutexLock l(mu_);
    waiters_.push_back(std::move(ready));
    now = TakeReady();
  }
  Wake(std::move(now));
}

void Queue::BeginTurn() { turn_queue = this; }

void Queue::EndTurn() {
  if (turn_queue != this) return;
  turn_queue = nullptr;
  std::vector<std::function<void()>> ready;
  {
    base::MutexLock l(mu_);
    if (promised_ > 0) --promised_;
    ready = TakeReady();
  }
  Wake(std::move(ready));
}

std::vector<std::function<void()>> Queue::TakeReady() {
  std::vector<std::function<void()>> ready;
  // After the shut-down a Get never waits: every waiter goes, promised or not.
  while (!waiters_.empty() && (shutting_down_ || queue_.size() > promised_)) {
    if (!shutting_down_) ++promised_;
    ready.push_back(std::move(waiters_.front()));
    waiters_.pop_front();
  }
  return ready;
}

void Queue::Wake(std::vector<std::function<void()>> ready) {
  for (auto& fn : ready) fn();
}

void Queue::MetricAdd(Key& key) {
  if (!metrics_.adds) return;
  metrics_.adds->Inc();
  metrics_.depth->Inc();
  if (!key.added) key.added = clock_->Now();
}

void Queue::MetricGet(Key& key) {
  if (!metrics_.adds) return;
  metrics_.depth->Dec();
  key.started = clock_->Now();
  if (key.added) {
    metrics_.latency->Observe(SinceInMicroseconds(clock_, *key.added));
    key.added.reset();
  }
}

void Queue::MetricDone(Key& key) {
  if (!metrics_.adds) return;
  if (key.started) {
    metrics_.work_duration->Observe(SinceInMicroseconds(clock_, *key.started));
    key.started.reset();
  }
}

std::shared_ptr<Interface> New() { return NewNamed(""); }
std::shared_ptr<Interface> NewNamed(const std::string& name) { return std::make_shared<Queue>(name); }

}  // namespace unicorv::client::util::workqueue
