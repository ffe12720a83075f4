/*
 * Puts a root directory in front of the host paths and makes that layout on disk for the life of
 * one object. Make creates the unique directory, derives the paths with UnderRoot and creates the
 * directories; the object it returns owns the tree, and its destructor removes it. An empty root
 * marks an object that owns nothing.
 */
#include "pkg/util/hostpaths/testing/temp_host_paths.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace unicorv::pkg::util::hostpaths::testing {

HostPaths UnderRoot(const std::string& root, const HostPaths& d) {
  HostPaths p = d;
  for (std::string* s : {&p.corvlet_root, &p.pod_logs, &p.container_logs, &p.node_logs, &p.pod_manifests,
                         &p.cni_conf_dir, &p.cni_bin_dir, &p.cgroup_root, &p.proc_sys, &p.xtables_lock, &p.runtime_root, &p.runtime_socket}) {
    *s = root + *s;
  }
  return p;
}

base::Result<TempHostPaths> TempHostPaths::Make() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/unicorv-hostpaths-XXXXXX";
  // mkdtemp writes the unique name over the X's in place, so from here on tmpl is the real root.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::ErrnoStatus(errno, "mkdtemp " + tmpl);
  HostPaths p = UnderRoot(tmpl);
  std::error_code ec;
  for (const std::string& dir : {p.corvlet_root, p.pod_logs, p.container_logs, p.node_logs, p.pod_manifests,
                                 p.cni_conf_dir, p.cni_bin_dir, p.cgroup_root, p.proc_sys, p.runtime_root}) {
    std::filesystem::create_directories(dir, ec);
    // Stops at the first failure: a later create_directories that succeeds would clear ec and lose
    // the error.
    if (ec) break;
  }
  for (const std::string& file : {p.xtables_lock, p.runtime_socket}) {
    if (!ec) std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  }
  if (ec) {
    std::filesystem::remove_all(tmpl);
    return base::Internal("making the host paths under " + tmpl + ": " + ec.message());
  }
  return TempHostPaths(tmpl, std::move(p));
}

TempHostPaths::TempHostPaths(TempHostPaths&& o) noexcept : root_(std::move(o.root_)), paths_(std::move(o.paths_)) {
  // The moved-from object must own nothing: its destructor would otherwise remove the tree the new
  // owner uses, already when Make's temporary is moved into the Result.
  o.root_.clear();
}

TempHostPaths::~TempHostPaths() {
  if (root_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

}  // namespace unicorv::pkg::util::hostpaths::testing
