/*
 * Makes a single pass over the conditions on the caller's thread, carrying the last event read
 * from one condition to the next and into the result.
 */
#include "machinery/watch/until.h"

#include "base/clock/clock.h"
#include "machinery/util/wait/wait.h"

namespace unicorv::machinery::watch {

UntilResult Until(std::chrono::nanoseconds timeout, Interface& watcher,
                  const std::vector<ConditionFunc>& conditions) {
  struct StopOnReturn {
    Interface& w;
    ~StopOnReturn() { w.Stop(); }
  } stop_on_return{watcher};

  Queue<Event>& ch = watcher.ResultChan();
  const bool limited = timeout > std::chrono::nanoseconds::zero();
  // Fixed once before any reading, so all conditions share one limit instead of each starting its
  // own.
  const auto deadline = base::clock::RealClock::Get().SteadyNow() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  UntilResult out;
  for (const ConditionFunc& cond : conditions) {
    // One event may meet several conditions: with A queued and two conditions wanting A, the
    // second passes here without another read.
    if (out.last) {
      base::Result<bool> done = cond(*out.last);
      if (!done.ok()) return {out.last, done.status()};
      if (*done) continue;
    }
    for (;;) {
      std::optional<Event> ev;
      if (limited) {
        auto st = ch.TakeUntil(deadline, &ev);
        if (st == Queue<Event>::TakeStatus::kTimeout) return {out.last, util::wait::ErrConditionTimedOut()};
      } else {
        ev = ch.Take();
      }
      // An empty ev means the queue has ended; out.last still holds the event before that.
      if (!ev) return {out.last, ErrWatchClosed()};
      out.last = std::move(ev);
      base::Result<bool> done = cond(*out.last);
      if (!done.ok()) return {out.last, done.status()};
      if (*done) break;
    }
  }
  return out;
}

}  // namespace unicorv::machinery::watch
