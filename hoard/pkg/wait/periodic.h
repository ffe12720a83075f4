// A loop of the store that holds no thread while it waits: each pause is a
// timer of the clock, and each run takes a thread of a shared pool only
// while it runs. For the store's monitors and purgers, which spend nearly
// all their time asleep. A fake clock drives it: a pause is one armed
// timer, and moving the clock past it starts the next run.
//
// Thread safety: Wake and Stop may be called from any thread, the run's own
// included.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "base/clock/clock.h"
#include "base/worker_pool.h"

namespace unicorv::hoard::pkg::wait {

class Periodic {
 public:
  // A run gets the loop's stop token (raised by Stop) and returns false to
  // end the loop for good.
  using Run = std::function<bool(std::stop_token)>;
  struct Options {
    base::clock::Duration period{0};
    // When set, called after each run (one at a time, after it) for the
    // pause that follows it instead of `period`; Duration::max(): no pause
    // ends by itself, the next run waits for a Wake.
    std::function<base::clock::Duration()> pause;
    bool now = true;  // false: the first run comes after one pause (`period`)
    base::clock::Clock* clock = nullptr;  // null: the real clock
    base::WorkerPool* pool = nullptr;     // null: PeriodicPool()
  };

  // Starts at once: f runs now (or after a pause) and then one pause after
  // the end of each run, never two runs at a time. REQUIRES: period > 0;
  // the clock and pool outlive this object.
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
};

// The store's runs share these threads: none kept, more while runs overlap,
// up to PeriodicPoolBudget (runs past it queue and start no thread), each
// extra one ending after 10 s idle.
base::WorkerPool& PeriodicPool();
// From now on PeriodicPool is `pool` (a process that already keeps a pool of
// loop threads awake shares it rather than keep a second); a forked child
// goes back to a pool of its own. Before any loop starts.
void UsePeriodicPool(base::WorkerPool& pool);
// Two: the store's loops are short passes; one that waits on a peer (the
// version check) leaves the other to the rest. Ticks as frequent as the
// ended-call poll keep a thread awake, so a larger budget would keep more
// of them for the occasional overlap.
size_t PeriodicPoolBudget();

}  // namespace unicorv::hoard::pkg::wait
