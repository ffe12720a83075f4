// Validation of the extensions scale subresource and deployment rollback
// requests. Each returns every field error at once; empty means valid.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include "machinery/util/validation/field/field.h"
#include "pkg/apis/extensions/types.h"

namespace unicorv::pkg::apis::extensions::validation {

// Metadata (namespaced, name a DNS subdomain) and a non-negative
// spec.replicas.
machinery::util::validation::field::ErrorList ValidateScale(const Scale& scale);
// updatedAnnotations, a required name and a non-negative
// rollbackTo.revision.
machinery::util::validation::field::ErrorList ValidateDeploymentRollback(const DeploymentRollback& rollback);

}  // namespace unicorv::pkg::apis::extensions::validation
