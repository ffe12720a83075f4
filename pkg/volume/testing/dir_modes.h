// Checks of the modes the plug-ins give the directories they make.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace unicorv::pkg::volume::testing {

// The directories below `root` (not included) down to `dir` that other
// users may enter or read, or that are missing: the plug-ins make each
// directory of a volume's path 0750.
inline std::vector<std::string> OpenToOthers(const std::string& root, const std::string& dir) {
  std::vector<std::string> open;
  const size_t floor = std::filesystem::path(root).lexically_normal().string().size();
  for (std::filesystem::path at = std::filesystem::path(dir).lexically_normal(); at.string().size() > floor;
       at = at.parent_path()) {
    if (at.filename().empty()) continue;
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || (st.st_mode & 07) != 0) open.push_back(at.string());
  }
  return open;
}

}  // namespace unicorv::pkg::volume::testing
