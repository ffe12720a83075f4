// CephFS: a path of a Ceph file system mounted onto each pod's volume
// directory by the kernel client. A key read from a secret is handed to
// the mount helper in a file of mode 0600 that lives only while the mount
// runs, so it never shows on a command line.
#pragma once

#include <memory>

#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::cephfs {

inline constexpr char kPluginName[] = "corvane.internal/cephfs";

std::shared_ptr<VolumePlugin> ProbeVolumePlugin();

}  // namespace unicorv::pkg::volume::cephfs
