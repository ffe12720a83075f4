// Node-side helpers of the block-device plug-ins (iSCSI, Fibre Channel,
// RBD, ...): where the host's device and sysfs trees are, the device-mapper
// device built over a disk, and the set-up and tear-down of a pod's bind
// mount of a device's node-wide (global) mount.
//
// Every host path read here is joined under a root, "" on a node; tests
// point it at a temporary tree that links to their loop devices.
//
// Thread safety: none keeps state.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "pkg/util/mount/mount.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::util::blockdev {

// `root` + `path` (`path` absolute).
std::string HostPath(std::string_view root, std::string_view path);

// The device-mapper device with the kernel device `device_name` (e.g.
// "sdb") among its members: root + "/dev/dm-N" for the first "dm-N" under
// root + "/sys/block" in name order; empty when none.
std::string FindMultipathDeviceMapper(std::string_view root, const std::string& device_name);
// The same for a device path, links followed to the kernel device: the
// path must resolve to /dev/<disk> (under root when it lies there), else
// the answer is empty.
std::string FindMultipathDeviceForDevice(std::string_view root, const std::string& device_path);

// Names that become parts of the plug-in's paths: none may hold ".." or
// "/" ("<plugin>: <what> <name> may not hold ...").
base::Status CheckPathParts(std::string_view plugin, std::string_view what,
                            std::initializer_list<std::string_view> parts);

// Entries of `dir` in name order; empty when it cannot be read.
std::vector<std::string> ReadDirNames(const std::string& dir);

// A spec's source of one kind: a pod volume's with its own read-only flag,
// else a persistent volume's with the spec's flag (the claim's).
template <class Src>
struct SourceOf {
  const Src* source;
  bool read_only;
};
template <class Src>
base::Result<SourceOf<Src>> GetVolumeSource(const Spec& spec, ::unicorv::pkg::api::Box<Src> v1::VolumeSource::*in_pod,
                                            ::unicorv::pkg::api::Box<Src> v1::PersistentVolumeSource::*in_pv,
                                            std::string_view missing) {
  if (spec.Volume && spec.Volume->VolumeSource.*in_pod) {
    const Src& s = *(spec.Volume->VolumeSource.*in_pod);
    return SourceOf<Src>{&s, s.ReadOnly};
  }
  if (spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.*in_pv) {
    return SourceOf<Src>{&*(spec.PersistentVolume->Spec.PersistentVolumeSource.*in_pv), spec.ReadOnly};
  }
  return base::InvalidArgument(std::string(missing));
}

// A key handed to a host tool in a file of its own (mode 0600, in `dir`,
// the temporary directory when empty), so that it never shows on a
// command line; removed when this goes.
class KeyFile {
 public:
  static base::Result<std::unique_ptr<KeyFile>> Write(const std::string& key, const std::string& dir = "");
  ~KeyFile();
  const std::string& path() const { return path_; }

 private:
  explicit KeyFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The pod side of a disk shared through a global mount directory.
struct DiskMount {
  std::string plugin;           // log prefix, e.g. "iscsi"
  std::string global_dir;       // where the device is mounted once per node
  std::vector<std::string> options;  // of the bind mount: "bind" (and "ro"), maybe others
  bool read_only = false;
  // Makes the device ready and mounted on `global_dir`.
  std::function<base::Status()> attach;
};

// Bind-mounts the global mount directory on `vol_dir`: nothing when
// `vol_dir` is already a mount point; attach, make `vol_dir` (0750), bind,
// then the group's ownership when writable (its error ignored). A writable
// set-up over a read-only device mount fails (FailedPrecondition) naming it.
base::Status DiskSetUp(mount::Interface& mounter, const Mounter& owner, const DiskMount& disk,
                       const std::string& vol_dir, std::optional<int64_t> fs_group);

// Unmounts `dir` and removes it; when the one reference left is the global
// mount directory (no other pod binds it), `detach` gets it. A missing
// directory succeeds. `recheck_what` names the second mount check in logs,
// `unmount_failed` the log line's words for a refused unmount.
base::Status DiskTearDownAt(mount::Interface& mounter, const std::string& dir,
                            const std::function<base::Status(const std::string& global_dir)>& detach,
                            std::string_view recheck_what, std::string_view unmount_failed = "failed to unmount");

}  // namespace unicorv::pkg::volume::util::blockdev
