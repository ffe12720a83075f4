// The mount interface for an agent that runs inside a container: mount,
// umount and findmnt run in the mount namespace of the host's first process
// through nsenter, and List reads that process's table. The host's root file
// system is expected at `rootfs` ("/rootfs").
//
// Thread safety: the program paths are fixed at construction.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "pkg/util/mount/mount.h"

namespace unicorv::pkg::util::mount {

inline constexpr char kHostRootFsPath[] = "/rootfs";

class NsenterMounter final : public Interface {
 public:
  explicit NsenterMounter(std::string rootfs = kHostRootFsPath, std::shared_ptr<exec::Interface> runner = nullptr);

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

  // The host path each of "mount", "umount" and "findmnt" is run from.
  const std::map<std::string, std::string>& paths() const { return paths_; }
  // nsenter's full argument list for `program` with `args`.
  std::vector<std::string> NsenterArgs(const std::string& program, const std::vector<std::string>& args) const;

 private:
  base::Status DoMount(const std::string& source, const std::string& target, const std::string& fstype,
                       const std::vector<std::string>& options);
  std::string rootfs_;
  std::shared_ptr<exec::Interface> runner_;
  std::map<std::string, std::string> paths_;
};

}  // namespace unicorv::pkg::util::mount
