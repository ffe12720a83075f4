// The config-map volume: the keys of one config map as files on the node's
// disk, published again on every pod sync.
#pragma once

#include <memory>

#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::configmap {

inline constexpr char kPluginName[] = "corvane.internal/configmap";

std::shared_ptr<VolumePlugin> ProbeVolumePlugin();

}  // namespace unicorv::pkg::volume::configmap
