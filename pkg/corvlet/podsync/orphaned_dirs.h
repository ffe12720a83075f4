// The housekeeping of pod directories no pod owns any more: each is removed
// once its volumes are gone, never across a mount point below it.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/dirs/layout.h"
#include "pkg/util/mount/mount.h"
#include "pkg/util/removeall/removeall.h"

namespace unicorv::pkg::corvlet::podsync {

// The names (pod UIDs) of the directories under the pods directory, sorted;
// other entries are left out, and a pods directory not made yet holds none.
base::Result<std::vector<std::string>> ListPodsFromDisk(const dirs::Layout& layout);

// Removes the directory of every pod on disk whose UID is not in `known`,
// unless the volume manager still has volumes mounted for it
// (`volumes_mounted`) or volume paths are left on disk; those stay and are
// reported in the log. Returns the removal failures as one error.
// The agent's mounter as the removal's mount check: a containerized agent's
// asks the host's namespace, where the volumes are mounted and its own view
// may not show them.
class MounterCheck final : public pkg::util::removeall::MountChecker {
 public:
  explicit MounterCheck(pkg::util::mount::Interface& mounter) : mounter_(mounter) {}
  base::Result<bool> IsLikelyNotMountPoint(const std::string& path) override {
    return mounter_.IsLikelyNotMountPoint(path);
  }

 private:
  pkg::util::mount::Interface& mounter_;
};

base::Status CleanupOrphanedPodDirs(const dirs::Layout& layout, const std::set<std::string>& known,
                                    const std::function<bool(const std::string& uid)>& volumes_mounted,
                                    pkg::util::removeall::MountChecker& mounter);

}  // namespace unicorv::pkg::corvlet::podsync
