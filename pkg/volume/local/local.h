// The local volume: a persistent volume whose source is a directory of the
// node, bind-mounted onto each pod's own volume directory (read-only when
// the claim says so). The local directory itself is never changed.
#pragma once

#include <memory>

#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::local {

inline constexpr char kPluginName[] = "corvane.internal/local-volume";

std::shared_ptr<VolumePlugin> ProbeVolumePlugin();

}  // namespace unicorv::pkg::volume::local
