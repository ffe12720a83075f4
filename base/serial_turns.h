// The delivery threads every in-process watch and informer shares: event
// decoding, handler calls and delta processing run here in turns, so the
// threads follow the work that is under way at once, not the number of
// watches, informers and handlers.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <functional>
#include <thread>

#include "base/mutex.h"
#include "base/worker_pool.h"

namespace unicorv::base {

// At most one thread per core (four at least), none kept: each ends after
// 10 s idle. Never stopped: a turn may still run while statics go.
WorkerPool& DeliveryPool();

// Steps that wait, such as a reflector's list or watch call: each holds a
// thread only while it waits (none kept; idle ones end after 10 s), so the
// delivery threads never wait on a peer. Its budget is WaitingPoolBudget
// threads; a step holds a WorkerPool::Blocking while it waits on a peer or
// on another step, so steps past the budget queue and none waits for ever.
WorkerPool& WaitingPool();
// One thread per usable core, four at least.
size_t WaitingPoolBudget();

// Runs `turn` on a pool (the delivery pool unless given) one at a time, in
// turns: Wake asks for a turn, and a Wake while one runs asks for one more
// after it. `turn` returns true when it left work behind (another turn
// follows, behind the pool's other work), false when it is done. So a
// consumer of a queue costs no thread while the queue is empty.
//
// A turn woken from a turn of the same pool (neither waiting on peers) runs
// next on the waking thread once the waker's turn ends, without a hand-off
// to the pool or a wake-up of another thread (a few woken by one turn, a
// few in a row at most; the rest go to the pool). Should the waker wait for anything before its turn ends
// (a lock, a condition, a peer: base::BeforeWait), the turn it put off goes
// to the pool first, so no wait is for a turn its own thread holds back.
class SerialTurns {
 public:
  explicit SerialTurns(std::function<bool()> turn) : SerialTurns(DeliveryPool(), std::move(turn)) {}
  // A turn that waits on a peer (the API server, the engine) is
  // `waits_on_peers`: it holds a WorkerPool::Blocking meanwhile, so it keeps
  // no other run of the pool waiting. REQUIRES: pool outlives this object.
  SerialTurns(WorkerPool& pool, std::function<bool()> turn, bool waits_on_peers = false)
      : pool_(pool), turn_(std::move(turn)), waits_on_peers_(waits_on_peers) {}
  ~SerialTurns() { Close(); }
  SerialTurns(const SerialTurns&) = delete;
  SerialTurns& operator=(const SerialTurns&) = delete;

  // Never waits; may be called under the locks `turn` takes.
  void Wake();
  // No turn starts afterwards; waits for one under way, unless called from
  // it.
  void Close();

 private:
  struct Running;
  static thread_local Running* running_;  // the turn this thread runs
  // `here`: it may run next on this thread, put off by the turn under way.
  void Submit(bool here) REQUIRES(mu_);
  void Run();
  void RunOne();
  static void HandOverPutOff();

  WorkerPool& pool_;
  const std::function<bool()> turn_;
  const bool waits_on_peers_;
  Mutex mu_;
  CondVar cv_;
  bool scheduled_ GUARDED_BY(mu_) = false;  // queued on the pool or running
  bool again_ GUARDED_BY(mu_) = false;      // woken while running
  bool closed_ GUARDED_BY(mu_) = false;
  std::thread::id runner_ GUARDED_BY(mu_);
};

}  // namespace unicorv::base
