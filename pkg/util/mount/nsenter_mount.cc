/*
 * Carries out mounts, unmounts and mount-point checks in the mount namespace of process 1 as found
 * under a root directory, by running nsenter. The constructor looks up the program paths once, and
 * NsenterArgs puts the namespace and the program's path before the arguments of each command sent
 * to the runner. List needs no child program, as it reads process 1's own table below the same
 * root. The device checks pass the path on unchanged.
 */
#include "pkg/util/mount/nsenter_mount.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/log.h"

namespace unicorv::pkg::util::mount {

NsenterMounter::NsenterMounter(std::string rootfs, std::shared_ptr<exec::Interface> runner)
    : rootfs_(std::move(rootfs)), runner_(runner ? std::move(runner) : std::shared_ptr<exec::Interface>(exec::New())) {
  for (const char* name : {"mount", "findmnt", "umount"}) {
    // The fallback when no directory has the program: umount stays "/umount", and construction
    // reports no error.
    paths_[name] = std::string("/") + name;
    // The first hit wins, so a mount in both /bin and /usr/bin gives "/bin/mount".
    for (const char* dir : {"/bin", "/usr/sbin", "/usr/bin"}) {
      const std::string host_path = std::string(dir) + "/" + name;
      struct stat st {};
      // The lookup needs the rootfs_ prefix, but the stored path must not have it: nsenter starts
      // the program after switching to the host's namespace. With "/rootfs", "/rootfs/bin/mount"
      // is checked and "/bin/mount" is kept.
      if (stat((rootfs_ + host_path).c_str(), &st) == 0) {
        paths_[name] = host_path;
        break;
      }
    }
  }
}

std::vector<std::string> NsenterMounter::NsenterArgs(const std::string& program,
                                                     const std::vector<std::string>& args) const {
  auto it = paths_.find(program);
  // This "--" ends nsenter's own options, so a following "-o" reaches the program:
  // "--mount=/rootfs/proc/1/ns/mnt -- /bin/mount -o bind ...". A program not in paths_ is passed
  // by its bare name.
  std::vector<std::string> full{fmt::format("--mount={}/proc/1/ns/mnt", rootfs_), "--",
                                it == paths_.end() ? program : it->second};
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

base::Status NsenterMounter::Mount(const std::string& source, const std::string& target, const std::string& fstype,
                                   const std::vector<std::string>& options) {
  auto [bind, remount] = IsBind(options);
  if (bind) {
    // The plain bind must succeed before the remount applies the other options, as the remount
    // acts on a mount already at target.
    if (auto st = DoMount(source, target, fstype, {"bind"}); !st.ok()) return st;
    return DoMount(source, target, fstype, remount);
  }
  return DoMount(source, target, fstype, options);
}

base::Status NsenterMounter::DoMount(const std::string& source, const std::string& target,
                                     const std::string& fstype, const std::vector<std::string>& options) {
  UNICORV_V(5)("nsenter Mounting {} {} {} [{}]", source, target, fstype, fmt::join(RedactOptions(options), " "));
  auto args = NsenterArgs("mount", MakeMountArgs(source, target, fstype, options));
  // Built a second time from redacted options, because args holds the real values and must not be
  // logged.
  UNICORV_V(5)("Mount command: nsenter [{}]",
               fmt::join(NsenterArgs("mount", RedactedMountArgs(source, target, fstype, options)), " "));
  auto out = runner_->Command("nsenter", args)->CombinedOutput();
  if (!out.bytes.empty()) {
    UNICORV_V(5)("Output of mounting {} to {}: {}", source, target, out.bytes);
  }
  // Callers get the runner's status alone; what the program printed goes only to the log, at
  // verbosity 5.
  return out.err.status;
}

base::Status NsenterMounter::Unmount(const std::string& target) {
  // This "--" is for umount; NsenterArgs adds a separate one for nsenter.
  auto args = NsenterArgs("umount", {"--", target});
  UNICORV_V(5)("Unmount command: nsenter [{}]", fmt::join(args, " "));
  auto out = runner_->Command("nsenter", args)->CombinedOutput();
  if (!out.bytes.empty()) {
    UNICORV_V(5)("Output of unmounting {}: {}", target, out.bytes);
  }
  return out.err.status;
}

base::Result<std::vector<MountPoint>> NsenterMounter::List() { return ListProcMounts(rootfs_ + "/proc/1/mounts"); }

bool NsenterMounter::IsMountPointMatch(const MountPoint& mp, const std::string& dir) {
  return MountPointMatches(mp, dir);
}

// Asks findmnt which mount holds the path; the path is a mount point only if the answer is the
// path itself. For "/a/b" inside a mount at "/a", findmnt names "/a" and the result is true.
base::Result<bool> NsenterMounter::IsLikelyNotMountPoint(const std::string& file) {
  std::error_code ec;
  // The comparison below is textual, so "." and ".." must go first. Links are not resolved here.
  std::string abs = std::filesystem::absolute(file, ec).lexically_normal().string();
  if (ec) return base::Internal(fmt::format("absolute path of {}: {}", file, ec.message()));
  // findmnt names a mount point without a trailing slash ("/a/b/" and
  // "/a/b/." normalise to "/a/b/").
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  struct stat st {};
  // The check runs in the caller's namespace, so the path must exist there too. Other stat errors
  // are left for findmnt to settle.
  if (stat(abs.c_str(), &st) != 0 && errno == ENOENT) {
    UNICORV_V(5)("findmnt: directory {} does not exist", abs);
    return base::NotFound(fmt::format("stat {}: {}", abs, std::strerror(ENOENT)));
  }
  // The target column comes first and headings are off, which the parsing below relies on.
  auto args = NsenterArgs("findmnt", {"-o", "target,fstype", "--noheadings", "--first-only", "--target", abs});
  UNICORV_V(5)("findmnt command: nsenter [{}]", fmt::join(args, " "));
  auto out = runner_->Command("nsenter", args)->CombinedOutput();
  if (!out.err.ok()) {
    UNICORV_V(2)("Failed findmnt command for path {}: {}", abs, out.err.status.message());
    return true;  // findmnt cannot answer: not a mount point
  }
  // "/a/b tmpfs\n" gives "/a/b". Without a space the whole output is kept, and the next line drops
  // its newline.
  std::string target = out.bytes.substr(0, out.bytes.find(' '));
  if (target.ends_with('\n')) target.pop_back();
  UNICORV_V(5)("IsLikelyNotMountPoint findmnt output for path {}: {}:", file, target);
  if (target == abs) {
    UNICORV_V(5)("IsLikelyNotMountPoint: {} is a mount point", abs);
    return false;
  }
  UNICORV_V(5)("IsLikelyNotMountPoint: {} is not a mount point", abs);
  return true;
}

base::Result<bool> NsenterMounter::IsNotMountPoint(const std::string& file) {
  // Passing *this makes the shared check use this mounter's view of the host.
  return mount::IsNotMountPoint(*this, file);
}

base::Result<bool> NsenterMounter::DeviceOpened(const std::string& pathname) {
  return ExclusiveOpenFailsOnDevice(pathname);
}

base::Result<bool> NsenterMounter::PathIsDevice(const std::string& pathname) { return PathIsDeviceOf(pathname); }

base::Result<std::string> NsenterMounter::GetDeviceNameFromMount(const std::string& mount_path,
                                                                 const std::string& plugin_dir) {
  return GetDeviceNameFromMountInPluginDir(*this, mount_path, plugin_dir);
}

}  // namespace unicorv::pkg::util::mount
