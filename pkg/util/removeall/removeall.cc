#include "pkg/util/removeall/removeall.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace unicorv::pkg::util::removeall {

base::Result<bool> DeviceMountChecker::IsLikelyNotMountPoint(const std::string& path) {
  struct stat st, parent;
  if (::stat(path.c_str(), &st) != 0) return base::ErrnoStatus(errno, "stat " + path);
  std::string up = path + "/..";
  if (::lstat(up.c_str(), &parent) != 0) return base::ErrnoStatus(errno, "stat " + up);
  return st.st_dev == parent.st_dev;
}

base::Status RemoveAllOneFilesystem(MountChecker& mounter, const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return base::OkStatus();
    return base::ErrnoStatus(errno, "lstat " + path);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::remove(path.c_str()) == 0 || errno == ENOENT) return base::OkStatus();
    return base::ErrnoStatus(errno, "remove " + path);
  }
  // Asked before even an empty directory goes: a directory that is a mount
  // point only in another mount namespace (the host's, for an agent in a
  // container) can be removed from here, and that detaches the mount there.
  auto not_mount = mounter.IsLikelyNotMountPoint(path);
  if (!not_mount.ok()) return not_mount.status();
  if (!*not_mount) return base::FailedPrecondition(fmt::format("cannot delete directory {}: it is a mount point", path));
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return base::OkStatus();

  DIR* d = ::opendir(path.c_str());
  if (!d) {
    if (errno == ENOENT) return base::OkStatus();
    return base::ErrnoStatus(errno, "open " + path);
  }
  base::Status first;
  // Names first, then removal: removing while reading may skip entries.
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0 && first.ok()) first = base::ErrnoStatus(errno, "readdir " + path);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& n : names) {
    base::Status s = RemoveAllOneFilesystem(mounter, path + "/" + n);
    if (!s.ok() && first.ok()) first = s;
  }
  if (::remove(path.c_str()) == 0 || errno == ENOENT) return base::OkStatus();
  base::Status last = base::ErrnoStatus(errno, "remove " + path);
  return first.ok() ? last : first;
}

}  // namespace unicorv::pkg::util::removeall
