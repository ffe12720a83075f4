// The network file-system and external-driver plug-ins as the components
// list them: one call each for the node agent and for the controller
// manager.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::netvolumes {

// The node agent's: NFS (no recycling), GlusterFS, Quobyte, CephFS,
// Flocker, Portworx, then one flexvolume plug-in per driver directory of
// `flex_plugin_dir` (empty: the default directory).
std::vector<std::shared_ptr<VolumePlugin>> ProbeNetworkVolumePlugins(const std::string& flex_plugin_dir);

// The persistent-volume controller's: NFS with `nfs_config` (its recycler
// pod), GlusterFS, Quobyte, Flocker, Portworx.
std::vector<std::shared_ptr<VolumePlugin>> ProbeControllerNetworkVolumePlugins(VolumeConfig nfs_config);

// The attach/detach controller's: one flexvolume plug-in per driver directory
// of `flex_plugin_dir`, whether its driver attaches or not.
std::vector<std::shared_ptr<VolumePlugin>> ProbeAttachableNetworkVolumePlugins(const std::string& flex_plugin_dir);

}  // namespace unicorv::pkg::volume::netvolumes
