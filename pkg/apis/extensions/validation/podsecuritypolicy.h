// Validation of pod security policies: cluster-scoped metadata, the
// profile and kernel-parameter annotations, and the spec's strategies,
// ranges, volume kinds and capabilities. Every field error at once.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include <string_view>

#include "machinery/util/validation/field/field.h"
#include "pkg/apis/extensions/types.h"

namespace unicorv::pkg::apis::extensions::validation {

// Policy annotations: the profiles a pod may name and the one it gets when
// it names none; the kernel parameters allowed ("*" or a trailing "*" as a
// prefix pattern).
inline constexpr std::string_view kSeccompAllowedProfilesAnnotationKey =
    "seccomp.security.alpha.corvane.internal/allowedProfileNames";
inline constexpr std::string_view kSeccompDefaultProfileAnnotationKey =
    "seccomp.security.alpha.corvane.internal/defaultProfileName";
inline constexpr std::string_view kAppArmorAllowedProfilesAnnotationKey =
    "apparmor.security.beta.corvane.internal/allowedProfileNames";
inline constexpr std::string_view kAppArmorDefaultProfileAnnotationKey =
    "apparmor.security.beta.corvane.internal/defaultProfileName";
inline constexpr std::string_view kSysctlsPolicyAnnotationKey = "security.alpha.corvane.internal/sysctls";

// A kernel-parameter pattern a policy or a node may allow: a sysctl name,
// whose last character may be "*" to stand for every name with the
// preceding text as prefix ("kernel.*", "net.ipv4.ip_*", "*"). At most 253
// characters matching kSysctlPatternRegex, matched by a scanner.
inline constexpr std::string_view kSysctlPatternRegex =
    R"(([a-z0-9]([-_a-z0-9]*[a-z0-9])?\.)*([a-z0-9][-_a-z0-9]*)?[a-z0-9*])";
bool IsValidSysctlPattern(std::string_view pattern);

// The volume kinds a policy may list, "*" for all.
const std::vector<std::string>& SupportedVolumeKinds();

machinery::util::validation::field::ErrorList ValidatePodSecurityPolicy(const PodSecurityPolicy& psp);
// The metadata update rules of the new against the stored policy (which
// may repair both), then the annotation and spec rules of the new one.
machinery::util::validation::field::ErrorList ValidatePodSecurityPolicyUpdate(PodSecurityPolicy& before,
                                                                              PodSecurityPolicy& now);

}  // namespace unicorv::pkg::apis::extensions::validation
