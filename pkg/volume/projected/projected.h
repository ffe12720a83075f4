// The projected volume: secrets, config maps and downward-API items merged
// into one directory, in memory (tmpfs), published again on every pod sync.
#pragma once

#include <memory>

#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::projected {

inline constexpr char kPluginName[] = "corvane.internal/projected";

std::shared_ptr<VolumePlugin> ProbeVolumePlugin();

}  // namespace unicorv::pkg::volume::projected
