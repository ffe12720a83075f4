/*
 * Adds the RBD, ScaleIO and StorageOS plug-ins to lists owned by the caller, changing them in
 * place. A missing neighbour is no error, as the plug-in then goes to the end.
 */
#include "pkg/volume/blockvolumes/blockvolumes.h"

#include <algorithm>
#include <string>

#include "pkg/volume/rbd/rbd.h"
#include "pkg/volume/scaleio/scaleio.h"
#include "pkg/volume/storageos/storageos.h"

namespace unicorv::pkg::volume::blockvolumes {

namespace {

// Right after the plug-in named `after`; at the end without it.
void InsertAfter(std::vector<std::shared_ptr<VolumePlugin>>* plugins, const std::string& after,
                 std::shared_ptr<VolumePlugin> p) {
  auto it = std::find_if(plugins->begin(), plugins->end(), [&](const auto& q) { return q->GetPluginName() == after; });
  // Inserting before it + 1 puts the plug-in behind its neighbour: after b in a, b, c it lands at
  // index 2.
  plugins->insert(it == plugins->end() ? it : it + 1, std::move(p));
}

}  // namespace

void AddControllerBlockVolumePlugins(std::vector<std::shared_ptr<VolumePlugin>>* plugins) {
  InsertAfter(plugins, "corvane.internal/glusterfs", rbd::ProbeVolumePlugin());
  InsertAfter(plugins, "corvane.internal/portworx-volume", scaleio::ProbeVolumePlugin());
  // Appended last, so StorageOS stays at the end even when an insertion above found no neighbour.
  plugins->push_back(storageos::ProbeVolumePlugin());
}

void AddAttachableBlockVolumePlugins(std::vector<std::shared_ptr<VolumePlugin>>* plugins) {
  plugins->push_back(scaleio::ProbeVolumePlugin());
  plugins->push_back(storageos::ProbeVolumePlugin());
}

}  // namespace unicorv::pkg::volume::blockvolumes
