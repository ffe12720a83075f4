#include "hoard/pkg/runtime/fds.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace unicorv::hoard::pkg::runtime {

base::Result<uint64_t> FDLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return base::ErrnoStatus(errno, "getrlimit");
  return static_cast<uint64_t>(r.rlim_cur);
}

base::Result<uint64_t> FDUsage(const std::string& fd_dir) {
  DIR* d = opendir(fd_dir.c_str());
  if (d == nullptr) return base::ErrnoStatus(errno, "open " + fd_dir);
  uint64_t n = 0;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  closedir(d);
  return n;
}

}  // namespace unicorv::hoard::pkg::runtime
