/*
 * Reads the steady clock through the shared real clock and gives its time since epoch as an
 * unsigned nanosecond count.
 */
#include "hoard/pkg/monotime/monotime.h"
#include "base/clock/clock.h"

#include <chrono>

namespace unicorv::hoard::pkg::monotime {

Time Now() {
  return static_cast<Time>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               base::clock::RealClock::Get().SteadyNow().time_since_epoch())
                               .count());
}

}  // namespace unicorv::hoard::pkg::monotime
