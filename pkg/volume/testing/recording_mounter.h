// A mount interface that only records: mounts go into a table of its own
// (targets must exist as directories, as for the kernel), every call is
// logged as one line, and a test may make chosen mounts fail. For plug-in
// tests of network file systems that cannot be mounted here.
//
// Thread safety: all members locked; any thread may call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "pkg/util/mount/mount.h"

namespace unicorv::pkg::volume::testing {

namespace mount = ::unicorv::pkg::util::mount;

class RecordingMounter final : public mount::Interface {
 public:
  // Answers a mount before it is recorded; an error fails it.
  using MountHook = std::function<base::Status(const std::string& source, const std::string& target,
                                               const std::string& fstype, const std::vector<std::string>& options)>;

  base::Result<bool> DeviceOpened(const std::string&) override { return false; }
  base::Result<std::string> GetDeviceNameFromMount(const std::string& mount_path, const std::string&) override;
  base::Result<bool> IsLikelyNotMountPoint(const std::string& file) override;
  bool IsMountPointMatch(const mount::MountPoint& mp, const std::string& dir) override { return mp.Path == dir; }
  base::Result<bool> IsNotMountPoint(const std::string& file) override { return IsLikelyNotMountPoint(file); }
  base::Result<std::vector<mount::MountPoint>> List() override;
  base::Status Mount(const std::string& source, const std::string& target, const std::string& fstype,
                     const std::vector<std::string>& options) override;
  base::Result<bool> PathIsDevice(const std::string&) override { return false; }
  base::Status Unmount(const std::string& target) override;

  void SetMountHook(MountHook hook);
  // Adds a table entry without a call being logged.
  void AddMountPoint(mount::MountPoint mp);
  // "mount <source> <target> <fstype> <opt,opt>" and "unmount <target>".
  std::vector<std::string> Log() const;
  std::vector<mount::MountPoint> Table() const;
  // Forgets the table, the log and the hook.
  void Reset();

 private:
  mutable base::Mutex mu_;
  std::vector<mount::MountPoint> table_ GUARDED_BY(mu_);
  std::vector<std::string> log_ GUARDED_BY(mu_);
  MountHook hook_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::volume::testing
