// Finding processes by program name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace unicorv::pkg::util::procfs {

// The IDs of processes whose first argument, up to the first blank or ":",
// is `name` or ends in "/" + name. `name` is matched literally (no pattern
// characters). In lexical order of the /proc directory names.
base::Result<std::vector<int>> PidOf(std::string_view name);
// The same over another proc root (tests).
base::Result<std::vector<int>> PidOfAt(std::string_view name, const std::string& proc_root);

}  // namespace unicorv::pkg::util::procfs
