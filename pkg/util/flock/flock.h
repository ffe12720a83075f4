// A whole-process lock file.
#pragma once

#include <string>

#include "base/status.h"

namespace unicorv::pkg::util::flock {

// Opens (creating with 0600) and exclusively locks `path`, waiting while
// another process holds it. The lock lasts until this process ends; taking
// it again in this process (a restarted component) succeeds at once.
base::Status Acquire(const std::string& path);

}  // namespace unicorv::pkg::util::flock
