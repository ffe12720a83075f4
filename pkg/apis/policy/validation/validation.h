// Validation of pod disruption budgets (internal form). Every check runs and
// errors come in check order; an empty list means valid.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include "machinery/util/validation/field/field.h"
#include "pkg/apis/policy/types.h"

namespace unicorv::pkg::apis::policy::validation {

using machinery::util::validation::field::ErrorList;
using machinery::util::validation::field::Path;

// minAvailable and maxUnavailable each a non-negative integer or a
// percentage up to 100%, not both set; a valid selector.
ErrorList ValidatePodDisruptionBudgetSpec(const PodDisruptionBudgetSpec& spec, const Path& path);
// Non-negative allowed disruptions, current and desired healthy, expected
// pods.
ErrorList ValidatePodDisruptionBudgetStatus(const PodDisruptionBudgetStatus& status, const Path& path);

// The spec and status rules (the metadata is not looked at here).
ErrorList ValidatePodDisruptionBudget(const PodDisruptionBudget& pdb);
// A spec that differs from the stored one is refused ("updates to
// poddisruptionbudget spec are forbidden."); then the status rules.
ErrorList ValidatePodDisruptionBudgetUpdate(const PodDisruptionBudget& pdb, const PodDisruptionBudget& old);

}  // namespace unicorv::pkg::apis::policy::validation
