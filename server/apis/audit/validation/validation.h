// Checks of an audit policy: every rule's level, and no rule for both
// resources and non-resource URLs.
#pragma once

#include "machinery/util/validation/field/field.h"
#include "server/apis/audit/types.h"

namespace unicorv::server::apis::audit::validation {

machinery::util::validation::field::ErrorList ValidatePolicy(const Policy& policy);

}  // namespace unicorv::server::apis::audit::validation
