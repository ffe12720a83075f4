// The host-path plug-in of the controllers: host-path volumes under one
// root directory can be provisioned (a fresh directory each), recycled
// (emptied) and deleted; a host-path volume anywhere else is refused, so a
// released volume that names a system directory is never scrubbed.
#pragma once

#include <memory>
#include <string>

#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::host_path {

inline constexpr char kPluginName[] = "corvane.internal/host-path";

// `root` holds the volumes this plug-in may make and remove.
std::shared_ptr<VolumePlugin> ProbeVolumePlugin(VolumeConfig config, std::string root);

}  // namespace unicorv::pkg::volume::host_path
