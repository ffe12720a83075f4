// A compactor clock for tests: time moves only when the test ticks it.
#pragma once

#include "base/clock/clock.h"
#include "hoard/compactor/compactor.h"

namespace unicorv::hoard::compactor {

// Meant for one compactor loop, the only sleeper.
class FakeClock : public base::clock::FakeClock {
 public:
  // Waits for the loop to sleep, then moves time one check interval on and
  // waits until the loop has handled it and sleeps again.
  void Tick() {
    BlockUntilWaiters(1);
    Step(kCheckInterval);
    BlockUntilWaiters(1);
  }
};

}  // namespace unicorv::hoard::compactor
