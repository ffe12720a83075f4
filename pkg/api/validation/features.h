// The feature switches the checks read at check time (the process feature
// gate) and the cluster's privileged-container policy (the process
// capabilities record).
//
// Thread safety: the readers may run on any number of threads; the test
// overrides are for single-threaded tests only.
#pragma once

#include <functional>
#include <string_view>

namespace unicorv::pkg::api::validation {

inline constexpr std::string_view kFeatureLocalStorageCapacityIsolation = "LocalStorageCapacityIsolation";
inline constexpr std::string_view kFeaturePersistentLocalVolumes = "PersistentLocalVolumes";
inline constexpr std::string_view kFeatureAppArmor = "AppArmor";
inline constexpr std::string_view kFeatureAffinityInAnnotations = "AffinityInAnnotations";

bool FeatureEnabled(std::string_view feature);
bool AllowPrivileged();

using FeatureGateFunc = std::function<bool(std::string_view feature)>;
// Answers in place of the process gate; an empty function ends the override.
void SetFeatureGateForTest(FeatureGateFunc gate);
using AllowPrivilegedFunc = std::function<bool()>;
// Answers in place of the capabilities record; empty ends the override.
void SetAllowPrivilegedForTest(AllowPrivilegedFunc allow);

}  // namespace unicorv::pkg::api::validation
