// A volume mount's sub-path inside the volume, resolved one component at a
// time below the volume's directory. A symbolic link is followed only while
// its target stays inside the volume (a config map's keys are links into its
// data directory), so a link planted in the volume can never hand the
// container a host path outside it.
#pragma once

#include <string>

#include "base/status.h"

namespace unicorv::pkg::corvlet::runopts {

// The host path of `sub_path` inside `volume_path`. Missing directories are
// made with the volume directory's mode (set explicitly, whatever the
// umask). The path returned has every link resolved. Fails on an absolute
// sub-path, a ".." element, or a symbolic link whose target is absolute or
// leads out of the volume.
base::Result<std::string> ResolveSubPath(const std::string& volume_path, const std::string& sub_path);

}  // namespace unicorv::pkg::corvlet::runopts
