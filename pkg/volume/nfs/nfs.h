// NFS: a server's export mounted onto each pod's volume directory, and the
// recycling of NFS persistent volumes by a scrubber pod that mounts the
// export and empties it.
#pragma once

#include <memory>

#include "pkg/util/exec/exec.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::nfs {

inline constexpr char kPluginName[] = "corvane.internal/nfs";

// `config` carries the recycler pod template and time-outs (empty on the
// node); `runner` checks for the mount programs (the host's by default).
std::shared_ptr<VolumePlugin> ProbeVolumePlugin(VolumeConfig config = {},
                                                std::shared_ptr<pkg::util::exec::Interface> runner = nullptr);

// The recycler pod for `pv`: the template with the volume's active
// deadline, the generate-name "pv-recycler-nfs-" and its first volume
// pointing at the export.
base::Result<v1::Pod> NewRecyclerPod(const v1::PersistentVolume& pv, const VolumeConfig& config);

}  // namespace unicorv::pkg::volume::nfs
