// Counters that users can bring to the top of their range (a generation, a
// revision number read from an annotation): the next number there is, or
// the last one again, so counting up never overflows.
#pragma once

#include <cstdint>
#include <limits>

namespace unicorv::base {

inline constexpr int64_t NextOrLast(int64_t n) { return n < std::numeric_limits<int64_t>::max() ? n + 1 : n; }

}  // namespace unicorv::base
