// Waits of the server that end at a time of its clock. On the real clock a
// wait ends at the same steady deadline as before; on a fake clock it ends
// once a test moves the clock past that time (a timer on the clock stops the
// wait), so a test decides when a tick, a sync or a time-out comes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/clock/clock.h"
#include "base/status.h"
#include "hoard/raft/node.h"

namespace unicorv::hoard::hoardserver {

// Whether waits on `clock` may go by its steady time directly.
bool IsRealClock(const base::clock::Clock& clock);

// A steady-clock deadline (a context's) as the same time from now on `clock`.
base::clock::SteadyTime OnClock(const base::clock::Clock& clock, std::chrono::steady_clock::time_point t);

// A wait until `when` on the clock, or until `stop`. Not movable: the wait
// refers to it.
class ClockDeadline {
 public:
  ClockDeadline(base::clock::Clock& clock, base::clock::SteadyTime when, std::stop_token stop = {});
  ClockDeadline(const ClockDeadline&) = delete;
  ClockDeadline& operator=(const ClockDeadline&) = delete;

  // What a wait goes by: a steady deadline (only on the real clock) and a
  // token that a fake clock's timer stops.
  const std::optional<std::chrono::steady_clock::time_point>& deadline() const { return deadline_; }
  const std::stop_token& token() const { return token_; }
  raft::Context Context() const;
  // The time has come on the clock.
  bool Passed() const { return clock_.SteadyNow() >= when_; }
  // A wait's error as the real clock's deadline would have made it: the
  // cancellation a fake clock's timer caused is the deadline's.
  base::Status Explain(base::Status st) const;

 private:
  base::clock::Clock& clock_;
  const base::clock::SteadyTime when_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::stop_source source_{std::nostopstate};  // a fake clock's
  std::stop_token token_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
  std::atomic<bool> expired_{false};  // a fake clock's timer fired
  std::unique_ptr<base::clock::Timer> timer_;  // last: gone before the rest
};

}  // namespace unicorv::hoard::hoardserver
