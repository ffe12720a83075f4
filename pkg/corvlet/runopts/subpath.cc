/*
 * Turns a sub-path into a host path by walking it from the volume's directory, holding an open
 * descriptor for the directory reached so far. A queue holds the components still to visit and a
 * list holds those resolved; a link's target is put at the front of the queue, so it passes the
 * same checks as the rest. Descriptor and list must move together, since system calls use the
 * first while messages and the result are built from the second.
 */
#include "pkg/corvlet/runopts/subpath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "base/log.h"
#include "base/strings/text.h"
#include "pkg/corvlet/dirs/layout.h"

namespace unicorv::pkg::corvlet::runopts {
using Fd = base::UniqueFd;

// As the kernel's own limit on links followed in one path.
constexpr int kMaxLinks = 40;

base::Result<std::string> ResolveSubPath(const std::string& volume_path, const std::string& sub_path) {
  if (sub_path.starts_with('/'))
    return base::InvalidArgument(fmt::format("error SubPath `{}` must not be an absolute path", sub_path));
  auto parts = base::strings::Split(sub_path, '/');
  // Whole components are compared, so "..data" passes while "a/../b" is refused even though it
  // would stay inside.
  for (auto p : parts)
    if (p == "..")
      return base::InvalidArgument(fmt::format("unable to provision SubPath `{}`: must not contain '..'", sub_path));
  struct stat vst{};
  if (::lstat(volume_path.c_str(), &vst) != 0) return base::ErrnoStatus(errno, "lstat " + volume_path);
  mode_t mode = vst.st_mode & 07777;

  // A link is followed only while its target stays below the volume: a
  // config map's files are links into its current data directory, while a
  // link planted to reach a host path is refused.
  auto open_below = [&](const std::vector<std::string>& below) -> base::Result<Fd> {
    Fd at(::open(volume_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0) return base::ErrnoStatus(errno, "open " + volume_path);
    for (const auto& name : below) {
      // The names passed in were resolved to real directories before, so failing to open one
      // without following links is treated as a change made meanwhile.
      Fd next(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0)
        return base::PermissionDenied(fmt::format("subPath `{}` of volume {} changed under resolution at {}: refused",
                                                  sub_path, volume_path, name));
      at = std::move(next);
    }
    return at;
  };
  auto escapes = [&](const std::string& at) {
    return base::PermissionDenied(fmt::format(
        "subPath `{}` of volume {} is a symbolic link leading out of it at {}: refused", sub_path, volume_path, at));
  };
  UNICORV_ASSIGN_OR_RETURN(Fd dir, open_below({}));
  std::deque<std::string> todo(parts.begin(), parts.end());
  std::vector<std::string> below;  // the components resolved so far
  auto here = [&](const std::string& name) {
    std::string p = volume_path;
    for (const auto& b : below) p = dirs::JoinPath(p, b);
    return name.empty() ? p : dirs::JoinPath(p, name);
  };
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name.empty() || name == ".") continue;
    // The parent is reached by reopening the shortened list from the volume, never by asking the
    // kernel for "..", which could lead elsewhere if a directory had been moved.
    if (name == "..") {  // only from a link's target
      if (below.empty()) return escapes(here(""));
      below.pop_back();
      UNICORV_ASSIGN_OR_RETURN(dir, open_below(below));
      continue;
    }
    // Trailing empty or "." components do not count: in "file/" the file is still the last one.
    bool last = std::all_of(todo.begin(), todo.end(), [](const std::string& t) { return t.empty() || t == "."; });
    struct stat st{};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return base::ErrnoStatus(errno, "stat " + here(name));
      // EEXIST means something else made the entry first; the open below then accepts it only if
      // it is a real directory.
      if (::mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        base::LogError("failed to mkdir:{}", dirs::JoinPath(volume_path, sub_path));
        return base::ErrnoStatus(errno, "mkdir " + here(name));
      }
      Fd made(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (made.get() < 0) return base::ErrnoStatus(errno, "open " + here(name));
      // mkdirat's mode is cut by the umask, so it is set again, through the descriptor so that it
      // applies to the directory just opened.
      if (::fchmod(made.get(), mode) != 0) return base::ErrnoStatus(errno, "chmod " + here(name));
      below.push_back(std::move(name));
      dir = std::move(made);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // The count runs over the whole sub-path, not per component: 40 links are followed and the
      // 41st is refused.
      if (++links > kMaxLinks)
        return base::PermissionDenied(fmt::format(
            "subPath `{}` of volume {} has too many symbolic links at {}: refused", sub_path, volume_path, here(name)));
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlinkat(dir.get(), name.c_str(), target.data(), target.size());
      if (n < 0) return base::ErrnoStatus(errno, "readlink " + here(name));
      // readlinkat adds no terminator; its return value is the length.
      target.resize(static_cast<size_t>(n));
      // An absolute target is refused even when it points back into the volume.
      if (target.empty() || target.starts_with('/')) return escapes(here(name));
      auto hops = base::strings::Split(target, '/');
      // For "conf.d/new" with conf.d linking to "..data/conf.d" the queue becomes ..data, conf.d,
      // new. The descriptor stays put, because a target is relative to the directory holding the
      // link.
      todo.insert(todo.begin(), hops.begin(), hops.end());
      continue;
    }
    if (last && !S_ISDIR(st.st_mode)) {  // a file may be mounted as it is
      below.push_back(std::move(name));
      break;
    }
    if (!S_ISDIR(st.st_mode))
      return base::InvalidArgument(fmt::format("subPath `{}`: {} is not a directory", sub_path, here(name)));
    Fd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // These errors mean that the directory seen by fstatat has since been replaced by a link or
      // another kind of file.
      if (errno == ELOOP || errno == ENOTDIR)
        return base::PermissionDenied(fmt::format("subPath `{}` of volume {} changed under resolution at {}: refused",
                                                  sub_path, volume_path, here(name)));
      return base::ErrnoStatus(errno, "open " + here(name));
    }
    below.push_back(std::move(name));
    dir = std::move(next);
  }
  // With nothing resolved, as for ".", this is the volume path itself.
  return here("");
}

}  // namespace unicorv::pkg::corvlet::runopts
