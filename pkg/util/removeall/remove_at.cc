/*
 * Removes one named entry of a directory, with everything below it. RemoveTreeAt checks the name
 * and opens the directory; RemoveAt then works relative to open descriptors, calls itself for each
 * child and removes a directory after its contents. Symbolic links below the opened directory are
 * unlinked, not followed.
 */
#include "pkg/util/removeall/removeall.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/strings/quote.h"

namespace unicorv::pkg::util::removeall {

namespace {

base::Status Errno(const std::string& what) { return base::Internal(fmt::format("{}: {}", what, std::strerror(errno))); }

base::Status RemoveAt(int parent, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? base::OkStatus() : Errno("stat " + shown);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return Errno("remove " + shown);
    return base::OkStatus();
  }
  int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Errno("open " + shown);
  // From here the stream owns fd and closedir closes it; only when fdopendir fails is fd still
  // ours to close.
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return Errno("open " + shown);
  }
  // Names first: removing while reading may skip entries.
  // A listing cut short is that failure, not a directory found in part.
  std::vector<std::string> children;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* e = readdir(d);
    if (e == nullptr) break;
    std::string child = e->d_name;
    if (child != "." && child != "..") children.push_back(std::move(child));
  }
  if (errno != 0) {
    // The status is built first because closedir may change errno.
    base::Status st = Errno("readdir " + shown);
    closedir(d);
    return st;
  }
  base::Status first;
  // One failure does not stop the rest: the remaining children are still tried, and the first
  // error is the one returned.
  for (const auto& child : children) {
    auto st2 = RemoveAt(dirfd(d), child, shown + "/" + child);
    if (!st2.ok() && first.ok()) first = st2;
  }
  closedir(d);
  if (!first.ok()) return first;
  if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return Errno("remove " + shown);
  return base::OkStatus();
}

}  // namespace

base::Status RemoveTreeAt(const std::string& dir, const std::string& name) {
  // The name has to be a single path component: ".." or a name with a slash would lead to
  // something other than a direct entry of dir.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return base::InvalidArgument(fmt::format("invalid name {}", base::strings::Quote(name)));
  }
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // No directory, so no entry in it either (a /tmp emptied under us).
  if (fd < 0) return errno == ENOENT ? base::OkStatus() : Errno("open " + dir);
  auto st = RemoveAt(fd, name, dir + "/" + name);
  close(fd);
  return st;
}

}  // namespace unicorv::pkg::util::removeall
