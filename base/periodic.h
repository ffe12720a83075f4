// A loop that holds no thread while it waits: each pause is a timer of the
// clock, and each run takes a thread of a shared pool only while it runs,
// never two runs at a time. For loops that spend nearly all their time
// asleep. A fake clock drives it: a pause is one armed timer, and moving
// the clock past it starts the next run.
//
// Thread safety: Wake and Stop may be called from any thread, the run's own
// included.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

#include "base/clock/clock.h"
#include "base/worker_pool.h"

namespace unicorv::base {

class Periodic {
 public:
  // A run gets the loop's stop token (raised by Stop) and returns false to
  // end the loop for good.
  using Run = std::function<bool(std::stop_token)>;
  struct Options {
    clock::Duration period{0};
    // When set, called for each pause instead of taking `period` (one call
    // at a time, under the loop's lock): after the run when sliding, at its
    // start when not. Duration::max(): no pause ends by itself, the next
    // run waits for a Wake.
    std::function<clock::Duration()> pause;
    bool sliding = true;  // the pause runs from the end of a run; false: from its start
    bool now = true;      // false: the first run comes after one pause, `first`
    clock::Duration first{0};        // with now false: the first pause; zero: `period`
    clock::Clock* clock = nullptr;   // null: the real clock
    WorkerPool* pool = nullptr;      // where the runs run; null: LoopPool()
    // Once requested no run starts (one under way ends on its own); the
    // runs' own token is not raised by it.
    std::stop_token stop;
  };

  // Starts at once. A run due while the last one still runs (a Wake, or a
  // pause that is not sliding) starts as soon as it ends. REQUIRES:
  // period > 0; the clock and pool outlive this object.
  Periodic(Run f, Options o);
  ~Periodic();  // Stop
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  // Runs f as soon as a thread is free instead of at the end of the pause;
  // during a run, once more right after it. Nothing once stopped or ended.
  void Wake();
  // Raises the runs' stop token and ends the loop: once it returns f
  // neither runs nor will run again (from inside f: it returns at once and
  // f is not started again).
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> st_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop_;
};

// The threads the process's loops run on: none kept, more while runs
// overlap, up to LoopPoolBudget (runs past it queue and start no thread),
// each extra one ending after 10 s idle. A run that waits on a peer (a
// request to the API server, the store's version check) holds a
// WorkerPool::Blocking meanwhile.
WorkerPool& LoopPool();
// One thread per usable core, four at least.
size_t LoopPoolBudget();

}  // namespace unicorv::base
