// The outcome of one health probe, shared by the command, HTTP and TCP
// probers: "success", "failure", or "unknown" when the probe could not be
// run at all (always with an error).
#pragma once

#include <chrono>
#include <string>

#include "base/status.h"

namespace unicorv::pkg::probe {

using Result = std::string;
inline const Result kSuccess = "success";
inline const Result kFailure = "failure";
inline const Result kUnknown = "unknown";

struct Outcome {
  Result result;
  std::string output;
  base::Status error;
};

// A time-out as its owner wrote it: "1s", "1.5s", "250ms".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace unicorv::pkg::probe
