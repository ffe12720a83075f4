// JitterUntil without a thread of its own: base::Periodic on the
// machinery's pool, each run under the crash guard, so an idle loop costs
// no thread. A fake clock drives it like JitterUntil: a pause is one armed
// timer (a Waiter), and moving the clock past it starts the next run.
//
// Thread safety: Stop may be called from any thread, f's own included.
#pragma once

#include <functional>
#include <stop_token>

#include "base/periodic.h"
#include "base/worker_pool.h"
#include "machinery/util/clock/clock.h"

namespace unicorv::machinery::util::wait {

class Periodic {
 public:
  struct Options {
    clock::Duration period{0};
    double jitter = 0.0;  // > 0: each pause is Jitter(period, jitter), drawn afresh
    bool sliding = true;  // the pause runs from the end of f; false: from its start
    bool now = true;      // false: the first run comes after one pause
  };

  // Starts at once: f runs now (or after a pause) and then after each pause, under the crash
  // guard, never two runs at a time. A run due while the last one still
  // runs (not sliding) starts as soon as it ends. REQUIRES: period > 0;
  // clk outlives this object. Once `stop` is requested no run starts (one
  // under way ends on its own), as JitterUntil returns at its stop.
  Periodic(std::function<void()> f, Options o, clock::Clock& clk = clock::RealClock::Get(),
           std::stop_token stop = {});
  ~Periodic() = default;  // Stop
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  // Ends the loop: once it returns f neither runs nor will run again (from
  // inside f: it returns at once and f is not started again).
  void Stop();

 private:
  base::Periodic loop_;
};

// Blocks until stop is requested (a token nobody can raise: for ever); for
// a Run(stop) whose loops are Periodic and that must return only at stop.
void AwaitStop(std::stop_token stop);

// The threads the runs take: the process's loop pool (base::LoopPool).
base::WorkerPool& PeriodicPool();
size_t PeriodicPoolBudget();

}  // namespace unicorv::machinery::util::wait
