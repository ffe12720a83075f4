#include "base/serial_turns.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/cores.h"
#include "base/log.h"

namespace unicorv::base {

size_t WaitingPoolBudget() { return std::max<size_t>(4, UsableCores()); }

WorkerPool& DeliveryPool() {
  // Its turns never wait on a peer: a thread per core runs them all.
  static ProcessPool pool({.name = "delivery", .max_threads = std::max<size_t>(4, UsableCores())});
  return pool.Get();
}

WorkerPool& WaitingPool() {
  // Its steps wait in a Blocking (a list, a watch call, a hand-over).
  static ProcessPool pool({.name = "waiting", .max_threads = WaitingPoolBudget()});
  return pool.Get();
}

// The turn this thread runs, and those it woke to run next here.
struct SerialTurns::Running {
  static constexpr size_t kMax = 8;
  WorkerPool* pool;
  SerialTurns* next[kMax] = {};  // a ring, in the order they were woken
  size_t head = 0, count = 0;

  bool Full() const { return count == kMax; }
  void Put(SerialTurns* t) { next[(head + count++) % kMax] = t; }
  SerialTurns* Take() {
    if (count == 0) return nullptr;
    SerialTurns* t = next[head];
    head = (head + 1) % kMax;
    --count;
    return t;
  }
};

thread_local SerialTurns::Running* SerialTurns::running_ = nullptr;

namespace {
// Turns run one after another on one thread before the rest go to the
// pool: a chain of hand-offs (watch, reflector, informer, its listeners)
// fits.
constexpr int kMaxInline = 16;
}  // namespace

void SerialTurns::Wake() {
  MutexLock l(mu_);
  if (closed_) return;
  if (scheduled_) {
    again_ = true;
    return;
  }
  Submit(true);
}

void SerialTurns::HandOverPutOff() {
  mutex_internal::t_before_wait = nullptr;
  Running* r = running_;
  if (r == nullptr) return;
  // Any lock may be held here (a put-off turn's own, by a Close waiting for
  // it). The delivery pool refuses none; one refused would run here after.
  Running kept{r->pool};
  while (SerialTurns* t = r->Take()) {
    if (!t->pool_.TrySubmitHolding([t] { t->Run(); })) kept.Put(t);
  }
  while (SerialTurns* t = kept.Take()) r->Put(t);
}

void SerialTurns::Submit(bool here) {
  scheduled_ = true;
  again_ = false;
  Running* r = running_;
  if (here && r != nullptr && r->pool == &pool_ && !r->Full() && !waits_on_peers_) {
    r->Put(this);
    mutex_internal::t_before_wait = &HandOverPutOff;
    return;
  }
  // The queue holds one task per SerialTurns at most, far below its limit.
  if (!pool_.TrySubmit([this] { Run(); })) {
    LogError("a pool refused a turn; its work waits for the next wake-up");
    scheduled_ = false;
    cv_.NotifyAll();
  }
}

void SerialTurns::Run() {
  Running r{&pool_};
  Running* const outer = running_;
  // Only the delivery pool's turns, which never wait on a peer.
  running_ = !waits_on_peers_ && &pool_ == &DeliveryPool() ? &r : nullptr;
  RunOne();
  for (int n = 1; n < kMaxInline; ++n) {
    SerialTurns* t = r.Take();
    if (t == nullptr) break;
    t->RunOne();  // `t` may be gone once it returns
  }
  mutex_internal::t_before_wait = nullptr;
  running_ = outer;
  while (SerialTurns* t = r.Take()) {
    if (!pool_.TrySubmit([t] { t->Run(); })) t->Run();  // the delivery pool refuses none
  }
}

void SerialTurns::RunOne() {
  {
    MutexLock l(mu_);
    if (closed_) {
      scheduled_ = false;
      cv_.NotifyAll();
      return;
    }
    again_ = false;
    runner_ = std::this_thread::get_id();
  }
  bool more;
  {
    std::optional<WorkerPool::Blocking> away;
    if (waits_on_peers_) away.emplace();
    more = turn_();
  }
  MutexLock l(mu_);
  runner_ = std::thread::id();
  if (!closed_ && (more || again_)) {
    Submit(false);  // behind the pool's other work
    return;
  }
  scheduled_ = false;
  cv_.NotifyAll();
}

void SerialTurns::Close() {
  MutexLock l(mu_);
  closed_ = true;
  if (runner_ == std::this_thread::get_id()) return;
  cv_.Wait(l, [&]() REQUIRES(mu_) { return !scheduled_; });
}

}  // namespace unicorv::base
