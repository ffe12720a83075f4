#include "base/list_dir.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>

namespace unicorv::base {

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return ErrnoStatus(errno, "open " + dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return ErrnoStatus(err, "readdir " + dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace unicorv::base
