// Whether the node can enforce the AppArmor profiles a pod asks for: the
// host must have AppArmor on (and the engine runtime), and each named local
// profile must be loaded in the kernel.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::security::apparmor {

// Pod annotation key prefix; the rest of the key names the container.
inline constexpr std::string_view kContainerAnnotationKeyPrefix = "container.apparmor.security.beta.corvane.internal/";

// The profile the pod names for the container; empty for none.
std::string GetProfileName(const api::v1::Pod& pod, std::string_view container);

// Host files read; settings so tests point them into their own directories.
struct HostPaths {
  std::string EnabledFile = "/sys/module/apparmor/parameters/enabled";
  std::string MountsFile = "/proc/mounts";  // where securityfs is mounted
};

class Validator {
 public:
  virtual ~Validator() = default;
  // None when no container asks for a profile.
  virtual base::Status Validate(const api::v1::Pod& pod) = 0;
  // Why the host cannot enforce any profile; none when it can.
  virtual base::Status ValidateHost() = 0;
};

// The host is judged once, here: `feature_enabled` is the "AppArmor" gate.
std::shared_ptr<Validator> NewValidator(std::string_view runtime, bool feature_enabled, HostPaths paths = {});

}  // namespace unicorv::pkg::security::apparmor
