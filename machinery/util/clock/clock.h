// The clock of the utilities: base's, under the names its users know.
#pragma once

#include "base/clock/clock.h"
#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/mutex.h"

namespace unicorv::machinery::util::clock {

using base::clock::Clock;
using base::clock::Duration;
using base::clock::FakeClock;
using base::clock::PassiveClock;
using base::clock::RealClock;
using base::clock::Select;
using base::clock::SteadyTime;
using base::clock::Ticker;
using base::clock::Time;
using base::clock::TimeChannel;
using base::clock::Timer;

}  // namespace unicorv::machinery::util::clock
