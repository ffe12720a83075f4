/*
 * Joins host paths under a root, finds the device-mapper device built over a disk, holds keys in
 * short-lived files, and binds or unbinds a pod's view of a device mounted once per node. The
 * multipath lookup goes from a device path to its resolved kernel name and then through the
 * entries of /sys/block. Set-up runs the caller's attach callback before the bind; tear-down runs
 * detach after the unmount, and only if one other reference was counted. Both first ask the
 * mounter about the pod directory, so repeating a call that succeeded changes nothing.
 */
#include "pkg/volume/util/blockdev/blockdev.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/volume/util/disk_mount.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::util::blockdev {

namespace fs = std::filesystem;

std::string HostPath(std::string_view root, std::string_view path) {
  // Trailing slashes go so that the join has just one: "/tmp/r/" and "/dev/dm-0" give
  // "/tmp/r/dev/dm-0", and a root of "/" acts like "".
  std::string out(root);
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += path;
  return out;
}

base::Status CheckPathParts(std::string_view plugin, std::string_view what,
                            std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    // A substring test, so "a..b" is refused as well; an empty part passes.
    if (p.find("..") != std::string_view::npos || p.find('/') != std::string_view::npos) {
      return base::InvalidArgument(fmt::format("{}: {} {} may not hold \"..\" or \"/\"", plugin, what, base::strings::Quote(p)));
    }
  }
  return base::OkStatus();
}

std::vector<std::string> ReadDirNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads report a failure through `ec` instead of throwing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // A listing cut short counts as one that cannot be read.
  if (ec) return {};
  // Directory order is unspecified; sorting makes the first match repeatable. The order is by
  // bytes, so "dm-10" precedes "dm-2".
  std::sort(names.begin(), names.end());
  return names;
}

std::string FindMultipathDeviceMapper(std::string_view root, const std::string& device_name) {
  // With an empty name the path below would end at "slaves/", and the first dm entry having that
  // directory would match.
  if (device_name.empty()) return {};
  const std::string sys_block = HostPath(root, "/sys/block/");
  for (const auto& entry : ReadDirNames(sys_block)) {
    if (!entry.starts_with("dm-")) continue;
    struct stat st;
    // lstat asks only whether the entry exists; a link there need not resolve.
    if (::lstat((sys_block + entry + "/slaves/" + device_name).c_str(), &st) == 0) {
      return HostPath(root, "/dev/" + entry);
    }
  }
  return {};
}

std::string FindMultipathDeviceForDevice(std::string_view root, const std::string& device_path) {
  std::error_code ec;
  const std::string resolved = fs::canonical(device_path, ec).string();
  if (ec) return {};
  // Only a kernel device node, /dev/<disk>, names a disk that a device
  // mapper can hold; any other path is no member of one.
  std::string_view rel = resolved;
  if (!root.empty()) {
    // `resolved` has no links left, so the root must be resolved too before the prefixes can
    // match. The added "/" keeps root "/tmp/r" from matching "/tmp/r2/dev/sdb".
    const std::string under = HostPath(fs::weakly_canonical(fs::path(root), ec).string(), "");
    if (!ec && !under.empty() && rel.starts_with(under + "/")) rel.remove_prefix(under.size());
  }
  if (!rel.starts_with('/')) return {};
  rel.remove_prefix(1);
  const size_t slash = rel.find('/');
  // "dev/sdb" splits at 3 and leaves "sdb"; "dev/mapper/x" leaves "mapper/x", which the next check
  // turns away.
  if (slash == std::string_view::npos || !rel.substr(0, slash).starts_with("dev")) return {};
  const std::string_view disk = rel.substr(slash + 1);
  if (disk.find('/') != std::string_view::npos) return {};
  return FindMultipathDeviceMapper(root, std::string(disk));
}

base::Result<std::unique_ptr<KeyFile>> KeyFile::Write(const std::string& key, const std::string& dir) {
  std::string base = dir.empty() ? fs::temp_directory_path().string() : dir;
  std::string path = base + "/key.XXXXXX";
  // mkostemp fills in the X's in place, so `path` holds the real name from here on.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return base::ErrnoStatus(errno, "create a key file in " + base);
  // The object owns the file before the write, so a failed or short write also removes it on
  // return.
  auto file = std::unique_ptr<KeyFile>(new KeyFile(path));
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  ::close(fd);
  if (!ok) return base::Internal("write " + path);
  return file;
}

// Keep the object alive until the tool has read the file.
KeyFile::~KeyFile() { ::unlink(path_.c_str()); }

base::Status DiskSetUp(mount::Interface& mounter, const Mounter& owner, const DiskMount& disk,
                       const std::string& vol_dir, std::optional<int64_t> fs_group) {
  auto not_mnt = mounter.IsLikelyNotMountPoint(vol_dir);
  // Not found is no failure here: the directory is made further down.
  if (!not_mnt.ok() && not_mnt.status().code() != base::Code::kNotFound) {
    base::LogError("cannot validate mountpoint: {}", vol_dir);
    return not_mnt.status();
  }
  if (not_mnt.ok() && !*not_mnt) return base::OkStatus();
  // Attach comes first because the writability check below looks at the global mount that it
  // makes.
  if (auto st = disk.attach(); !st.ok()) {
    base::LogError("failed to attach disk");
    return st;
  }
  // A bind of a read-only device mount is read-only whatever its options:
  // a pod that asked to write gets an error, never a silent read-only view.
  if (!disk.read_only) UNICORV_RETURN_IF_ERROR(util::CheckDeviceMountWritable(mounter, disk.plugin, disk.global_dir));
  if (auto st = util::MakeDir0750(vol_dir); !st.ok()) {
    base::LogError("failed to mkdir:{}", vol_dir);
    return st;
  }
  if (auto st = mounter.Mount(disk.global_dir, vol_dir, "", disk.options); !st.ok()) {
    base::LogError("failed to bind mount:{}", disk.global_dir);
    return st;
  }
  // Ownership follows the bind; earlier it would change the directory underneath, not the volume.
  if (!disk.read_only) (void)SetVolumeOwnership(owner, fs_group);
  return base::OkStatus();
}

namespace {

// rmdir takes only an empty directory, so files still inside cause an error and are not deleted.
base::Status RemoveDir(const std::string& dir) {
  if (::rmdir(dir.c_str()) != 0) return base::ErrnoStatus(errno, "remove " + dir);
  return base::OkStatus();
}

}  // namespace

base::Status DiskTearDownAt(mount::Interface& mounter, const std::string& dir,
                            const std::function<base::Status(const std::string& global_dir)>& detach,
                            std::string_view recheck_what, std::string_view unmount_failed) {
  auto exists = PathExists(dir);
  if (!exists.ok()) {
    return base::Status(exists.status().code(),
                        fmt::format("Error checking if path exists: {}", exists.status().message()));
  }
  if (!*exists) {
    base::LogWarning("Warning: Unmount skipped because path does not exist: {}", dir);
    return base::OkStatus();
  }
  auto not_mnt = mounter.IsLikelyNotMountPoint(dir);
  if (!not_mnt.ok()) {
    base::LogError("cannot validate mountpoint {}", dir);
    return not_mnt.status();
  }
  if (*not_mnt) return RemoveDir(dir);
  // Counted before the unmount, while `dir` can still be matched to its device's other mounts.
  // With two pods, the first tear-down sees the global directory and the other pod (2, no detach);
  // the second sees only the global directory (1, detach).
  auto refs = mount::GetMountRefs(mounter, dir);
  if (!refs.ok()) {
    base::LogError("failed to get reference count {}", dir);
    return refs.status();
  }
  if (auto st = mounter.Unmount(dir); !st.ok()) {
    base::LogError("{} {}", unmount_failed, dir);
    return st;
  }
  // One reference left: the global mount directory, which no other pod
  // binds any more.
  if (refs->size() == 1) {
    if (auto st = detach((*refs)[0]); !st.ok()) {
      base::LogError("failed to detach disk from {}", (*refs)[0]);
      return st;
    }
  }
  // A directory that is still a mount point cannot be removed, so the state is asked again.
  auto again = mounter.IsLikelyNotMountPoint(dir);
  if (!again.ok()) {
    base::LogError("{} check failed: {}", recheck_what, again.status().message());
    return again.status();
  }
  if (*again) return RemoveDir(dir);
  return base::OkStatus();
}

}  // namespace unicorv::pkg::volume::util::blockdev
