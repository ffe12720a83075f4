// Pod security policy: what a policy lets a pod ask for, and the security
// settings it fills in where the pod leaves them open.
//
// One strategy per setting (run-as user, SELinux, fs group, supplemental
// groups, capabilities), each with the policy's rule:
//   MustRunAs: a value inside the policy's ranges (or equal to its SELinux
//     options) is required; the first range's minimum (the options) is the
//     default;
//   MustRunAsNonRoot (users only): the container must not run as root;
//   RunAsAny: anything, no default.
// The provider adds the pod-wide checks: privileged, host namespaces, host
// ports, volume kinds, read-only root file system.
//
// Thread safety: a provider is immutable once built.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "machinery/util/validation/field/field.h"
#include "pkg/api/types.h"
#include "pkg/apis/extensions/types.h"

namespace unicorv::pkg::security::podsecuritypolicy {

namespace api = ::unicorv::pkg::api;
namespace extensions = ::unicorv::pkg::apis::extensions;
namespace field = ::unicorv::machinery::util::validation::field;

inline constexpr char kMustRunAs[] = "MustRunAs";
inline constexpr char kMustRunAsNonRoot[] = "MustRunAsNonRoot";
inline constexpr char kRunAsAny[] = "RunAsAny";
inline constexpr char kAllVolumes[] = "*";

// The container's security settings with the pod's filled in (none when
// neither sets any); the container's own fields win.
std::optional<api::SecurityContext> DetermineEffectiveSecurityContext(const api::Pod& pod,
                                                                      const api::Container& container);

// The kind of a volume source as policies name it ("secret", "hostPath",
// "emptyDir", ...), "" for none.
std::string VolumeKind(const api::VolumeSource& v);

class Provider {
 public:
  // Fails for an unknown rule, or MustRunAs without ranges (options).
  static base::Result<std::unique_ptr<Provider>> New(const extensions::PodSecurityPolicy& psp);

  // The pod's security context with the policy's defaults filled in.
  api::PodSecurityContext CreatePodSecurityContext(const api::Pod& pod) const;
  // The container's, likewise (capabilities added and dropped, user, SELinux).
  api::SecurityContext CreateContainerSecurityContext(const api::Pod& pod, const api::Container& c) const;
  // What the policy refuses, after defaulting.
  field::ErrorList ValidatePodSecurityContext(const api::Pod& pod, const field::Path& path) const;
  field::ErrorList ValidateContainerSecurityContext(const api::Pod& pod, const api::Container& c,
                                                    const field::Path& path) const;

  const extensions::PodSecurityPolicy& Policy() const { return psp_; }

 private:
  explicit Provider(extensions::PodSecurityPolicy psp) : psp_(std::move(psp)) {}
  extensions::PodSecurityPolicy psp_;
};

}  // namespace unicorv::pkg::security::podsecuritypolicy
