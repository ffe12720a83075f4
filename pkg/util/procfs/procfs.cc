#include "pkg/util/procfs/procfs.h"

#include <algorithm>
#include <filesystem>

#include "base/file.h"
#include "base/log.h"

namespace unicorv::pkg::util::procfs {
namespace {

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsFieldSep(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == ':';
}

}  // namespace

base::Result<std::vector<int>> PidOfAt(std::string_view name, const std::string& proc_root) {
  if (name.empty()) return base::InvalidArgument("name should not be empty");
  namespace fs = std::filesystem;
  std::vector<std::string> dirs;
  std::error_code ec;
  for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    // Only process directories, never through a symbolic link ("self").
    if (it->is_directory(tec) && !it->is_symlink(tec) && AllDigits(it->path().filename().string())) {
      dirs.push_back(it->path().filename().string());
    }
  }
  std::sort(dirs.begin(), dirs.end());
  std::vector<int> pids;
  for (const std::string& d : dirs) {
    std::string path = proc_root + "/" + d + "/cmdline";
    // A process may end between the listing and the read, which then fails
    // (ESRCH): it is passed over like one that could not be opened.
    base::Result<std::string> cmdline = base::ReadFile(path);
    if (!cmdline.ok()) {
      UNICORV_V(4)("Error reading file {}: {}", path, cmdline.status().message());
      continue;
    }
    std::string first = cmdline->substr(0, cmdline->find('\0'));
    size_t b = 0;
    while (b < first.size() && IsFieldSep(first[b])) ++b;
    size_t e = b;
    while (e < first.size() && !IsFieldSep(first[e])) ++e;
    std::string_view field = std::string_view(first).substr(b, e - b);
    if (field.empty()) continue;
    // Literal match of the name, at the start or after a "/".
    if (field == name ||
        (field.size() > name.size() && field.ends_with(name) && field[field.size() - name.size() - 1] == '/')) {
      pids.push_back(std::stoi(d));
    }
  }
  return pids;
}

base::Result<std::vector<int>> PidOf(std::string_view name) { return PidOfAt(name, "/proc"); }

}  // namespace unicorv::pkg::util::procfs
