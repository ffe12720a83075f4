// The CPU profiler: samples the process's call stacks on SIGPROF (every
// 10 ms of CPU time used by any of its threads) and writes them in the
// legacy binary CPU-profile format that standard profile viewers read:
// 64-bit words, a header (0, 3, 0, the sampling period in microseconds, 0),
// one record per distinct stack (count, depth, program counters, innermost
// first), a trailer (0, 1, 0), then the text of /proc/self/maps so viewers
// can map addresses to the binary and its libraries.
//
// Thread safety: one profile at a time in the process; a second caller
// while one runs gets kErrProfileInUse at once.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/status.h"

namespace unicorv::base::profiler {

inline constexpr base::ErrorKind kErrProfileInUse{base::Code::kFailedPrecondition,
                                                  "a CPU profile is already being taken"};

// Samples for `d` (or until `stop`), then answers the profile.
base::Result<std::string> CollectCPUProfile(base::clock::Duration d, std::stop_token stop, base::clock::Clock& clock);

// A profile read back; for tests and tools.
struct ParsedProfile {
  uint64_t period_us = 0;
  struct Record {
    uint64_t count = 0;
    std::vector<uint64_t> pcs;
  };
  std::vector<Record> records;
  std::string maps;
};
base::Result<ParsedProfile> ParseCPUProfile(std::string_view data);

}  // namespace unicorv::base::profiler
