// The pod's and the container's security contexts as the runtime
// interface's container security context, and the run-as-non-root check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.pb.h"

namespace unicorv::pkg::corvlet::corvruntime {

namespace v1 = ::unicorv::pkg::api::v1;

inline constexpr char kAppArmorContainerAnnotationPrefix[] = "container.apparmor.security.beta.corvane.internal/";

// The pod's SELinux options, run-as-user and run-as-non-root, overridden by
// whatever the container sets; absent when neither has a context.
std::optional<v1::SecurityContext> DetermineEffectiveSecurityContext(const v1::Pod& pod, const v1::Container& c);

// The capability names added and dropped, copied in order; absent for
// absent input.
std::optional<::runtime::Capability> ConvertToRuntimeCapabilities(const std::optional<v1::Capabilities>& caps);

// The parts of a core security context the runtime message carries
// (capabilities, SELinux options, run-as-user, privileged, read-only root),
// each only when set; absent for absent input. Run-as-non-root is not
// carried: VerifyRunAsNonRoot enforces it.
std::optional<::runtime::LinuxContainerSecurityContext> ConvertToRuntimeSecurityContext(
    const std::optional<v1::SecurityContext>& sc);

// `extra_groups`: the node agent's extra supplemental groups of the pod.
::runtime::LinuxContainerSecurityContext DetermineEffectiveRuntimeSecurityContext(
    const v1::Pod& pod, const v1::Container& c, std::optional<int64_t> image_uid, const std::string& image_username,
    const std::vector<int64_t>& extra_groups);

// "container's runAsUser breaks non-root policy" or "container has
// runAsNonRoot and image will run as root" when the rule is broken.
base::Status VerifyRunAsNonRoot(const v1::Pod& pod, const v1::Container& c, int64_t image_uid);

}  // namespace unicorv::pkg::corvlet::corvruntime
