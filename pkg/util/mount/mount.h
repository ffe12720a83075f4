// The mount interface: the one way the node agent and the volume plug-ins
// touch the host's mount table. Two implementations: the host mounter
// (Mounter, runs mount/umount and reads /proc/mounts) and the host-namespace
// mounter (nsenter_mount.h) for an agent that runs inside a container.
//
// Thread safety: mounters hold no mutable state; any thread may call them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/util/exec/exec.h"

namespace unicorv::pkg::util::mount {

// One line of the kernel mount table; Path stays escaped as the table
// writes it (a blank is "\040").
struct MountPoint {
  std::string Device;
  std::string Path;
  std::string Type;
  std::vector<std::string> Opts;
  int Freq = 0;
  int Pass = 0;
  bool operator==(const MountPoint&) const = default;
};

class Interface {
 public:
  virtual ~Interface() = default;
  // True when the block device is held open by someone else.
  virtual base::Result<bool> DeviceOpened(const std::string& pathname) = 0;
  virtual base::Result<std::string> GetDeviceNameFromMount(const std::string& mount_path,
                                                           const std::string& plugin_dir) = 0;
  // Quick test (device numbers of file and file/..); misses bind mounts of
  // the same file system. A missing file is NotFound; an error carries no
  // answer.
  virtual base::Result<bool> IsLikelyNotMountPoint(const std::string& file) = 0;
  virtual bool IsMountPointMatch(const MountPoint& mp, const std::string& dir) = 0;
  // Exact test, bind mounts included.
  virtual base::Result<bool> IsNotMountPoint(const std::string& file) = 0;
  virtual base::Result<std::vector<MountPoint>> List() = 0;
  virtual base::Status Mount(const std::string& source, const std::string& target, const std::string& fstype,
                             const std::vector<std::string>& options) = 0;
  virtual base::Result<bool> PathIsDevice(const std::string& pathname) = 0;
  virtual base::Status Unmount(const std::string& target) = 0;
};

inline constexpr char kProcMountsPath[] = "/proc/mounts";
inline constexpr int kExpectedNumFieldsPerLine = 6;
inline constexpr int kMaxListTries = 3;

// The host mounter. `mounter_path` replaces "mount" for nfs, glusterfs, ceph
// and cifs when set; `mounts_file` is the table List reads (a setting so
// that tests can point it at a file of their own).
class Mounter final : public Interface {
 public:
  explicit Mounter(std::string mounter_path = "", std::shared_ptr<exec::Interface> runner = nullptr,
                   std::string mounts_file = kProcMountsPath);

  base::Result<bool> DeviceOpened(const std::string& pathname) override;
  base::Result<std::string> GetDeviceNameFromMount(const std::string& mount_path,
                                                   const std::string& plugin_dir) override;
  base::Result<bool> IsLikelyNotMountPoint(const std::string& file) override;
  bool IsMountPointMatch(const MountPoint& mp, const std::string& dir) override;
  base::Result<bool> IsNotMountPoint(const std::string& file) override;
  base::Result<std::vector<MountPoint>> List() override;
  base::Status Mount(const std::string& source, const std::string& target, const std::string& fstype,
                     const std::vector<std::string>& options) override;
  base::Result<bool> PathIsDevice(const std::string& pathname) override;
  base::Status Unmount(const std::string& target) override;

 private:
  base::Status DoMount(const std::string& mounter_path, const std::string& source, const std::string& target,
                       const std::string& fstype, const std::vector<std::string>& options);
  std::string mounter_path_;
  std::shared_ptr<exec::Interface> runner_;
  std::string mounts_file_;
};

// Module-level operations over any mounter.
base::Result<bool> IsNotMountPoint(Interface& mounter, const std::string& file);
// The other mount points of the device mounted at mount_path (empty when
// nothing is mounted there).
base::Result<std::vector<std::string>> GetMountRefs(Interface& mounter, const std::string& mount_path);
struct DeviceAndRefs {
  std::string device;
  int refs = 0;
};
base::Result<DeviceAndRefs> GetDeviceNameFromMount(Interface& mounter, const std::string& mount_path);
// The name of the device's mount under "<plugin_dir>/mounts", else the last
// element of mount_path.
base::Result<std::string> GetDeviceNameFromMountInPluginDir(Interface& mounter, const std::string& mount_path,
                                                            const std::string& plugin_dir);

// Shared by both mounters.
// isBind: (is a bind mount, the remount list "remount", "bind" + the other
// options).
std::pair<bool, std::vector<std::string>> IsBind(const std::vector<std::string>& options);
// [-t fstype] [-o a,b] -- [source] target: "--" keeps a source or target
// that begins with "-" from being read as an option.
std::vector<std::string> MakeMountArgs(const std::string& source, const std::string& target,
                                       const std::string& fstype, const std::vector<std::string>& options);
// The options with the values of credential options (password=, secret=,
// ...) replaced, for logs and error texts.
std::vector<std::string> RedactOptions(const std::vector<std::string>& options);
// MakeMountArgs with RedactOptions applied, for logs.
std::vector<std::string> RedactedMountArgs(const std::string& source, const std::string& target,
                                           const std::string& fstype, const std::vector<std::string>& options);
// Reads a mount table until two successive reads agree.
base::Result<std::vector<MountPoint>> ListProcMounts(const std::string& path);
// The same over `read`, one call per read of the table named `name`: a
// first read, then up to kMaxListTries more.
base::Result<std::vector<MountPoint>> ListMountTable(const std::string& name,
                                                     const std::function<base::Result<std::string>()>& read);
// One read of table text: its FNV-1a hash and entries.
base::Result<std::pair<uint32_t, std::vector<MountPoint>>> ParseProcMounts(std::string_view content);
base::Result<bool> PathIsDeviceOf(const std::string& pathname);
base::Result<bool> ExclusiveOpenFailsOnDevice(const std::string& pathname);
bool MountPointMatches(const MountPoint& mp, const std::string& dir);

}  // namespace unicorv::pkg::util::mount
