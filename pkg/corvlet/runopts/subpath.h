// A volume mount's sub-path inside the volume, resolved one component at a
// time below the volume's directory without following any symbolic link, so
// a link planted in the volume can never hand the container a host path
// outside it.
#pragma once

#include <string>

#include "base/status.h"

namespace unicorv::pkg::corvlet::runopts {

// The host path of `sub_path` inside `volume_path`. Missing directories are
// made with the volume directory's mode (set explicitly, whatever the
// umask). Fails on an absolute sub-path, a ".." element, or a symbolic link
// at any component below the volume.
base::Result<std::string> ResolveSubPath(const std::string& volume_path, const std::string& sub_path);

}  // namespace unicorv::pkg::corvlet::runopts
