// The host-path plug-in. On the node it hands the host path itself to the
// containers (nothing is mounted; a path with a ".." element is refused).
// For the controllers, host-path volumes under one root directory can be
// provisioned (a fresh directory each), recycled (the configured scrubber
// pod run on the directory, with a deadline from the volume's size) and
// deleted; a path is checked after symbolic links are resolved, so a
// released volume that names a system directory, directly or through a
// link, is never scrubbed or removed.
#pragma once

#include <memory>
#include <string>

#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::host_path {

inline constexpr char kPluginName[] = "corvane.internal/host-path";

// `root` holds the volumes this plug-in may make and remove.
std::shared_ptr<VolumePlugin> ProbeVolumePlugin(VolumeConfig config, std::string root);

}  // namespace unicorv::pkg::volume::host_path
