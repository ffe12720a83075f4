// Validation of access reviews. Every check runs; errors come in check order.
#pragma once

#include "machinery/util/validation/field/field.h"
#include "pkg/apis/authorization/types.h"

namespace unicorv::pkg::apis::authorization::validation {

using machinery::util::validation::field::ErrorList;
using machinery::util::validation::field::Path;

ErrorList ValidateSubjectAccessReviewSpec(const SubjectAccessReviewSpec& spec, const Path& path);
ErrorList ValidateSelfSubjectAccessReviewSpec(const SelfSubjectAccessReviewSpec& spec, const Path& path);
// Reviews carry no metadata; a local review only its namespace.
ErrorList ValidateSubjectAccessReview(const SubjectAccessReview& r);
ErrorList ValidateSelfSubjectAccessReview(const SelfSubjectAccessReview& r);
ErrorList ValidateLocalSubjectAccessReview(const LocalSubjectAccessReview& r);

}  // namespace unicorv::pkg::apis::authorization::validation
