// StorageOS: volumes of a StorageOS cluster used by pods, created and
// deleted for claims. The node looks the volume up through the StorageOS
// API, turns the file the node service presents into a block device (a
// loop device when it is a plain file), mounts it once per node and
// bind-mounts it into each pod; the last pod out unmounts, clears the
// API's mount record and releases the loop device.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/util/exec/exec.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::storageos {

inline constexpr char kPluginName[] = "corvane.internal/storageos";

struct PluginOptions {
  // The API used without a secret (and by every unmount). Credentials are
  // only sent to an https address or a local socket, except the published
  // default user and password, which go to any address. The process's
  // UNICORV_STORAGEOS_API_USER and UNICORV_STORAGEOS_API_PASSWORD, when set,
  // replace the defaults (and are then never sent over plain HTTP).
  std::string api_address = "tcp://localhost:5705";
  std::string api_user = "storageos";
  std::string api_password = "quillbark";
  // Trusted roots of an https API (PEM); empty: the system's.
  std::string ca_file;
  // Runs losetup and the formatter; the host's programs when unset.
  std::shared_ptr<pkg::util::exec::Interface> exe;
  // Root of the directory the node service presents volumes in.
  std::string root;
};

std::shared_ptr<VolumePlugin> ProbeVolumePlugin(PluginOptions options = {});

struct VolumeRef {
  std::string ns, name;
};
// "ns.name" or "pv.ns.name".
base::Result<VolumeRef> GetVolumeFromRef(const std::string& ref);
// The device of `output` of losetup ("/dev/loop3: [2049]:1311 (...)").
base::Result<std::string> ParseLosetupOutputForDevice(const std::string& output);
// Runs losetup; a failure carries its output.
base::Result<std::string> RunLosetup(pkg::util::exec::Interface& exe, std::vector<std::string> args);
// The loop device already attached to `file`: "not available" when the file
// is gone, "device not found" when it has none.
base::Result<std::string> GetLoopDevice(pkg::util::exec::Interface& exe, const std::string& file);
// A new loop device over `file` (losetup -f --show).
base::Result<std::string> MakeLoopDevice(pkg::util::exec::Interface& exe, const std::string& file);
// The loop device of `file`: the one it has, else a new one.
base::Result<std::string> AttachFileDevice(pkg::util::exec::Interface& exe, const std::string& file);
// Detaches a loop device; one already gone counts as detached.
base::Status RemoveLoopDevice(pkg::util::exec::Interface& exe, const std::string& device);

// What the path the node service presents is, links followed: a device
// node is used as it is, a regular file through a loop device.
enum class PathType { kDeviceNode, kRegularFile, kUnsupported };
base::Result<PathType> PathDeviceType(const std::string& path);

}  // namespace unicorv::pkg::volume::storageos
