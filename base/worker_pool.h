// A fixed budget of threads that run short tasks: the server's handlers,
// the REST layer's request work. Threads start as tasks need them, up to
// `max_threads`, and are kept for the next ones; above `keep` a thread that
// idles for `idle_exit` ends. Past the budget a task waits in the queue and
// starts no thread; a full queue refuses it, so the caller can answer
// "busy" at once. A task that waits on what may need its own pool's
// threads holds a Blocking meanwhile (see there).
//
// Thread safety: every method may be called from any thread, a task's own
// included.
#pragma once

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
    size_t keep = kCores;     // threads kept however idle (kCores: the cores)
    size_t max_threads = 0;   // threads at most (0: keep)
    size_t max_queue = 1024;  // tasks waiting for a thread at most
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
  // Refuses new tasks, runs those queued, joins every thread. Not from a task.
  void Stop();

  // Held by a task while it waits on work that may need a thread of its own
  // pool (another task's end, a request to its own server, a session's
  // end): its thread leaves the budget meanwhile, so a queued task may start
  // one, and counts again once this goes; the pool is back within its budget
  // as its tasks end. Outside a pool thread, or nested, it does nothing.
  class Blocking {
   public:
    Blocking();
    ~Blocking();
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;

   private:
    WorkerPool* pool_ = nullptr;
  };

  // As a Blocking held until the calling task returns: for a task that
  // serves a session from here on (a handler that took its connection
  // over). Outside a pool thread, or within a Blocking, it does nothing.
  static void LeaveBudget();

  size_t threads() const;
  size_t queued() const;

  // A pool for the process's own request work (64 threads at most); never
  // stopped.
  static WorkerPool& Shared();

 private:
  struct Worker;
  void Loop(Worker* self, std::function<void()> first);
  void Retire(Worker* self) EXCLUDES(mu_);
  void StartLocked(std::function<void()> first) REQUIRES(mu_);
  void Leave() EXCLUDES(mu_);
  void Return() EXCLUDES(mu_);

  const Options opts_;
  mutable base::Mutex mu_;
  base::CondVar cv_;  // Stop waits here for the threads' end
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Worker>> workers_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Worker>> ended_ GUARDED_BY(mu_);  // to join
  std::vector<Worker*> idle_ GUARDED_BY(mu_);  // last idle first: its stack is warm
  size_t live_ GUARDED_BY(mu_) = 0;  // threads within the budget
  size_t away_ GUARDED_BY(mu_) = 0;  // threads out of it, in a Blocking
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace unicorv::base
