// Test-only: a guarded wait for a fake clock's timers, so that a test moves
// the clock only once the code under test waits on it, and fails (rather
// than hangs) when that code never arms a timer at all.
#pragma once

#include <chrono>
#include <thread>

#include "base/clock/clock.h"

namespace unicorv::base::clock::testing {

// Waits (at most `guard`) until `n` timers are armed on `clock`; false past
// the guard.
inline bool WaitersWithin(const FakeClock& clock, size_t n, std::chrono::seconds guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (clock.Waiters() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace unicorv::base::clock::testing
