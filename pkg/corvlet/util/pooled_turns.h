// A consumer without a thread of its own: `turn` runs on a pool's thread one
// at a time, when asked, so a loop that waited on an empty queue costs no
// thread while idle. Wake asks for a turn; a Wake while one runs asks for one
// more after it, so an item handed over just after the turn's last look is
// never left behind.
//
// Thread safety: every method may be called from any thread, the turn's own
// included.
#pragma once

#include <functional>
#include <thread>

#include "base/mutex.h"
#include "base/worker_pool.h"

namespace unicorv::pkg::corvlet::pooled {

class Turns {
 public:
  // `turn` returns true when it left work behind: another turn follows,
  // behind the pool's other work. A turn that waits on a peer (the API
  // server, the engine) is `waits_on_peers`: it holds a
  // WorkerPool::Blocking meanwhile, so it keeps no other run waiting.
  // REQUIRES: pool outlives this object.
  Turns(base::WorkerPool& pool, std::function<bool()> turn, bool waits_on_peers = false);
  ~Turns() { Close(); }
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // Never waits; may be called under the locks `turn` takes.
  void Wake();
  // No turn starts afterwards; waits for one under way, unless called from
  // it.
  void Close();

 private:
  void Submit() REQUIRES(mu_);
  void Run();

  base::WorkerPool& pool_;
  const std::function<bool()> turn_;
  const bool waits_on_peers_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool scheduled_ GUARDED_BY(mu_) = false;  // queued on the pool or running
  bool again_ GUARDED_BY(mu_) = false;      // woken while running
  bool closed_ GUARDED_BY(mu_) = false;
  std::thread::id runner_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::corvlet::pooled
