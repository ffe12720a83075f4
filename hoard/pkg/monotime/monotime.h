// The process's monotonic clock in nanoseconds; wall-clock changes do not
// move it.
#pragma once

#include <cstdint>

namespace unicorv::hoard::pkg::monotime {

using Time = uint64_t;

Time Now();
inline Time Add(Time t, int64_t ns) { return t + static_cast<uint64_t>(ns); }

}  // namespace unicorv::hoard::pkg::monotime
