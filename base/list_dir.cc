/*
 * Lists the names in one directory in sorted order; both public functions go through List and
 * differ only in whether it keeps just the directories.
 */
#include "base/list_dir.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>

namespace unicorv::base {

namespace {

Result<std::vector<std::string>> List(const std::string& dir, bool dirs_only) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return ErrnoStatus(errno, "open " + dir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // zeroed before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!dirs_only || e->d_type == DT_DIR) names.emplace_back(name);
  }
  // Saved first because closedir may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return ErrnoStatus(err, "readdir " + dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::vector<std::string>> ListDir(const std::string& dir) { return List(dir, false); }

Result<std::vector<std::string>> ListSubdirs(const std::string& dir) { return List(dir, true); }

}  // namespace unicorv::base
