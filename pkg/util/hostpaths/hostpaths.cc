/*
 * Derives paths from a HostPaths record; only CniBinDir looks at the disk, the others just build
 * strings.
 */
#include "pkg/util/hostpaths/hostpaths.h"

#include <algorithm>
#include <filesystem>

namespace unicorv::pkg::util::hostpaths {

// `base` is taken by value, so the caller's record stays as it was and fields not assigned here
// pass through.
HostPaths AgentPathsUnder(const std::string& dir, HostPaths base) {
  auto under = [&](const char* name) { return (std::filesystem::path(dir) / name).string(); };
  base.corvlet_root = under("corvlet");
  base.pod_logs = under("pod-logs");
  base.container_logs = under("container-logs");
  base.runtime_root = under("devedaruza");
  base.runtime_socket = under("devedaruza.sock");
  return base;
}

std::string CniBinDir(const HostPaths& paths) {
  if (!paths.cni_bin_dir.empty()) {
    std::error_code ec;
    std::filesystem::directory_iterator it(paths.cni_bin_dir, ec);
    // The error code keeps a missing or unreadable directory from throwing. A default-made
    // iterator is the end, so equality means the directory is empty.
    if (!ec && it != std::filesystem::directory_iterator()) return paths.cni_bin_dir;
  }
  return paths.cni_bin_fallback;
}

std::string SysctlPath(const HostPaths& paths, std::string_view name) {
  std::string rel(name);
  // Dotted names use "/" inside their parts never, so dots are separators.
  if (rel.find('/') == std::string::npos) std::replace(rel.begin(), rel.end(), '.', '/');
  // A name with a slash keeps its dots: "net/ipv4/conf/eth0.100/forwarding" still names the
  // interface "eth0.100".
  return paths.proc_sys + "/" + rel;
}

}  // namespace unicorv::pkg::util::hostpaths
