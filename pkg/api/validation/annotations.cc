#include "pkg/api/validation/annotations.h"

namespace unicorv::pkg::api::validation {

using field::Invalid;

ErrorList ValidateSeccompProfile(std::string_view profile, const Path& path) {
  constexpr std::string_view kLocalhost = "localhost/";
  if (profile == "docker/default" || profile == "unconfined") return {};
  if (profile.starts_with(kLocalhost)) return validateLocalDescendingPath(profile.substr(kLocalhost.size()), path);
  return {Invalid(path, profile, "must be a valid seccomp profile")};
}

bool IsValidSysctlName(std::string_view name) { return name.size() <= kSysctlMaxLength && IsSysctlName(name); }

}  // namespace unicorv::pkg::api::validation
