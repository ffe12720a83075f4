// Steps the network file-system plug-ins share when they mount a server's
// export onto a pod's volume directory: the mount-point test that makes the
// directory, the undoing of a failed mount, and the check for the host's
// mount program.
//
// Thread safety: none keeps state.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "pkg/util/exec/exec.h"
#include "pkg/util/mount/mount.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::util {

// True when `dir` is already a mount point (nothing to do); false once it
// exists as a directory (made with its parents, 0750). The check's line is
// logged as "<what> mount set up: <dir> <mounted> <error>" (no line for an
// empty `what`: the caller checked and logged already). A failure to make
// the directory is returned.
base::Result<bool> PrepareNetworkMountDir(::unicorv::pkg::util::mount::Interface& mounter, const std::string& dir, std::string_view what);

// After a failed mount: unmounts what was half mounted and removes the
// (empty) directory; a directory still mounted is left for the next sync.
// False when the clean-up stopped early (its step's line is logged, led by
// the plug-in's own words for a failed check or unmount).
struct CleanUpLines {
  std::string_view check_failed = "IsLikelyNotMountPoint check failed: ";
  std::string_view unmount_failed = "Failed to unmount: ";
};
bool CleanUpFailedMount(::unicorv::pkg::util::mount::Interface& mounter, const std::string& dir,
                        const CleanUpLines& lines = {});

// A mounter's pod is given and its UID and the volume's name are plain
// path elements.
base::Status CheckMounterPod(const v1::Pod* pod, const Spec& spec, std::string_view kind);

// UnmountPath with the host's mounter; a host without one is an error.
base::Status TearDownWithHostMounter(VolumeHost* host, const std::string& dir);

// "Required binary <path> is missing" unless `ls <path>` succeeds.
base::Status RequireBinary(pkg::util::exec::Interface& runner, const std::string& path);

// Bytes taken up to whole GiB (1 byte: 1, 2^30 bytes: 1, 0: 0).
int64_t RoundUpToGiB(int64_t bytes);
// Bytes taken up to whole `unit`s, without overflow for the largest counts.
int64_t RoundUpToUnit(int64_t bytes, int64_t unit);

}  // namespace unicorv::pkg::volume::util
