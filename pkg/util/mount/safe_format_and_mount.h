// Mounting a block device that may not hold a file system yet: check it
// with fsck, mount it, and only when the mount fails and the device holds
// no file system at all, format it and mount again. A device holding a file
// system of another type is never reformatted; a read-only mount is neither
// checked nor formatted.
//
// Thread safety: as the embedded mounter and runner.
#pragma once

#include <string>
#include <vector>

#include "pkg/util/exec/exec.h"
#include "pkg/util/mount/mount.h"

namespace unicorv::pkg::util::mount {

class SafeFormatAndMount final : public Interface {
 public:
  SafeFormatAndMount(Interface* mounter, exec::Interface* runner) : mounter_(mounter), runner_(runner) {}

  base::Status FormatAndMount(const std::string& source, const std::string& target, const std::string& fstype,
                              const std::vector<std::string>& options);
  // The device's file-system type; empty when it holds none (lsblk, and
  // the device's own signature before "none" is believed).
  base::Result<std::string> GetDiskFormat(const std::string& device);

  base::Result<bool> DeviceOpened(const std::string& p) override { return mounter_->DeviceOpened(p); }
  base::Result<std::string> GetDeviceNameFromMount(const std::string& mount_path,
                                                   const std::string& plugin_dir) override {
    return mounter_->GetDeviceNameFromMount(mount_path, plugin_dir);
  }
  base::Result<bool> IsLikelyNotMountPoint(const std::string& f) override { return mounter_->IsLikelyNotMountPoint(f); }
  bool IsMountPointMatch(const MountPoint& mp, const std::string& dir) override {
    return mounter_->IsMountPointMatch(mp, dir);
  }
  base::Result<bool> IsNotMountPoint(const std::string& f) override { return mounter_->IsNotMountPoint(f); }
  base::Result<std::vector<MountPoint>> List() override { return mounter_->List(); }
  base::Status Mount(const std::string& source, const std::string& target, const std::string& fstype,
                     const std::vector<std::string>& options) override {
    return mounter_->Mount(source, target, fstype, options);
  }
  base::Result<bool> PathIsDevice(const std::string& p) override { return mounter_->PathIsDevice(p); }
  base::Status Unmount(const std::string& target) override { return mounter_->Unmount(target); }

 private:
  // The check, mount and format of a writable mount.
  base::Status FormatAndMountWritable(const std::string& source, const std::string& target, const std::string& fstype,
                                      const std::vector<std::string>& options);
  base::Result<std::string> ProbedFormat(const std::string& device);
  Interface* mounter_;
  exec::Interface* runner_;
};

}  // namespace unicorv::pkg::util::mount
