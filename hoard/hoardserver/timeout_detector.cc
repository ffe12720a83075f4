/*
 * Keeps the time of the last event of each id under one lock and measures the next against it.
 */
#include "hoard/hoardserver/timeout_detector.h"

namespace unicorv::hoard::hoardserver {

void TimeoutDetector::Reset() {
  base::MutexLock l(mu_);
  records_.clear();
}

std::pair<bool, base::clock::Duration> TimeoutDetector::Observe(uint64_t id) {
  const base::clock::SteadyTime now = clock_.SteadyNow();
  base::MutexLock l(mu_);
  auto [it, first] = records_.try_emplace(id, now);
  if (first) return {true, base::clock::Duration::zero()};
  // With max_ at 200 ms, a gap of 250 ms leaves 50 ms; exactly 200 leaves zero, in time.
  const base::clock::Duration excess = (now - it->second) - max_;
  it->second = now;
  if (excess > base::clock::Duration::zero()) return {false, excess};
  return {true, base::clock::Duration::zero()};
}

}  // namespace unicorv::hoard::hoardserver
