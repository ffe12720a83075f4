// Pod features carried in annotations: scheduling affinity and tolerations,
// the mirror-pod marker, seccomp and AppArmor profiles, kernel parameters.
#pragma once

#include <string_view>

#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::api::validation {

inline constexpr std::string_view kAffinityAnnotationKey = "scheduler.alpha.corvane.internal/affinity";
inline constexpr std::string_view kTolerationsAnnotationKey = "scheduler.alpha.corvane.internal/tolerations";
inline constexpr std::string_view kMirrorPodAnnotationKey = "corvane.internal/config.mirror";
inline constexpr std::string_view kSeccompPodAnnotationKey = "seccomp.security.alpha.corvane.internal/pod";
inline constexpr std::string_view kSeccompContainerAnnotationKeyPrefix = "container.seccomp.security.alpha.corvane.internal/";
inline constexpr std::string_view kAppArmorContainerAnnotationKeyPrefix =
    "container.apparmor.security.beta.corvane.internal/";
inline constexpr std::string_view kSysctlsPodAnnotationKey = "security.alpha.corvane.internal/sysctls";
inline constexpr std::string_view kUnsafeSysctlsPodAnnotationKey = "security.alpha.corvane.internal/unsafe-sysctls";

inline constexpr size_t kSysctlMaxLength = 253;

// "docker/default", "unconfined" or "localhost/<relative path>".
ErrorList ValidateSeccompProfile(std::string_view profile, const Path& path);
// At most 253 characters matching kSysctlNamePattern.
bool IsValidSysctlName(std::string_view name);

}  // namespace unicorv::pkg::api::validation
