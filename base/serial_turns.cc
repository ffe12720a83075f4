#include "base/serial_turns.h"

#include <algorithm>
#include <optional>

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

void SerialTurns::Wake() {
  MutexLock l(mu_);
  if (closed_) return;
  if (scheduled_) {
    again_ = true;
    return;
  }
  Submit();
}

void SerialTurns::Submit() {
  scheduled_ = true;
  again_ = false;
  // The queue holds one task per SerialTurns at most, far below its limit.
  if (!pool_.TrySubmit([this] { Run(); })) {
    LogError("a pool refused a turn; its work waits for the next wake-up");
    scheduled_ = false;
    cv_.NotifyAll();
  }
}

void SerialTurns::Run() {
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
    Submit();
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
