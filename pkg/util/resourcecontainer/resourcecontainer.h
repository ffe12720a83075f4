// Moving the current process into a named cgroup.
#pragma once

#include <string>

#include "base/status.h"

namespace unicorv::pkg::util::resourcecontainer {

// Creates the cgroup `name` (under the root) in every mounted hierarchy that
// lacks it, allows it all devices, and moves this process into it.
base::Status RunInResourceContainer(const std::string& name);
// The same for process `pid`, over the hierarchies listed in `mountinfo_path`.
base::Status RunInResourceContainerAt(const std::string& name, int pid, const std::string& mountinfo_path);

}  // namespace unicorv::pkg::util::resourcecontainer
