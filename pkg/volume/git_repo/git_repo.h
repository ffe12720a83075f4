// The git-repository volume: a directory filled once with a clone of a
// repository at an optional revision, kept in a wrapped disk empty-dir.
// Only remote protocols are cloned (never a local path or file://), the
// target directory must be relative without "..", and every git command
// runs with a time-out and "--" before repository and directory.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "pkg/util/exec/exec.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::git_repo {

inline constexpr char kPluginName[] = "corvane.internal/git-repo";

struct Settings {
  // URL schemes a repository may use ("scheme://..."; "user@host:path" is
  // ssh).
  std::set<std::string> allowed_protocols{"https", "http", "ssh", "git"};
  std::chrono::seconds command_timeout{300};
  std::shared_ptr<pkg::util::exec::Interface> runner;  // the host's programs when none
};

// Why `repository` may not be cloned, or OK.
base::Status ValidateRepository(const std::string& repository, const std::set<std::string>& allowed);

std::shared_ptr<VolumePlugin> ProbeVolumePlugin(Settings settings = {});

}  // namespace unicorv::pkg::volume::git_repo
