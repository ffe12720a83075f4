// The secret volume: the keys of one secret as files, in memory (tmpfs),
// published again on every pod sync.
#pragma once

#include <memory>

#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::secret {

inline constexpr char kPluginName[] = "corvane.internal/secret";

std::shared_ptr<VolumePlugin> ProbeVolumePlugin();

}  // namespace unicorv::pkg::volume::secret
