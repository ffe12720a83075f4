/*
 * Runs mount and umount as child programs through an exec runner and answers questions about mount
 * points and devices. Mount lets IsBind sort the request: a bind becomes two passes through
 * DoMount, other requests one. DoMount builds the argument list, runs the program and turns a
 * failure into a log entry and an error that carry its output. List reads the table file named at
 * construction, and the fuller mount-point and device-name checks are shared helpers that are
 * handed the mounter itself.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "pkg/util/mount/mount.h"

namespace unicorv::pkg::util::mount {

namespace {

// The match is exact: "nfs" goes through mounter_path_, while "nfs4" runs plain mount.
bool UsesMounterPath(const std::string& fstype) {
  return fstype == "nfs" || fstype == "glusterfs" || fstype == "ceph" || fstype == "cifs";
}

}  // namespace

// A null runner selects exec::New(), so callers can leave it out while tests pass a fake.
Mounter::Mounter(std::string mounter_path, std::shared_ptr<exec::Interface> runner, std::string mounts_file)
    : mounter_path_(std::move(mounter_path)),
      runner_(runner ? std::move(runner) : std::shared_ptr<exec::Interface>(exec::New())),
      mounts_file_(std::move(mounts_file)) {}

base::Status Mounter::Mount(const std::string& source, const std::string& target, const std::string& fstype,
                            const std::vector<std::string>& options) {
  auto [bind, remount] = IsBind(options);
  // A bind takes two runs because mount flags such as ro take effect on the remount: {"bind",
  // "ro"} runs "-o bind", then "-o remount,bind,ro". Both use plain mount whatever the fstype, and
  // a failed bind skips the remount.
  if (bind) {
    if (auto st = DoMount("", source, target, fstype, {"bind"}); !st.ok()) return st;
    return DoMount("", source, target, fstype, remount);
  }
  return DoMount(UsesMounterPath(fstype) ? mounter_path_ : "", source, target, fstype, options);
}

base::Status Mounter::DoMount(const std::string& mounter_path, const std::string& source,
                              const std::string& target, const std::string& fstype,
                              const std::vector<std::string>& options) {
  auto args = MakeMountArgs(source, target, fstype, options);
  std::string command = "mount";
  if (!mounter_path.empty()) {
    command = mounter_path;
    // With "/opt/mounter" and nfs, the command run is "/opt/mounter mount -t nfs -- srv:/x /dst".
    args.insert(args.begin(), "mount");
  }
  // The arguments as the program gets them, in brackets: "mount" first when
  // another program stands in for it.
  auto shown_args = RedactedMountArgs(source, target, fstype, options);
  if (!mounter_path.empty()) shown_args.insert(shown_args.begin(), "mount");
  UNICORV_V(4)("Mounting cmd ({}) with arguments ([{}])", command, fmt::join(shown_args, " "));
  auto out = runner_->Command(command, args)->CombinedOutput();
  if (out.err.ok()) return base::OkStatus();
  // The options may carry credentials: logs and errors show them redacted.
  const auto shown = fmt::format("[{}]", fmt::join(RedactOptions(options), " "));
  base::LogError("Mount failed: {}\nMounting command: {}\nMounting arguments: {} {} {} {}\nOutput: {}\n",
                 out.err.status.message(), command, source, target, fstype, shown, out.bytes);
  return base::Internal(fmt::format("mount failed: {}\nMounting command: {}\nMounting arguments: {} {} {} {}\nOutput: {}\n",
                                    out.err.status.message(), command, source, target, fstype, shown, out.bytes));
}

base::Status Mounter::Unmount(const std::string& target) {
  UNICORV_V(4)("Unmounting {}", target);
  // The "--" ends umount's options, so a target starting with "-" is still taken as a path.
  auto out = runner_->Command("umount", {"--", target})->CombinedOutput();
  if (out.err.ok()) return base::OkStatus();
  return base::Internal(fmt::format("Unmount failed: {}\nUnmounting arguments: {}\nOutput: {}\n",
                                    out.err.status.message(), target, out.bytes));
}

base::Result<std::vector<MountPoint>> Mounter::List() { return ListProcMounts(mounts_file_); }

bool Mounter::IsMountPointMatch(const MountPoint& mp, const std::string& dir) { return MountPointMatches(mp, dir); }

// Compares the path's device with its parent's: different devices mean a mount point. A bind mount
// within one file system keeps the same device, so the answer is true there; IsNotMountPoint finds
// such mounts.
base::Result<bool> Mounter::IsLikelyNotMountPoint(const std::string& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) {
    // Saved first, since the formatting below may change errno. A missing path gets NotFound,
    // which callers can tell from other failures.
    int err = errno;
    return err == ENOENT ? base::NotFound(fmt::format("stat {}: {}", file, std::strerror(err)))
                         : base::Internal(fmt::format("stat {}: {}", file, std::strerror(err)));
  }
  struct stat parent {};
  // The kernel resolves ".." after following a link in file, so both calls look at the same
  // directory; file must be a directory for this lookup to work.
  const std::string up = file + "/..";
  if (lstat(up.c_str(), &parent) != 0) return base::Internal(fmt::format("lstat {}: {}", up, std::strerror(errno)));
  return st.st_dev == parent.st_dev;
}

// The mount:: qualifier reaches the shared function; the bare name would find this one-argument
// member.
base::Result<bool> Mounter::IsNotMountPoint(const std::string& file) { return mount::IsNotMountPoint(*this, file); }

base::Result<bool> Mounter::DeviceOpened(const std::string& pathname) { return ExclusiveOpenFailsOnDevice(pathname); }

base::Result<bool> Mounter::PathIsDevice(const std::string& pathname) { return PathIsDeviceOf(pathname); }

base::Result<std::string> Mounter::GetDeviceNameFromMount(const std::string& mount_path,
                                                          const std::string& plugin_dir) {
  return GetDeviceNameFromMountInPluginDir(*this, mount_path, plugin_dir);
}

}  // namespace unicorv::pkg::util::mount
