/*
 * Joins two paths as text around a slash, normalises them without consulting the disk, and trims
 * trailing slashes.
 */
#include "base/strings/file_path.h"

#include <filesystem>

namespace unicorv::base::strings {

std::string JoinFilePath(std::string_view a, std::string_view b) {
  std::filesystem::path p(std::string(a) + "/" + std::string(b));
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace unicorv::base::strings
