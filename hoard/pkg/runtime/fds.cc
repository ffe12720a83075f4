/*
 * Reads the soft open-file limit and counts directory entries. FDUsage opens the directory and
 * hands the descriptor to CountDirEntries, which closes it on success and failure alike.
 */
#include "hoard/pkg/runtime/fds.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace unicorv::hoard::pkg::runtime {

base::Result<uint64_t> FDLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return base::ErrnoStatus(errno, "getrlimit");
  return static_cast<uint64_t>(r.rlim_cur);
}

base::Result<uint64_t> FDUsage(const std::string& fd_dir) {
  int fd = open(fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoStatus(errno, "open " + fd_dir);
  // With /proc/self/fd the count includes fd itself, which is open during the listing.
  auto n = CountDirEntries(fd);
  if (!n.ok()) return n.status().WithContext("read " + fd_dir);
  return n;
}

base::Result<uint64_t> CountDirEntries(int dir_fd) {
  DIR* d = fdopendir(dir_fd);
  if (d == nullptr) {
    // A failed fdopendir leaves dir_fd open, and close may overwrite errno, so errno is saved
    // first.
    int err = errno;
    close(dir_fd);
    return base::ErrnoStatus(err, "fdopendir");
  }
  uint64_t n = 0;
  // readdir ends a listing and fails alike with a null entry; only errno
  // tells them apart.
  for (;;) {
    errno = 0;
    dirent* e = readdir(d);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  // Saved before closedir, which may change errno and also closes dir_fd.
  int err = errno;
  closedir(d);
  if (err != 0) return base::ErrnoStatus(err, "readdir");
  return n;
}

}  // namespace unicorv::hoard::pkg::runtime
