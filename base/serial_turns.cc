#include "base/serial_turns.h"

#include <algorithm>
#include <optional>

#include "base/cores.h"
#include "base/log.h"

namespace unicorv::base {

size_t WaitingPoolBudget() { return std::max<size_t>(4, UsableCores()); }

WorkerPool& DeliveryPool() {
  // Its turns never wait on a peer: a thread per core runs them all.
  static auto* pool = new WorkerPool(WorkerPool::Options{
      .keep = 0, .max_threads = std::max<size_t>(4, UsableCores()), .max_queue = 1 << 20,
      .idle_exit = std::chrono::seconds(10)});
  return *pool;
}

WorkerPool& WaitingPool() {
  // Its steps wait in a Blocking (a list, a watch call, a hand-over), out of
  // the budget: the budget bounds only the threads doing their other work.
  static auto* pool = new WorkerPool(WorkerPool::Options{
      .keep = 0, .max_threads = WaitingPoolBudget(), .max_queue = 1 << 20, .idle_exit = std::chrono::seconds(10)});
  return *pool;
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
