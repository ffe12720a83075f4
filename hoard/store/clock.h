// Time values of the v2 key tree and the clock it reads "now" from.
//
// An expiry time is optional: std::nullopt is the zero time
// (0001-01-01T00:00:00Z), which marks a permanent node.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/clock/clock.h"
#include "base/status.h"

namespace unicorv::hoard::store {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The source of "now" for remaining-TTL computations.
using Clock = base::clock::PassiveClock;
static_assert(std::is_same_v<Time, base::clock::Time>);

// The process's wall clock; never null, never destroyed.
const Clock* WallClock();

// RFC 3339 text in UTC with the fraction to nanoseconds, trailing zeros
// dropped ("2017-01-02T03:04:05.5Z"); nullopt gives "0001-01-01T00:00:00Z".
std::string FormatTime(const std::optional<Time>& t);

// Reads RFC 3339 text with any zone offset. "0001-01-01T00:00:00Z" (or any
// text naming that instant) reads as nullopt.
base::Result<std::optional<Time>> ParseTime(std::string_view text);

}  // namespace unicorv::hoard::store
