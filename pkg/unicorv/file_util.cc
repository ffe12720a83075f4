/*
 * Creates a directory path one prefix at a time and tests readability by actually opening the
 * file.
 */
#include "pkg/unicorv/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace unicorv::pkg::unicorv {

base::Status MakeDirs(const std::string& dir, int mode) {
  if (dir.empty()) return base::OkStatus();
  std::string partial;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    // For "/a/b" the prefixes are "", "/a" and "/a/b"; the empty one is skipped. A prefix that
    // exists is no error, so repeated or concurrent calls succeed.
    partial = dir.substr(0, next);
    if (!partial.empty() && ::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return base::ErrnoStatus(errno, "mkdir " + partial);
    }
    pos = next + 1;
  }
  // An existing path counts only when it is a directory.
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return base::ErrnoStatus(errno, "stat " + dir);
  if (!S_ISDIR(st.st_mode)) return base::ErrnoStatus(ENOTDIR, "mkdir " + dir);
  return base::OkStatus();
}

bool CanReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace unicorv::pkg::unicorv
