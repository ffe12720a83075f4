// The downward-API volume: fields of the pod as files, in memory (tmpfs),
// published again on every pod sync.
#pragma once

#include <memory>

#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::downwardapi {

inline constexpr char kPluginName[] = "corvane.internal/downward-api";

std::shared_ptr<VolumePlugin> ProbeVolumePlugin();

}  // namespace unicorv::pkg::volume::downwardapi
