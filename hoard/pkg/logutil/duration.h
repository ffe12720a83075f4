// Durations as short text with unit letters: "1h2m3.5s", "1m30s", "1.5s",
// "250ms", "3µs", "0s". The form the store prints in log lines and
// statistics.
#pragma once

#include <chrono>
#include <string>

namespace unicorv::hoard::pkg::logutil {

std::string DurationString(std::chrono::nanoseconds d);

}  // namespace unicorv::hoard::pkg::logutil
