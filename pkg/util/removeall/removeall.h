// Recursive removal that never enters another mounted file system.
#pragma once

#include <string>

#include "base/status.h"

namespace unicorv::pkg::util::removeall {

// The part of the mount contract removal uses.
class MountChecker {
 public:
  virtual ~MountChecker() = default;
  // True when `path` is on its parent's device (likely no mount point);
  // false when it is a mount point; true with an error when unreadable.
  virtual base::Result<bool> IsLikelyNotMountPoint(const std::string& path) = 0;
};

// Compares the device of the path with that of its parent directory.
class DeviceMountChecker final : public MountChecker {
 public:
  base::Result<bool> IsLikelyNotMountPoint(const std::string& path) override;
};

// Removes `path` and everything under it, except below mount points, which
// fail with "cannot delete directory %s: it is a mount point" while removal
// goes on elsewhere; every directory, an empty one too, is asked before it
// goes. A missing path is no error; the first error is returned.
base::Status RemoveAllOneFilesystem(MountChecker& mounter, const std::string& path);

// Removes the entry `name` of the directory `dir` and everything below it,
// by descriptors: a symbolic link is removed itself, never followed, so the
// removal stays inside `dir`. `name` is one path element; a missing name,
// or a missing `dir`, is no error; the first error is returned.
base::Status RemoveTreeAt(const std::string& dir, const std::string& name);

}  // namespace unicorv::pkg::util::removeall
