// A fake clock whose sleeps move it at once (timers due on the way fire),
// for tests of code that waits on its clock from the calling thread.
#pragma once

#include <stop_token>

#include "base/clock/clock.h"

namespace unicorv::server::admission::testing {

class SteppingClock : public base::clock::FakeClock {
 public:
  bool Sleep(base::clock::Duration d, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    Step(d);
    return true;
  }
};

}  // namespace unicorv::server::admission::testing
