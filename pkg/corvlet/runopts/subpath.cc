#include "pkg/corvlet/runopts/subpath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "base/log.h"
#include "base/strings/text.h"
#include "pkg/corvlet/dirs/layout.h"

namespace unicorv::pkg::corvlet::runopts {
using Fd = base::UniqueFd;

base::Result<std::string> ResolveSubPath(const std::string& volume_path, const std::string& sub_path) {
  if (sub_path.starts_with('/'))
    return base::InvalidArgument(fmt::format("error SubPath `{}` must not be an absolute path", sub_path));
  auto parts = base::strings::Split(sub_path, '/');
  for (auto p : parts)
    if (p == "..")
      return base::InvalidArgument(fmt::format("unable to provision SubPath `{}`: must not contain '..'", sub_path));
  struct stat vst{};
  if (::lstat(volume_path.c_str(), &vst) != 0) return base::ErrnoStatus(errno, "lstat " + volume_path);
  mode_t mode = vst.st_mode & 07777;

  Fd dir(::open(volume_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return base::ErrnoStatus(errno, "open " + volume_path);
  std::string resolved = volume_path;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string name(parts[i]);
    if (name.empty() || name == ".") continue;
    bool last = i + 1 == parts.size();
    struct stat st{};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return base::ErrnoStatus(errno, "stat " + dirs::JoinPath(resolved, name));
      if (::mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        base::LogError("failed to mkdir:{}", dirs::JoinPath(volume_path, sub_path));
        return base::ErrnoStatus(errno, "mkdir " + dirs::JoinPath(resolved, name));
      }
      Fd made(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (made.get() < 0) return base::ErrnoStatus(errno, "open " + dirs::JoinPath(resolved, name));
      if (::fchmod(made.get(), mode) != 0) return base::ErrnoStatus(errno, "chmod " + dirs::JoinPath(resolved, name));
      resolved = dirs::JoinPath(resolved, name);
      dir = std::move(made);
      continue;
    }
    resolved = dirs::JoinPath(resolved, name);
    if (S_ISLNK(st.st_mode))
      return base::PermissionDenied(
          fmt::format("subPath `{}` of volume {} is a symbolic link at {}: refused", sub_path, volume_path, resolved));
    if (last && !S_ISDIR(st.st_mode)) break;  // a file may be mounted as it is
    if (!S_ISDIR(st.st_mode))
      return base::InvalidArgument(fmt::format("subPath `{}`: {} is not a directory", sub_path, resolved));
    Fd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ELOOP || errno == ENOTDIR)
        return base::PermissionDenied(fmt::format("subPath `{}` of volume {} changed under resolution at {}: refused",
                                                  sub_path, volume_path, resolved));
      return base::ErrnoStatus(errno, "open " + resolved);
    }
    dir = std::move(next);
  }
  return resolved;
}

}  // namespace unicorv::pkg::corvlet::runopts
