// The feature switches the checks read at check time, and the cluster's
// privileged-container policy. The server installs its feature gate and
// capabilities once at start-up, before the first check runs; until then the
// switches keep their defaults (LocalStorageCapacityIsolation,
// PersistentLocalVolumes and AffinityInAnnotations off, AppArmor on) and
// privileged containers are refused.
//
// Thread safety: the setters are for start-up only; the readers may run on
// any number of threads once start-up is over.
#pragma once

#include <functional>
#include <string_view>

namespace unicorv::pkg::api::validation {

inline constexpr std::string_view kFeatureLocalStorageCapacityIsolation = "LocalStorageCapacityIsolation";
inline constexpr std::string_view kFeaturePersistentLocalVolumes = "PersistentLocalVolumes";
inline constexpr std::string_view kFeatureAppArmor = "AppArmor";
inline constexpr std::string_view kFeatureAffinityInAnnotations = "AffinityInAnnotations";

using FeatureGateFunc = std::function<bool(std::string_view feature)>;
// Replaces the gate the checks consult; an empty function restores defaults.
void SetFeatureGate(FeatureGateFunc gate);
bool FeatureEnabled(std::string_view feature);

using AllowPrivilegedFunc = std::function<bool()>;
// Replaces the source of the "privileged containers allowed" policy; an empty
// function restores the default (not allowed).
void SetAllowPrivileged(AllowPrivilegedFunc allow);
bool AllowPrivileged();

}  // namespace unicorv::pkg::api::validation
