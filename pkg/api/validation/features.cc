/*
 * Answers each policy question from a process-wide slot that holds a test override, and falls back
 * to the feature gate or the capabilities record when that slot is empty.
 */
#include "pkg/api/validation/features.h"

#include <utility>

#include "pkg/capabilities/capabilities.h"
#include "pkg/features/features.h"

namespace unicorv::pkg::api::validation {
namespace {

// Built on first call, so a reader or setter that runs during static initialisation still finds a
// constructed, empty function.
FeatureGateFunc& Gate() {
  static FeatureGateFunc g;
  return g;
}

AllowPrivilegedFunc& Privileged() {
  static AllowPrivilegedFunc p;
  return p;
}

}  // namespace

void SetFeatureGateForTest(FeatureGateFunc gate) { Gate() = std::move(gate); }

bool FeatureEnabled(std::string_view feature) {
  const FeatureGateFunc& g = Gate();
  return g ? g(feature) : features::ProcessFeatureGate().Enabled(feature);
}

void SetAllowPrivilegedForTest(AllowPrivilegedFunc allow) { Privileged() = std::move(allow); }

bool AllowPrivileged() {
  const AllowPrivilegedFunc& p = Privileged();
  return p ? p() : capabilities::Get().AllowPrivileged;
}

}  // namespace unicorv::pkg::api::validation
