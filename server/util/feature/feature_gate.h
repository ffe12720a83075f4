// The feature gate of the API server library: the process's one gate
// (pkg/features), under the name the server code asks.
//
//   if (feature::DefaultFeatureGate().Enabled(feature::kAdvancedAuditing)) ...
#pragma once

#include "pkg/features/feature_gate.h"
#include "pkg/features/features.h"

namespace unicorv::server::util::feature {

using pkg::features::Feature;
using pkg::features::FeatureGate;
using pkg::features::FeatureSpec;

// The library's own gates; both are in the process gate from the start.
using pkg::features::kAdvancedAuditing;         // default false, ALPHA
using pkg::features::kStreamingProxyRedirects;  // default true, BETA

inline FeatureGate& DefaultFeatureGate() { return pkg::features::ProcessFeatureGate(); }

}  // namespace unicorv::server::util::feature
