// Pod features carried in annotations: scheduling affinity and tolerations,
// the mirror-pod marker, seccomp and AppArmor profiles, kernel parameters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/types.h"
#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::api::validation {

inline constexpr std::string_view kMirrorPodAnnotationKey = "corvane.internal/config.mirror";
inline constexpr std::string_view kSeccompPodAnnotationKey = "seccomp.security.alpha.corvane.internal/pod";
inline constexpr std::string_view kSeccompContainerAnnotationKeyPrefix = "container.seccomp.security.alpha.corvane.internal/";
inline constexpr std::string_view kAppArmorContainerAnnotationKeyPrefix =
    "container.apparmor.security.beta.corvane.internal/";

inline constexpr size_t kSysctlMaxLength = 253;

// "docker/default", "unconfined" or "localhost/<relative path>".
ErrorList ValidateSeccompProfile(std::string_view profile, const Path& path);
// At most 253 characters matching kSysctlNamePattern.
bool IsValidSysctlName(std::string_view name);

using Annotations = std::map<std::string, std::string>;

ErrorList ValidatePodSpecificAnnotations(const Annotations& annotations, const PodSpec& spec, const Path& path);
// Protected annotations (AppArmor profiles, the mirror marker) may not be
// added, changed or removed; then the create rules on the new pod.
ErrorList ValidatePodSpecificAnnotationUpdates(const Pod& now, const Pod& before, const Path& path);
ErrorList ValidateTolerationsInPodAnnotations(const Annotations& annotations, const Path& path);
ErrorList ValidateAffinityInPodAnnotations(const Annotations& annotations, const Path& path);
ErrorList ValidateSeccompPodAnnotations(const Annotations& annotations, const Path& path);
ErrorList ValidateAppArmorPodAnnotations(const Annotations& annotations, const PodSpec& spec, const Path& path);
ErrorList validateSysctls(const std::vector<Sysctl>& sysctls, const Path& path);
// Names of `second` that `first` has too, in the order of `second`.
std::vector<std::string> sysctlIntersection(const std::vector<Sysctl>& first, const std::vector<Sysctl>& second);
bool podSpecHasContainer(const PodSpec& spec, std::string_view name);


}  // namespace unicorv::pkg::api::validation
