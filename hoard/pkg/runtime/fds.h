// Probes of the process's open file descriptors.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

namespace unicorv::hoard::pkg::runtime {

// The soft limit on open files.
base::Result<uint64_t> FDLimit();
// Entries of `fd_dir` ("/proc/self/fd" for this process).
base::Result<uint64_t> FDUsage(const std::string& fd_dir = "/proc/self/fd");
// Entries of the open directory `dir_fd` (closed here). A read that fails
// part way is an error, not a short count.
base::Result<uint64_t> CountDirEntries(int dir_fd);

// True when `usage` is at or above 80% of `limit` (limit / 5 * 4, integer).
inline bool NearFDLimit(uint64_t usage, uint64_t limit) { return usage >= limit / 5 * 4; }

}  // namespace unicorv::hoard::pkg::runtime
