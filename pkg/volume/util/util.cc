#include "pkg/volume/util/util.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/api/validation/mount_options.h"

namespace unicorv::pkg::volume::util {

namespace {

base::Status ErrnoStatus(const std::string& what, int err) {
  if (err == ENOENT) return base::NotFound(fmt::format("{}: {}", what, std::strerror(err)));
  return base::Internal(fmt::format("{}: {}", what, std::strerror(err)));
}

}  // namespace

bool IsReady(const std::string& dir) {
  const std::string path = dir + "/ready";
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    base::LogError("ready-file is not a file: {}", path);
    return false;
  }
  return true;
}

void SetReady(const std::string& dir) {
  // Missing directories, parents included, get 0750 (less the creation
  // mask); one that exists keeps its mode.
  std::string prefix;
  for (const auto& part : std::filesystem::path(dir)) {
    prefix = (std::filesystem::path(prefix) / part).string();
    if (mkdir(prefix.c_str(), 0750) == 0) continue;
    int err = errno;
    // Something other than a directory in the way fails as a missing one
    // would, not later at the marker.
    struct stat st {};
    if (err == EEXIST && (stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) err = ENOTDIR;
    if (err != EEXIST) {
      base::LogError("Can't mkdir {}: {}", dir, std::strerror(err));
      return;
    }
  }
  const std::string path = dir + "/ready";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    base::LogError("Can't touch {}: {}", path, std::strerror(errno));
    return;
  }
  close(fd);
}

base::Result<bool> PathExists(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return ErrnoStatus(fmt::format("stat {}", path), errno);
}

base::Status UnmountMountPoint(const std::string& path, mount::Interface& mounter, bool extensive) {
  auto exists = PathExists(path);
  if (!exists.ok()) return base::Internal(fmt::format("Error checking if path exists: {}", exists.status().message()));
  if (!*exists) {
    base::LogWarning("Warning: Unmount skipped because path does not exist: {}", path);
    return base::OkStatus();
  }
  auto not_mnt = extensive ? mount::IsNotMountPoint(mounter, path) : mounter.IsLikelyNotMountPoint(path);
  if (!not_mnt.ok()) return not_mnt.status();
  if (*not_mnt) {
    base::LogWarning("Warning: {} is not a mountpoint, deleting", base::strings::Quote(path));
    if (::remove(path.c_str()) != 0) return ErrnoStatus(fmt::format("remove {}", path), errno);
    return base::OkStatus();
  }
  UNICORV_V(4)("{} is a mountpoint, unmounting", base::strings::Quote(path));
  if (auto st = mounter.Unmount(path); !st.ok()) return st;
  auto again = mounter.IsLikelyNotMountPoint(path);
  if (!again.ok()) return again.status();
  if (*again) {
    UNICORV_V(4)("{} is unmounted, deleting the directory", base::strings::Quote(path));
    if (::remove(path.c_str()) != 0) return ErrnoStatus(fmt::format("remove {}", path), errno);
    return base::OkStatus();
  }
  return base::Internal(fmt::format("Failed to unmount path {}", path));
}

std::vector<std::string> JoinMountOptions(const std::vector<std::string>& user, const std::vector<std::string>& system) {
  // A volume the system mounts read-only stays so: a user's "rw" would
  // follow "ro" on the command line and win.
  const bool read_only = std::find(system.begin(), system.end(), "ro") != system.end();
  std::set<std::string> all;
  for (const auto& o : user) {
    if (!o.empty() && !(read_only && o == "rw")) all.insert(o);
  }
  all.insert(system.begin(), system.end());
  return {all.begin(), all.end()};
}

std::vector<std::string> MountOptionFromSpec(const Spec& spec, const std::vector<std::string>& plugin_options) {
  if (spec.PersistentVolume) {
    const auto& ann = spec.PersistentVolume->ObjectMeta.Annotations;
    if (auto it = ann.find("volume.beta.corvane.internal/mount-options"); it != ann.end()) {
      std::vector<std::string> pieces;
      for (size_t s = 0;;) {
        size_t c = it->second.find(',', s);
        pieces.push_back(it->second.substr(s, c - s));
        if (c == std::string::npos) break;
        s = c + 1;
      }
      return JoinMountOptions(pieces, plugin_options);
    }
  }
  return plugin_options;
}

base::Status UnmountViaEmptyDir(const std::string& dir, VolumeHost* host, const std::string& volume_name,
                                const Spec& spec, const std::string& pod_uid) {
  UNICORV_V(3)("Tearing down volume {} for pod {} at {}", volume_name, pod_uid, dir);
  auto exists = PathExists(dir);
  if (!exists.ok()) return base::Internal(fmt::format("Error checking if path exists: {}", exists.status().message()));
  if (!*exists) {
    base::LogWarning("Warning: Unmount skipped because path does not exist: {}", dir);
    return base::OkStatus();
  }
  auto unmounter = host->NewWrapperUnmounter(volume_name, spec, pod_uid);
  if (!unmounter.ok()) return unmounter.status();
  return (*unmounter)->TearDownAt(dir);
}

namespace {

struct Walk {
  gid_t gid;
  bool read_only;
  base::Status err;
};
thread_local Walk* current_walk = nullptr;

int Visit(const char* path, const struct stat* st, int type, struct FTW*) {
  const int err = errno;  // for an unlistable directory, why its open failed
  Walk& w = *current_walk;
  if (type == FTW_DNR || type == FTW_NS) {
    if (type == FTW_NS) {
      base::LogError("Got nil stat_t for path {} while setting ownership of volume", path);
      return 0;
    }
    w.err = ErrnoStatus(fmt::format("open {}", path), err != 0 ? err : EACCES);
    return 1;
  }
  if (type == FTW_SL || type == FTW_SLN) return 0;
  if (lchown(path, st->st_uid, w.gid) != 0) base::LogError("Chown failed on {}: {}", path, std::strerror(errno));
  mode_t mode = st->st_mode & (07777);
  mode |= w.read_only ? 0440 : 0660;
  if (S_ISDIR(st->st_mode)) mode |= 02000;
  if (chmod(path, mode) != 0) base::LogError("Chmod failed on {}: {}", path, std::strerror(errno));
  return 0;
}

}  // namespace

base::Status SetVolumeOwnership(const Mounter& mounter, std::optional<int64_t> fs_group) {
  if (!fs_group) return base::OkStatus();
  const std::string root = mounter.GetPath();
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0) return ErrnoStatus(fmt::format("lstat {}", root), errno);
  if (S_ISLNK(st.st_mode)) return base::OkStatus();  // a linked volume path is never followed
  Walk w{static_cast<gid_t>(*fs_group), mounter.GetAttributes().ReadOnly, base::OkStatus()};
  current_walk = &w;
  int rc = nftw(root.c_str(), Visit, 32, FTW_PHYS);
  current_walk = nullptr;
  if (rc < 0) return ErrnoStatus(fmt::format("walk {}", root), errno);
  return w.err;
}

base::Result<std::string> GetPath(const Mounter& mounter) {
  auto p = mounter.GetPath();
  if (p.empty()) return base::FailedPrecondition(fmt::format("Path is empty {}", typeid(mounter).name()));
  return p;
}

bool AccessModesContains(const std::vector<std::string>& modes, const std::string& mode) {
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

bool AccessModesContainedInAll(const std::vector<std::string>& offered, const std::vector<std::string>& requested) {
  return std::all_of(requested.begin(), requested.end(), [&](const auto& m) { return AccessModesContains(offered, m); });
}

base::Status CheckAccessModes(const std::vector<std::string>& offered, const std::vector<std::string>& requested) {
  if (AccessModesContainedInAll(offered, requested)) return base::OkStatus();
  return base::InvalidArgument(fmt::format("invalid AccessModes [{}]: only AccessModes [{}] are supported",
                                           fmt::join(requested, " "), fmt::join(offered, " ")));
}

std::string GetUniqueVolumeName(const std::string& plugin_name, const std::string& volume_name) {
  return plugin_name + "/" + volume_name;
}

std::string GetUniqueVolumeNameForNonAttachableVolume(const std::string& pod_name, const VolumePlugin& plugin,
                                                      const Spec& spec) {
  return fmt::format("{}/{}-{}", plugin.GetPluginName(), pod_name, spec.Name());
}

base::Result<SplitName> SplitUniqueName(const std::string& unique_name) {
  auto a = unique_name.find('/');
  auto b = a == std::string::npos ? a : unique_name.find('/', a + 1);
  if (b == std::string::npos) {
    return base::InvalidArgument(
        fmt::format("cannot split volume unique name {} to plugin/volume components", unique_name));
  }
  return SplitName{unique_name.substr(0, b), unique_name.substr(b + 1)};
}

bool HasMountRefs(const std::string& mount_path, const std::vector<std::string>& refs) {
  std::string base = mount_path;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  for (const auto& ref : refs) {
    if (ref != base && !ref.starts_with(base + "/")) return true;
  }
  return false;
}

bool IsPodTerminated(const v1::Pod& pod, const v1::PodStatus& status) {
  if (status.Phase == "Failed" || status.Phase == "Succeeded") return true;
  if (!pod.ObjectMeta.DeletionTimestamp) return false;
  for (const auto& cs : status.ContainerStatuses) {
    if (!cs.State.Waiting && !cs.State.Terminated) return false;
  }
  return true;
}

machinery::util::validation::field::ErrorList ValidatePersistentVolume(const ::unicorv::pkg::api::PersistentVolume& pv) {
  return ::unicorv::pkg::api::validation::ValidateMountOptions(pv);
}

base::Status ValidatePathNoBacksteps(const std::string& path) {
  for (size_t s = 0;;) {
    size_t c = path.find('/', s);
    if (path.compare(s, c == std::string::npos ? std::string::npos : c - s, "..") == 0) {
      return base::InvalidArgument("must not contain '..'");
    }
    if (c == std::string::npos) break;
    s = c + 1;
  }
  return base::OkStatus();
}

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  return std::string(path.substr(path.rfind('/') + 1));
}

base::Status ValidatePathElement(const std::string& what, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return base::InvalidArgument(fmt::format("invalid {} {}: it must be a single path element", what, base::strings::Quote(name)));
  }
  return base::OkStatus();
}

base::Status ValidatePodVolumeNames(const std::string& pod_uid, const std::string& volume_name) {
  if (auto st = ValidatePathElement("pod UID", pod_uid); !st.ok()) return st;
  return ValidatePathElement("volume name", volume_name);
}

}  // namespace unicorv::pkg::volume::util
