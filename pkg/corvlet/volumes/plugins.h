// The node agent's volume plug-ins: one list, which the binary registers
// and the agent's tests take.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/volume/plugins.h"

namespace unicorv::pkg::corvlet::volumes {

namespace volume = ::unicorv::pkg::volume;

// The built-in volume plug-ins in their fixed order (those this build has),
// with one external-driver plug-in per driver below `plugin_dir` (empty:
// the default directory); the network plug-ins are the network plug-in
// host's.
std::vector<std::shared_ptr<volume::VolumePlugin>> ProbeVolumePlugins(const std::string& plugin_dir);

}  // namespace unicorv::pkg::corvlet::volumes
