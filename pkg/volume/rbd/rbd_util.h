// The RBD disk manager: mapping and unmapping through the rbd tool, the
// device search in sysfs, the attachment record, the advisory lock and the
// watcher check, and creating and removing images. Internal to the
// plug-in; exposed for its tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/util/exec/exec.h"
#include "pkg/util/mount/mount.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::rbd {

// One image as a mounter, unmounter, provisioner or deleter sees it.
struct RBDVolume {
  std::string volName, podUID;
  std::string Pool, Image;
  bool ReadOnly = false;
  std::vector<std::string> Mon;
  std::string Id, Keyring, Secret, fsType;
  std::string adminId, adminSecret;
  std::vector<std::string> mountOptions;
  // Where the user's key came from; the attachment record keeps this in
  // place of the key itself.
  std::string SecretNamespace, SecretName;
};

struct NodeContext {
  pkg::util::exec::Interface* exe = nullptr;
  mount::Interface* mounter = nullptr;
  std::string plugin_dir;  // the host's directory for the plug-in
  std::string root;        // of /dev and /sys
  std::chrono::milliseconds device_poll{1000};
  std::string host_name;   // names this node's lock
  // The user's key for the unlock at detach, by the secret's namespace and name.
  VolumeHost::SecretFunc secrets;
};

// <plugin dir>/rbd/<pool>-image-<image>
std::string MakePDNameInternal(const std::string& plugin_dir, const std::string& pool, const std::string& image);
// The global mount directory of the volume's image on this node.
std::string MakeGlobalPDName(const NodeContext& ctx, const RBDVolume& v);
// "/dev/rbdN" (under the root) of the mapped image; empty when none.
std::string GetDevFromImageAndPool(const std::string& root, const std::string& pool, const std::string& image);
// The key of a secret's entries: "key", else the only (or some) entry.
base::Result<std::string> ParseSecretMap(const std::map<std::string, std::string>& m);
// The locker of this node's lock in `rbd lock list` output (see release).
std::string FindLocker(const std::string& output, const std::string& lock_id);
// Monitors in rotation order from a random start.
std::vector<std::string> Rotation(const std::vector<std::string>& mon);

base::Status PersistRBD(const RBDVolume& b, const std::string& dir);
base::Status LoadRBD(RBDVolume* b, const std::string& dir);

base::Status AttachDisk(const NodeContext& ctx, const RBDVolume& b);
base::Status DetachDisk(const NodeContext& ctx, const std::string& mnt_path);

// Whether a client watches the image; a failed check counts as in use.
bool RbdStatus(pkg::util::exec::Interface& exe, const RBDVolume& b);
// Takes (`lock`) or releases this node's advisory lock.
base::Status RbdLock(pkg::util::exec::Interface& exe, RBDVolume b, const std::string& host_name, bool lock);

// Creates the image of `size_mib` MiB with the admin credentials.
base::Status CreateImage(pkg::util::exec::Interface& exe, const RBDVolume& p, int64_t size_mib);
// Removes the image unless a client still watches it.
base::Status DeleteImage(pkg::util::exec::Interface& exe, const RBDVolume& d);

}  // namespace unicorv::pkg::volume::rbd
