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

// The turn this thread runs, and the one it woke to run next here.
struct SerialTurns::Running {
  WorkerPool* pool;
  SerialTurns* next = nullptr;
};

thread_local SerialTurns::Running* SerialTurns::running_ = nullptr;

namespace {
// Turns run one after another on one thread before the next goes to the
// pool: a chain of hand-offs (watch, reflector, informer, listener) fits.
constexpr int kMaxInline = 8;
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
  if (r == nullptr || r->next == nullptr) return;
  SerialTurns* t = std::exchange(r->next, nullptr);
  // Any lock may be held here (`t`'s own, by a Close waiting for it).
  if (!t->pool_.TrySubmitHolding([t] { t->Run(); })) r->next = t;  // the delivery pool refuses none
}

void SerialTurns::Submit(bool here) {
  scheduled_ = true;
  again_ = false;
  Running* r = running_;
  if (here && r != nullptr && r->pool == &pool_ && r->next == nullptr && !waits_on_peers_) {
    r->next = this;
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
  SerialTurns* t = this;
  for (int n = 1;; ++n) {
    t->RunOne();  // `t` may be gone once it returns
    mutex_internal::t_before_wait = nullptr;
    t = std::exchange(r.next, nullptr);
    if (t == nullptr) break;
    if (n == kMaxInline) {
      if (!pool_.TrySubmit([t] { t->Run(); })) continue;  // runs here
      break;
    }
  }
  running_ = outer;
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
