// Watches that events of one kind come at most a given interval apart:
// the leader's heartbeats to each member, which come late when the server
// is overloaded.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "base/clock/clock.h"
#include "base/mutex.h"

namespace unicorv::hoard::hoardserver {

class TimeoutDetector {
 public:
  TimeoutDetector(base::clock::Clock& clock, base::clock::Duration max) : clock_(clock), max_(max) {}

  // Forgets every event seen.
  void Reset();
  // Records the event `id` now: whether it came in time since the last one
  // of that id (the first is), and by how much it was late otherwise.
  std::pair<bool, base::clock::Duration> Observe(uint64_t id);

 private:
  base::clock::Clock& clock_;
  const base::clock::Duration max_;
  base::Mutex mu_;
  std::map<uint64_t, base::clock::SteadyTime> records_ GUARDED_BY(mu_);
};

}  // namespace unicorv::hoard::hoardserver
