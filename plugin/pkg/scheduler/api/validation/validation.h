// Checks a scheduler policy before it is used: priority and extender
// weights, and at most one binding extender. Predicates and arguments are
// checked when the policy's entries are registered.
#pragma once

#include "machinery/util/errors/errors.h"
#include "plugin/pkg/scheduler/api/types.h"

namespace unicorv::plugin::pkg::scheduler::api::validation {

// Every problem, in policy order, as one aggregate; null when valid.
machinery::util::errors::Error ValidatePolicy(const Policy& policy);

}  // namespace unicorv::plugin::pkg::scheduler::api::validation
