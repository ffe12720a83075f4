/*
 * Readies a pod's volume directory for a network mount, undoes a mount that failed, and holds the
 * small checks and size arithmetic around those steps. A caller prepares the directory first,
 * mounts when the answer is false, and turns to the clean-up if that mount fails. Both steps rely
 * on the mounter's mount-point test, and no state passes between them.
 */
#include "pkg/volume/util/disk_mount.h"
#include "pkg/volume/util/network_mount.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/log.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::util {

base::Result<bool> PrepareNetworkMountDir(::unicorv::pkg::util::mount::Interface& mounter, const std::string& dir, std::string_view what) {
  auto not_mnt = mounter.IsLikelyNotMountPoint(dir);
  if (!what.empty()) {
    UNICORV_V(4)("{} mount set up: {} {} {}", what, dir, not_mnt.ok() && !*not_mnt,
                 not_mnt.ok() ? "<nil>" : std::string(not_mnt.status().message()));
  }
  // A missing directory is the ordinary first-mount case and is made below; other check errors go
  // back to the caller.
  if (!not_mnt.ok() && not_mnt.status().code() != base::Code::kNotFound) return not_mnt.status();
  if (not_mnt.ok() && !*not_mnt) return true;
  UNICORV_RETURN_IF_ERROR(MakeDir0750(dir));
  return false;
}

bool CleanUpFailedMount(::unicorv::pkg::util::mount::Interface& mounter, const std::string& dir,
                        const CleanUpLines& lines) {
  auto not_mnt = mounter.IsLikelyNotMountPoint(dir);
  // Unlike in the preparation above, a not-found answer also ends here with false.
  if (!not_mnt.ok()) {
    base::LogError("{}{}", lines.check_failed, not_mnt.status().message());
    return false;
  }
  if (!*not_mnt) {
    if (auto st = mounter.Unmount(dir); !st.ok()) {
      base::LogError("{}{}", lines.unmount_failed, st.message());
      return false;
    }
    // An unmount that reports success is not taken as proof: the directory is removed only after a
    // second check finds nothing mounted on it.
    auto again = mounter.IsLikelyNotMountPoint(dir);
    if (!again.ok()) {
      base::LogError("{}{}", lines.check_failed, again.status().message());
      return false;
    }
    if (!*again) {
      base::LogError("{} is still mounted, despite call to unmount().  Will try again next sync loop.", dir);
      return false;
    }
  }
  ::rmdir(dir.c_str());
  return true;
}

base::Status CheckMounterPod(const v1::Pod* pod, const Spec& spec, std::string_view kind) {
  if (!pod) return base::InvalidArgument(fmt::format("{} volume mounter needs a pod", kind));
  return ValidatePodVolumeNames(pod->ObjectMeta.UID, spec.Name());
}

base::Status TearDownWithHostMounter(VolumeHost* host, const std::string& dir) {
  mount::Interface* mounter = host ? host->GetMounter() : nullptr;
  if (!mounter) return base::FailedPrecondition("tearing down a volume needs the host's mounter");
  return UnmountPath(dir, *mounter);
}

base::Status RequireBinary(pkg::util::exec::Interface& runner, const std::string& path) {
  auto out = runner.Command("/bin/ls", {path})->CombinedOutput();
  if (!out.err.ok()) return base::FailedPrecondition(fmt::format("Required binary {} is missing", path));
  return base::OkStatus();
}

// Taking one off before dividing avoids the overflow that bytes + unit - 1 could cause: 2^30 + 1
// bytes in units of 2^30 give 2^30 / 2^30 + 1 = 2. The unit must be above zero.
int64_t RoundUpToUnit(int64_t bytes, int64_t unit) { return bytes <= 0 ? 0 : (bytes - 1) / unit + 1; }

int64_t RoundUpToGiB(int64_t bytes) { return RoundUpToUnit(bytes, int64_t{1} << 30); }

}  // namespace unicorv::pkg::volume::util
