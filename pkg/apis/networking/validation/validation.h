// Validation of network policies. Every check runs; errors come in check
// order.
#pragma once

#include <string_view>

#include "machinery/util/validation/field/field.h"
#include "machinery/util/validation/validation.h"
#include "pkg/apis/networking/types.h"

namespace unicorv::pkg::apis::networking::validation {

using machinery::util::validation::Messages;
using machinery::util::validation::field::ErrorList;
using machinery::util::validation::field::Path;

Messages ValidateNetworkPolicyName(std::string_view name, bool prefix);
ErrorList ValidateNetworkPolicySpec(const NetworkPolicySpec& spec, const Path& path);
ErrorList ValidateNetworkPolicy(const NetworkPolicy& np);
// Metadata update rules, then the spec is frozen (exact equality). Does not
// re-run the create rules. May repair np's metadata from old.
ErrorList ValidateNetworkPolicyUpdate(NetworkPolicy& np, NetworkPolicy& old);

}  // namespace unicorv::pkg::apis::networking::validation
