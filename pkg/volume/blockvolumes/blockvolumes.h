// The block-device plug-ins in the controller manager's lists: each takes
// its place after a named neighbour, so the lists built elsewhere keep
// their order.
#pragma once

#include <memory>
#include <vector>

#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::blockvolumes {

// The persistent-volume controller's list: RBD after GlusterFS, ScaleIO
// after Portworx, StorageOS at the end.
void AddControllerBlockVolumePlugins(std::vector<std::shared_ptr<VolumePlugin>>* plugins);
// The attach/detach controller's list: ScaleIO and StorageOS at its end.
void AddAttachableBlockVolumePlugins(std::vector<std::shared_ptr<VolumePlugin>>* plugins);

}  // namespace unicorv::pkg::volume::blockvolumes
