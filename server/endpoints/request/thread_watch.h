// ThreadWatch: the deadlines of the requests one thread runs, one after
// another, watched by one timer of the real clock, so that a request that
// answers in time touches no timer queue. The timer is left armed when a
// request ends; one that fires early for the request then running (which
// began after it was armed) is armed again for it, off the clock's thread.
// A watch outlives its thread and goes to the next thread that starts.
//
// A thread has one watch for each use (the request's time-out, a write's
// own time-out inside it), so the two nest without a timer of their own.
//
//   if (auto* w = ThreadWatch::Mine(ThreadWatch::Use::kWrite)) {
//     auto [ctx, cancel] = WithWatchedDeadline(parent, due);
//     w->Begin(cancel, due);
//     ...  // the work under ctx
//     w->End();
//   }
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/worker_pool.h"
#include "server/endpoints/request/context.h"
#include "server/endpoints/request/watch_timer.h"

namespace unicorv::server::endpoints::request {

// The threads that answer at a deadline and arm a watch again: none kept,
// more only while many requests time out at once. A time-out costs no
// thread before its deadline.
base::WorkerPool& DeadlinePool();

class ThreadWatch final : public WatchTimer {
 public:
  enum class Use { kRequest, kWrite };

  // The calling thread's watch for `use`; null while it watches a request
  // already (a nested chain: it gets a timer of its own).
  static ThreadWatch* Mine(Use use);

  // Expires `expire` at `due` unless End comes first. The owning thread's.
  void Begin(CancelFunc expire, base::clock::SteadyTime due);
  void End();

 private:
  struct Holder;
  static ThreadWatch* Take();
  static void Give(ThreadWatch* w);

  void Fired(uint64_t gen) override;

  bool busy_ = false;  // the owning thread's only
  CancelFunc current_ GUARDED_BY(mu_);
  bool has_current_ GUARDED_BY(mu_) = false;
  base::clock::SteadyTime due_ GUARDED_BY(mu_);
};

}  // namespace unicorv::server::endpoints::request
