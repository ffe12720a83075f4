/*
 * Supplies the table of cluster gates that ProcessFeatureGate registers, built on the first call
 * and kept for the life of the process.
 */
#include "pkg/features/features.h"

#include <string>

namespace unicorv::pkg::features {

// The entries for StreamingProxyRedirects and AdvancedAuditing must equal the specs
// ProcessFeatureGate adds beforehand. Add walks the names in order and stops at a mismatch, and
// its status is discarded there, so a differing AdvancedAuditing would leave every later name
// unregistered.
const std::map<Feature, FeatureSpec>& ClusterFeatureGates() {
  static const auto* table = [] {
    const std::string alpha(kAlpha), beta(kBeta), ga(kGA);
    return new std::map<Feature, FeatureSpec>{
        {std::string(kExternalTrafficLocalOnly), {true, ga}},
        {std::string(kAppArmor), {true, beta}},
        {std::string(kDynamicCorvletConfig), {false, alpha}},
        {std::string(kDynamicVolumeProvisioning), {true, alpha}},
        {std::string(kExperimentalHostUserNamespaceDefaulting), {false, beta}},
        {std::string(kExperimentalCriticalPodAnnotation), {false, alpha}},
        {std::string(kAffinityInAnnotations), {false, alpha}},
        {std::string(kAccelerators), {false, alpha}},
        {std::string(kTaintBasedEvictions), {false, alpha}},
        {std::string(kRotateCorvletServerCertificate), {false, alpha}},
        {std::string(kRotateCorvletClientCertificate), {false, alpha}},
        {std::string(kPersistentLocalVolumes), {false, alpha}},
        {std::string(kLocalStorageCapacityIsolation), {false, alpha}},
        {std::string(kStreamingProxyRedirects), {true, beta}},
        {std::string(kAdvancedAuditing), {false, alpha}},
    };
  }();
  return *table;
}

}  // namespace unicorv::pkg::features
