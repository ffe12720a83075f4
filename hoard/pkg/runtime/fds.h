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

}  // namespace unicorv::hoard::pkg::runtime
