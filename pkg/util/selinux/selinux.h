// Whether SELinux is on, and file security contexts.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"

namespace unicorv::pkg::util::selinux {

// True when the SELinux file system is mounted and enforcing or permissive.
bool SELinuxEnabled();

class SELinuxRunner {
 public:
  virtual ~SELinuxRunner() = default;
  // The file's security context; empty and OK when SELinux is off.
  virtual base::Result<std::string> Getfilecon(const std::string& path) = 0;
};

std::unique_ptr<SELinuxRunner> NewSELinuxRunner();

// The text in extended attribute `attribute` of the file `path` names, a
// symbolic link followed to its target, trailing NUL bytes dropped; the
// host's error otherwise. Getfilecon reads "security.selinux" with it.
base::Result<std::string> FileLabel(const std::string& path, const char* attribute);

}  // namespace unicorv::pkg::util::selinux
