#include "pkg/util/hostpaths/hostpaths.h"

#include <algorithm>
#include <filesystem>

namespace unicorv::pkg::util::hostpaths {

std::string CniBinDir(const HostPaths& paths) {
  if (!paths.cni_bin_dir.empty()) {
    std::error_code ec;
    std::filesystem::directory_iterator it(paths.cni_bin_dir, ec);
    if (!ec && it != std::filesystem::directory_iterator()) return paths.cni_bin_dir;
  }
  return paths.cni_bin_fallback;
}

std::string SysctlPath(const HostPaths& paths, std::string_view name) {
  std::string rel(name);
  // Dotted names use "/" inside their parts never, so dots are separators.
  if (rel.find('/') == std::string::npos) std::replace(rel.begin(), rel.end(), '.', '/');
  return paths.proc_sys + "/" + rel;
}

}  // namespace unicorv::pkg::util::hostpaths
