// Helpers the volume plug-ins, the operation executor and the volume
// manager share: the ready marker of volumes set up once, unmounting a
// mount point and removing its directory, mount options, the ownership walk
// for a pod's file-system group, the unique names of volume bookkeeping and
// path checks.
//
// Thread safety: none keeps state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "machinery/util/validation/field/field.h"
#include "pkg/api/types.h"
#include "pkg/util/mount/mount.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::util {

// A regular file "ready" in `dir` (links followed).
bool IsReady(const std::string& dir);
// Makes `dir` (0750) and the marker; failures are logged only.
void SetReady(const std::string& dir);

base::Result<bool> PathExists(const std::string& path);
// Unmounts `path` when it is a mount point (the exact test with
// `extensive`), then removes the directory; a missing path is no error.
base::Status UnmountMountPoint(const std::string& path, mount::Interface& mounter, bool extensive);
inline base::Status UnmountPath(const std::string& path, mount::Interface& mounter) {
  return UnmountMountPoint(path, mounter, false);
}

// The persistent volume's mount-options annotation joined with the
// plug-in's options; pod volumes carry none.
std::vector<std::string> MountOptionFromSpec(const Spec& spec, const std::vector<std::string>& plugin_options = {});
// The user's and the system's options as one set; when the system asks
// for "ro", a user's "rw" is dropped.
std::vector<std::string> JoinMountOptions(const std::vector<std::string>& user, const std::vector<std::string>& system);

// Tears down the inner empty-dir volume of a wrapping plug-in at `dir`.
base::Status UnmountViaEmptyDir(const std::string& dir, VolumeHost* host, const std::string& volume_name,
                                const Spec& spec, const std::string& pod_uid);

// Gives `fs_group` group access to every entry under the mounter's path
// (links skipped, never followed); nothing without a group.
base::Status SetVolumeOwnership(const Mounter& mounter, std::optional<int64_t> fs_group);

// The mounter's path; an empty one is an error.
base::Result<std::string> GetPath(const Mounter& mounter);

bool AccessModesContains(const std::vector<std::string>& modes, const std::string& mode);
bool AccessModesContainedInAll(const std::vector<std::string>& offered, const std::vector<std::string>& requested);
// Refuses a claim that asks for a mode `offered` lacks, naming both lists
// as "[A B]"; nothing when every mode asked for is offered.
base::Status CheckAccessModes(const std::vector<std::string>& offered, const std::vector<std::string>& requested);

// Unique names: "<plugin>/<volume>" and, for a volume of one pod,
// "<plugin>/<pod uid>-<spec name>".
std::string GetUniqueVolumeName(const std::string& plugin_name, const std::string& volume_name);
std::string GetUniqueVolumeNameForNonAttachableVolume(const std::string& pod_name, const VolumePlugin& plugin,
                                                      const Spec& spec);
struct SplitName {
  std::string plugin, volume;
};
base::Result<SplitName> SplitUniqueName(const std::string& unique_name);

// True when a mount point in `refs` lies outside `mount_path`: the device
// mounted there is still in use elsewhere. A reference counts as inside
// only at mount_path or below it ("/mnt/disk10" is not inside "/mnt/disk1").
bool HasMountRefs(const std::string& mount_path, const std::vector<std::string>& refs);

bool IsPodTerminated(const v1::Pod& pod, const v1::PodStatus& status);

// The plug-ins' rule on a persistent volume: the mount-options annotation
// only on a source whose plug-in mounts with options. The API server's
// strategy applies the same check (pkg/api/validation/mount_options.h).
machinery::util::validation::field::ErrorList ValidatePersistentVolume(
    const ::unicorv::pkg::api::PersistentVolume& pv);

// No path element is exactly "..".
base::Status ValidatePathNoBacksteps(const std::string& path);
// The last element of a "/"-separated path, trailing slashes not counted
// ("a/b/" gives "b"); "/" for slashes only, "." for nothing.
std::string PathBase(std::string_view path);
// A pod UID or volume name about to become one path element: not empty,
// not "." or "..", no "/" and no NUL.
base::Status ValidatePathElement(const std::string& what, const std::string& name);
// Both a pod UID and a volume name become elements of the pod's paths.
base::Status ValidatePodVolumeNames(const std::string& pod_uid, const std::string& volume_name);

}  // namespace unicorv::pkg::volume::util
