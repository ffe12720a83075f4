// The empty-dir plug-in: a scratch directory that lives as long as the pod
// on this node, on the node's disk or, with the medium "Memory", on a tmpfs
// mounted on it. It is also the storage under the plug-ins that publish
// generated files (secret, config map, downward API, projected, git).
#pragma once

#include <memory>
#include <string>

#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::empty_dir {

inline constexpr char kPluginName[] = "corvane.internal/empty-dir";
inline constexpr char kMediumMemory[] = "Memory";
inline constexpr long kTmpfsMagic = 0x01021994;

std::shared_ptr<VolumePlugin> ProbeVolumePlugin();

}  // namespace unicorv::pkg::volume::empty_dir
