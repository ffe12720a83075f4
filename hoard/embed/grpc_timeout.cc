/*
 * Turns a count and its unit letter into nanoseconds, and separately judges whether that span is
 * short enough to act as a deadline.
 */
#include "hoard/embed/grpc_timeout.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace unicorv::hoard::embed {

std::optional<std::chrono::nanoseconds> ParseGRPCTimeout(std::string_view v) {
  if (v.size() < 2 || v.size() > 9) return std::nullopt;
  uint64_t n = 0;
  // Parsing into an unsigned type refuses a sign, and stopping before the unit letter exposes a
  // stray character, so "-1S" and "1.5S" both fail.
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size() - 1, n);
  if (ec != std::errc() || p != v.data() + v.size() - 1) return std::nullopt;
  int64_t unit = 0;  // nanoseconds
  switch (v.back()) {
    case 'H': unit = int64_t{3600} * 1000 * 1000 * 1000; break;
    case 'M': unit = int64_t{60} * 1000 * 1000 * 1000; break;
    case 'S': unit = int64_t{1000} * 1000 * 1000; break;
    case 'm': unit = int64_t{1000} * 1000; break;
    case 'u': unit = 1000; break;
    case 'n': unit = 1; break;
    default: return std::nullopt;
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Dividing first avoids overflow in the product: for hours the quotient is 2562047, so 2562048
  // is clamped.
  if (n > static_cast<uint64_t>(kMax / unit)) return std::chrono::nanoseconds(kMax);
  return std::chrono::nanoseconds(static_cast<int64_t>(n) * unit);
}

// Inclusive: 8760 hours still bound the call, 8761 do not.
bool TimeoutBounds(std::chrono::nanoseconds t) { return t <= std::chrono::hours(24 * 365); }

}  // namespace unicorv::hoard::embed
