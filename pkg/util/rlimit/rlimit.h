// The process's open-file limit.
#pragma once

#include <cstdint>

namespace unicorv::pkg::util::rlimit {

// Sets the soft and hard open-file limit to `max_open_files`; a refusal by
// the host is ignored (the process keeps running with its old limit).
void RlimitNumFiles(uint64_t max_open_files);

}  // namespace unicorv::pkg::util::rlimit
