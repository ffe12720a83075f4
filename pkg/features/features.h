// The cluster's feature gates. ProcessFeatureGate() knows all of them (and
// "AllAlpha") from its first use on; components ask it, for example
// ProcessFeatureGate().Enabled(kAppArmor).
#pragma once

#include <map>
#include <string_view>

#include "pkg/features/feature_gate.h"

namespace unicorv::pkg::features {

inline constexpr std::string_view kExternalTrafficLocalOnly = "AllowExtTrafficLocalEndpoints";
inline constexpr std::string_view kAppArmor = "AppArmor";
inline constexpr std::string_view kDynamicCorvletConfig = "DynamicCorvletConfig";
inline constexpr std::string_view kDynamicVolumeProvisioning = "DynamicVolumeProvisioning";
inline constexpr std::string_view kExperimentalHostUserNamespaceDefaulting = "ExperimentalHostUserNamespaceDefaulting";
inline constexpr std::string_view kExperimentalCriticalPodAnnotation = "ExperimentalCriticalPodAnnotation";
inline constexpr std::string_view kAffinityInAnnotations = "AffinityInAnnotations";
inline constexpr std::string_view kAccelerators = "Accelerators";
inline constexpr std::string_view kTaintBasedEvictions = "TaintBasedEvictions";
inline constexpr std::string_view kRotateCorvletServerCertificate = "RotateCorvletServerCertificate";
inline constexpr std::string_view kRotateCorvletClientCertificate = "RotateCorvletClientCertificate";
inline constexpr std::string_view kPersistentLocalVolumes = "PersistentLocalVolumes";
inline constexpr std::string_view kLocalStorageCapacityIsolation = "LocalStorageCapacityIsolation";
inline constexpr std::string_view kStreamingProxyRedirects = "StreamingProxyRedirects";
inline constexpr std::string_view kAdvancedAuditing = "AdvancedAuditing";

// The fifteen cluster gates with their defaults and stages.
const std::map<Feature, FeatureSpec>& ClusterFeatureGates();

}  // namespace unicorv::pkg::features
