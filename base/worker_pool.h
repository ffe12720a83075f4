// Threads that run short tasks: the servers' handlers, the REST layer's
// request work, the process's loops and hand-offs. Threads start as tasks
// need them, up to `max_threads`, and are kept for the next ones; above
// `keep` a thread that idles for `idle_exit` ends. Past the bound a task
// waits in the queue and starts no thread; a full queue refuses it, so the
// caller can answer "busy" at once.
//
// `max_threads` counts every thread of the pool, those of tasks waiting in
// a Blocking included. A task that waits on what may need its own pool's
// threads holds a Blocking meanwhile: when every thread of the pool waits
// so while tasks queue, one more thread starts for them (the work waited on
// may be among them), the only way a pool goes past its bound; such a
// thread ends once it finds the pool over its bound. A task whose waits
// are on other work only says so (WaitsOnOthers) and keeps its pool within
// the bound. A task that serves a session from some point on (LeaveBudget,
// Session) is out of the pool's count meanwhile: sessions are bounded by
// their own limits.
//
// Thread safety: every method may be called from any thread, a task's own
// included.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace unicorv::base {

class WorkerPool {
 public:
  static constexpr size_t kCores = ~size_t{0};
  struct Options {
    // The threads' name (/proc/PID/task/*/comm), 15 bytes at most.
    const char* name = "pool";
    size_t keep = 0;          // threads kept however idle (kCores: the cores)
    size_t max_threads = 1;   // threads at most (kCores: the cores); at least `keep`
    size_t max_queue = 1 << 20;  // tasks waiting for a thread at most
    std::chrono::milliseconds idle_exit{10000};
    int nice = 0;  // of each thread, over the process's (SetThreadNice)
  };

  WorkerPool();
  explicit WorkerPool(Options o);
  ~WorkerPool();  // Stop
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `fn` on a pool thread. False, and `fn` dropped, when the queue is
  // full or the pool stopped. `fn` must not throw.
  bool TrySubmit(std::function<void()> fn);
  // As TrySubmit, but joins no ended thread meanwhile (whose exit may want a
  // lock): for a caller that may hold any lock.
  bool TrySubmitHolding(std::function<void()> fn);
  // Refuses new tasks, runs those queued, joins every thread. Not from a task.
  void Stop();

  // What a task holds while it waits (Blocking) or serves a session.
  // Outside a pool thread, or within another, it does nothing.
  class Held {
   public:
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   protected:
    explicit Held(bool session);
    ~Held();

   private:
    WorkerPool* pool_ = nullptr;
    const bool session_;
  };

  // Held by a task while it waits on work that may need a thread of its own
  // pool (another task's end, a request to its own server): should every
  // thread of the pool wait so, a queued task starts one more.
  class Blocking : public Held {
   public:
    Blocking() : Held(false) {}
  };

  // Held by a task while it serves a session that lasts as long as its peer
  // keeps it (a proxied stream, a followed log, a watch served on its
  // thread): the thread is out of the pool's count meanwhile, and counts
  // again once this goes.
  class Session : public Held {
   public:
    Session() : Held(true) {}
  };

  // Held by a task whose waits from here on are on other pools' and
  // servers' work only, never on a task of its own pool: a Blocking within
  // it (a request's, say) keeps the thread in the count, so such waits
  // start no thread past the bound and the pool's next tasks queue.
  // Outside a pool thread, or within a Blocking or Session, it does
  // nothing; within it a Session or LeaveBudget does nothing either.
  class WaitsOnOthers {
   public:
    WaitsOnOthers();
    ~WaitsOnOthers();
    WaitsOnOthers(const WaitsOnOthers&) = delete;
    WaitsOnOthers& operator=(const WaitsOnOthers&) = delete;

   private:
    bool set_ = false;
  };

  // As a Session held until the calling task returns: for a task that
  // serves a session from here on (a handler that took its connection
  // over). Outside a pool thread, or within a Blocking or Session, it does
  // nothing.
  static void LeaveBudget();

  size_t threads() const;
  size_t queued() const;

  // The pool whose task this thread runs; null outside any pool.
  static WorkerPool* Current();

  // A pool for the process's own request work (64 threads at most); never
  // stopped.
  static WorkerPool& Shared();

 private:
  friend class WorkerPoolTestPeer;
  struct Worker;
  bool Submit(std::function<void()> fn, bool join);
  void Loop(Worker* self, std::function<void()> first);
  void Retire(Worker* self) EXCLUDES(mu_);
  void Forget(Worker* self) EXCLUDES(mu_);
  bool MayStartLocked() const REQUIRES(mu_);
  void StartLocked(std::function<void()> first) REQUIRES(mu_);
  void StartForQueueLocked() REQUIRES(mu_);
  void Leave(bool for_session) EXCLUDES(mu_);  // into a Blocking or Session
  void Return(bool from_session) EXCLUDES(mu_);

  const Options opts_;
  mutable base::Mutex mu_;
  base::CondVar cv_;  // Stop waits here for the threads' end
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Worker>> workers_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Worker>> ended_ GUARDED_BY(mu_);  // to join
  std::vector<Worker*> idle_ GUARDED_BY(mu_);  // last idle first: its stack is warm
  size_t live_ GUARDED_BY(mu_) = 0;     // threads free or running a task
  size_t waiting_ GUARDED_BY(mu_) = 0;  // threads in a Blocking
  size_t away_ GUARDED_BY(mu_) = 0;     // threads serving a session, out of the count
  bool stopping_ GUARDED_BY(mu_) = false;
  std::function<void()> on_idle_exit_ GUARDED_BY(mu_);  // tests: see WorkerPoolTestPeer
};

// A pool kept for the process: made at its first use, never stopped nor
// destroyed (a task may still end while statics are destroyed). A child
// forked without exec has none of its parent's threads while the pool
// would hand its tasks to them: the fork forgets every such pool and the
// child's first use makes its own, leaving the parent's copy untouched.
// For a function-local static:
//
//   WorkerPool& ProbePool() {
//     static ProcessPool pool({.name = "probes", .max_threads = 16});
//     return pool.Get();
//   }
class ProcessPool {
 public:
  explicit ProcessPool(WorkerPool::Options o);
  ProcessPool(const ProcessPool&) = delete;
  ProcessPool& operator=(const ProcessPool&) = delete;

  WorkerPool& Get();

 private:
  friend struct ProcessPools;
  const WorkerPool::Options opts_;
  std::atomic<WorkerPool*> pool_{nullptr};
};

}  // namespace unicorv::base
