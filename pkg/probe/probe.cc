/*
 * Turns a duration into short text, choosing the unit by size and divisibility: 2000ms gives "2s",
 * 1500ms "1.5s", 1500us "1500000ns".
 */
#include "pkg/probe/probe.h"

#include <fmt/format.h>

namespace unicorv::pkg::probe {

std::string DurationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Zero also lands here, as "0s".
  if (d % seconds(1) == nanoseconds(0)) return fmt::format("{}s", duration_cast<seconds>(d).count());
  if (d >= seconds(1)) return fmt::format("{}s", duration<double>(d).count());
  if (d % milliseconds(1) == nanoseconds(0)) return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
  return fmt::format("{}ns", d.count());
}

}  // namespace unicorv::pkg::probe
