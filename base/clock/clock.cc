#include "base/clock/clock.h"

#include <algorithm>
#include <functional>
#include <thread>
#include <utility>

#include "base/mutex.h"

namespace unicorv::base::clock {
namespace internal {

struct Waiter {
  base::Mutex mu;
  base::CondVar cv;
  bool ready GUARDED_BY(mu) = false;
};

// Armed timers and tickers by deadline (nanoseconds on the queue's own time
// line). Deliveries happen under mu_; channel locks nest inside it.
class TimerQueue {
 public:
  virtual ~TimerQueue() = default;

  // Delivers into `ch`, or (a one-shot with fn) calls fn.
  uint64_t Add(Duration after, Duration period, std::shared_ptr<TimeChannel> ch,
               std::shared_ptr<const std::function<void()>> fn = nullptr) {
    base::MutexLock lock(mu_);
    uint64_t id = next_id_++;
    int64_t deadline = NowNsLocked() + std::max<int64_t>(after.count(), 0);
    entries_.emplace(Key{deadline, id}, Entry{period.count(), std::move(ch), std::move(fn)});
    deadline_of_.emplace(id, deadline);
    ++generation_;
    // Due at once: deliver now rather than at the next move of the clock.
    if (deadline <= NowNsLocked()) FireDueLocked(NowNsLocked());
    if (WakeOnEveryChange() || entries_.empty() || entries_.begin()->first == Key{deadline, id}) {
      changed_.NotifyAll();
    }
    return id;
  }

  // True when the entry was still armed.
  bool Remove(uint64_t id) {
    base::MutexLock lock(mu_);
    auto it = deadline_of_.find(id);
    if (it == deadline_of_.end()) return false;
    entries_.erase(Key{it->second, id});
    deadline_of_.erase(it);
    ++generation_;
    if (WakeOnEveryChange()) changed_.NotifyAll();
    return true;
  }

  size_t Size() const {
    base::MutexLock lock(mu_);
    return entries_.size();
  }

  void BlockUntilSize(size_t n) const {
    base::MutexLock lock(mu_);
    changed_.Wait(lock, [&]() REQUIRES(mu_) { return entries_.size() >= n; });
  }

 protected:
  using Key = std::pair<int64_t, uint64_t>;
  // Whether waiters need every change, or only a new earliest entry (the
  // real clock's thread, which wakes at the earliest due time anyway: a
  // removed entry costs it one early wake-up, not one per removal).
  virtual bool WakeOnEveryChange() const { return true; }
  struct Entry {
    int64_t period;
    std::shared_ptr<TimeChannel> ch;
    std::shared_ptr<const std::function<void()>> fn;
  };

  virtual int64_t NowNsLocked() const REQUIRES(mu_) = 0;
  virtual Time WallLocked() const REQUIRES(mu_) = 0;

  // Delivers everything due at `now`. A ticker moves to its first deadline
  // after now: ticks missed in between are dropped, never queued.
  void FireDueLocked(int64_t now) REQUIRES(mu_) {
    while (!entries_.empty() && entries_.begin()->first.first <= now) {
      auto node = entries_.extract(entries_.begin());
      auto [deadline, id] = node.key();
      Entry& e = node.mapped();
      if (e.fn) {
        (*e.fn)();
      } else {
        e.ch->TrySend(WallLocked());
      }
      if (e.period > 0) {
        int64_t next = deadline + e.period;
        if (next <= now) next += ((now - next) / e.period + 1) * e.period;
        node.key() = Key{next, id};
        deadline_of_[id] = next;
        entries_.insert(std::move(node));
      } else {
        deadline_of_.erase(id);
      }
      ++generation_;
    }
    changed_.NotifyAll();
  }

  mutable base::Mutex mu_;
  mutable base::CondVar changed_;
  std::map<Key, Entry> entries_ GUARDED_BY(mu_);
  std::map<uint64_t, int64_t> deadline_of_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  uint64_t generation_ GUARDED_BY(mu_) = 0;
};

class RealQueue final : public TimerQueue {
 public:
  RealQueue() : thread_([this](std::stop_token stop) { Run(stop); }) {}

 private:
  int64_t NowNsLocked() const override REQUIRES(mu_) {
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  Time WallLocked() const override REQUIRES(mu_) { return std::chrono::system_clock::now(); }
  // Connections arm and cancel a deadline per request: waking the timer
  // thread for each made them queue on its lock.
  bool WakeOnEveryChange() const override { return false; }

  void Run(std::stop_token stop) {
    base::MutexLock lock(mu_);
    while (!stop.stop_requested()) {
      uint64_t seen = generation_;
      auto changed = [&]() REQUIRES(mu_) { return generation_ != seen; };
      if (entries_.empty()) {
        changed_.Wait(lock, stop, changed);
      } else {
        auto due = std::chrono::steady_clock::time_point(Duration(entries_.begin()->first.first));
        changed_.WaitUntil(lock, stop, due, changed);
      }
      FireDueLocked(NowNsLocked());
    }
  }

  std::jthread thread_;
};

class FakeQueue final : public TimerQueue {
 public:
  explicit FakeQueue(Time start) : now_(start) {}

  Time Now() const {
    base::MutexLock lock(mu_);
    return now_;
  }
  SteadyTime SteadyNow() const {
    base::MutexLock lock(mu_);
    return steady_;
  }
  void SetTime(Time t) {
    base::MutexLock lock(mu_);
    if (t > now_) steady_ += t - now_;
    now_ = t;
    FireDueLocked(NowNsLocked());
  }

 private:
  int64_t NowNsLocked() const override REQUIRES(mu_) {
    return std::chrono::duration_cast<Duration>(now_.time_since_epoch()).count();
  }
  Time WallLocked() const override REQUIRES(mu_) { return now_; }

  Time now_ GUARDED_BY(mu_);
  SteadyTime steady_ GUARDED_BY(mu_){std::chrono::hours(1)};
};

}  // namespace internal

namespace {

class QueueTimer final : public Timer {
 public:
  // A timer with a function never delivers into its channel: it gets one
  // only if asked for it (thousands of watches each hold such a timer).
  QueueTimer(std::shared_ptr<internal::TimerQueue> q, Duration d, std::function<void()> fn = nullptr)
      : q_(std::move(q)),
        fn_(fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr),
        ch_(fn_ ? nullptr : std::make_shared<TimeChannel>()),
        id_(q_->Add(d, Duration(0), ch_, fn_)) {}
  // A timer stopped before (a request's deadline once it answered) is out
  // of the queue already: its end takes the queue's lock no second time.
  ~QueueTimer() override NO_THREAD_SAFETY_ANALYSIS {
    if (!removed_) q_->Remove(id_);
  }

  TimeChannel& C() override {
    base::MutexLock lock(mu_);
    if (!ch_) ch_ = std::make_shared<TimeChannel>();
    return *ch_;
  }
  bool Stop() override {
    base::MutexLock lock(mu_);
    if (removed_) return false;
    removed_ = true;
    return q_->Remove(id_);
  }
  bool Reset(Duration d) override {
    base::MutexLock lock(mu_);
    bool was_armed = !removed_ && q_->Remove(id_);
    id_ = q_->Add(d, Duration(0), ch_, fn_);
    removed_ = false;
    return was_armed;
  }

 private:
  const std::shared_ptr<internal::TimerQueue> q_;
  const std::shared_ptr<const std::function<void()>> fn_;
  base::Mutex mu_;
  std::shared_ptr<TimeChannel> ch_ GUARDED_BY(mu_);  // null until asked for while fn_ is set
  uint64_t id_ GUARDED_BY(mu_);
  bool removed_ GUARDED_BY(mu_) = false;  // by Stop, since the last arming
};

class QueueTicker final : public Ticker {
 public:
  QueueTicker(std::shared_ptr<internal::TimerQueue> q, Duration d)
      : q_(std::move(q)), ch_(std::make_shared<TimeChannel>()), id_(q_->Add(d, d, ch_)) {}
  ~QueueTicker() override { q_->Remove(id_); }
  TimeChannel& C() override { return *ch_; }
  void Stop() override { q_->Remove(id_); }

 private:
  const std::shared_ptr<internal::TimerQueue> q_;
  const std::shared_ptr<TimeChannel> ch_;
  const uint64_t id_;
};

std::shared_ptr<internal::TimerQueue> RealTimers() {
  // Never destroyed: timers may still be used while other statics go away.
  static auto* q = new std::shared_ptr<internal::TimerQueue>(std::make_shared<internal::RealQueue>());
  return *q;
}

}  // namespace

bool TimeChannel::TrySend(Time t) {
  base::MutexLock lock(mu_);
  if (value_) return false;
  value_ = t;
  for (internal::Waiter* w : waiters_) {
    base::MutexLock wl(w->mu);
    w->ready = true;
    w->cv.NotifyAll();
  }
  return true;
}

std::optional<Time> TimeChannel::TryReceive() {
  base::MutexLock lock(mu_);
  return std::exchange(value_, std::nullopt);
}

std::optional<Time> TimeChannel::Receive(std::stop_token stop) {
  Time t;
  if (Select(std::move(stop), {this}, &t) < 0) return std::nullopt;
  return t;
}

int Select(std::stop_token stop, std::initializer_list<TimeChannel*> channels, Time* out) {
  internal::Waiter w;
  for (TimeChannel* c : channels) {
    if (c == nullptr) continue;
    base::MutexLock lock(c->mu_);
    c->waiters_.push_back(&w);
  }
  auto unregister = [&] {
    for (TimeChannel* c : channels) {
      if (c == nullptr) continue;
      base::MutexLock lock(c->mu_);
      std::erase(c->waiters_, &w);
    }
  };
  for (;;) {
    int i = 0;
    for (TimeChannel* c : channels) {
      if (c != nullptr) {
        if (auto v = c->TryReceive()) {
          unregister();
          if (out != nullptr) *out = *v;
          return i;
        }
      }
      ++i;
    }
    base::MutexLock lock(w.mu);
    if (!w.cv.Wait(lock, stop, [&]() REQUIRES(w.mu) { return w.ready; })) {
      lock.Unlock();
      unregister();
      return -1;
    }
    w.ready = false;
  }
}

RealClock& RealClock::Get() {
  static RealClock* clock = new RealClock();
  return *clock;
}

std::shared_ptr<TimeChannel> RealClock::After(Duration d) {
  auto ch = std::make_shared<TimeChannel>();
  RealTimers()->Add(d, Duration(0), ch);
  return ch;
}

std::unique_ptr<Timer> RealClock::NewTimer(Duration d) {
  return std::make_unique<QueueTimer>(RealTimers(), d);
}

std::unique_ptr<Timer> RealClock::AfterFunc(Duration d, std::function<void()> fn) {
  return std::make_unique<QueueTimer>(RealTimers(), d, std::move(fn));
}

std::unique_ptr<Ticker> RealClock::NewTicker(Duration d) {
  return std::make_unique<QueueTicker>(RealTimers(), d);
}

std::shared_ptr<TimeChannel> RealClock::Tick(Duration d) {
  auto ch = std::make_shared<TimeChannel>();
  RealTimers()->Add(d, d, ch);
  return ch;
}

bool RealClock::Sleep(Duration d, std::stop_token stop) {
  BeforeWait();
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(d);
    return true;
  }
  base::Mutex mu;
  base::CondVar cv;
  base::MutexLock lock(mu);
  (void)cv.WaitFor(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

FakeClock::FakeClock(Time start) : queue_(std::make_shared<internal::FakeQueue>(start)) {}
FakeClock::~FakeClock() = default;

Time FakeClock::Now() const { return static_cast<internal::FakeQueue&>(*queue_).Now(); }
SteadyTime FakeClock::SteadyNow() const { return static_cast<internal::FakeQueue&>(*queue_).SteadyNow(); }

std::shared_ptr<TimeChannel> FakeClock::After(Duration d) {
  auto ch = std::make_shared<TimeChannel>();
  queue_->Add(d, Duration(0), ch);
  return ch;
}

std::unique_ptr<Timer> FakeClock::NewTimer(Duration d) { return std::make_unique<QueueTimer>(queue_, d); }

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  return std::make_unique<QueueTimer>(queue_, d, std::move(fn));
}

std::unique_ptr<Ticker> FakeClock::NewTicker(Duration d) {
  return std::make_unique<QueueTicker>(queue_, d);
}

std::shared_ptr<TimeChannel> FakeClock::Tick(Duration d) {
  auto ch = std::make_shared<TimeChannel>();
  queue_->Add(d, d, ch);
  return ch;
}

bool FakeClock::Sleep(Duration d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (d <= Duration(0)) return true;
  QueueTimer t(queue_, d);
  return t.C().Receive(std::move(stop)).has_value();
}

void FakeClock::SetTime(Time t) { static_cast<internal::FakeQueue&>(*queue_).SetTime(t); }
void FakeClock::Step(Duration d) { SetTime(Now() + d); }
size_t FakeClock::Waiters() const { return queue_->Size(); }
void FakeClock::BlockUntilWaiters(size_t n) const { queue_->BlockUntilSize(n); }

}  // namespace unicorv::base::clock
