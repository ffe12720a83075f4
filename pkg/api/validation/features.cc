#include "pkg/api/validation/features.h"

#include <utility>

namespace unicorv::pkg::api::validation {
namespace {

bool DefaultGate(std::string_view feature) { return feature == kFeatureAppArmor; }

FeatureGateFunc& Gate() {
  static FeatureGateFunc g;
  return g;
}

AllowPrivilegedFunc& Privileged() {
  static AllowPrivilegedFunc p;
  return p;
}

}  // namespace

void SetFeatureGate(FeatureGateFunc gate) { Gate() = std::move(gate); }

bool FeatureEnabled(std::string_view feature) {
  const FeatureGateFunc& g = Gate();
  return g ? g(feature) : DefaultGate(feature);
}

void SetAllowPrivileged(AllowPrivilegedFunc allow) { Privileged() = std::move(allow); }

bool AllowPrivileged() {
  const AllowPrivilegedFunc& p = Privileged();
  return p ? p() : false;
}

}  // namespace unicorv::pkg::api::validation
