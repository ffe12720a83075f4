// Conversions of the v1 subject spec to and from the internal form: the same
// members, copied as they are.
#pragma once

#include "machinery/conversion/converter.h"
#include "machinery/runtime/scheme.h"
#include "pkg/apis/authorization/v1/types.h"

namespace unicorv::pkg::apis::authorization::v1 {

base::Status Convert_v1_SubjectAccessReviewSpec_To_authorization_SubjectAccessReviewSpec(
    const SubjectAccessReviewSpec& in, authorization::SubjectAccessReviewSpec* out, machinery::conversion::Scope* s);
base::Status Convert_authorization_SubjectAccessReviewSpec_To_v1_SubjectAccessReviewSpec(
    const authorization::SubjectAccessReviewSpec& in, SubjectAccessReviewSpec* out, machinery::conversion::Scope* s);
base::Status RegisterConversions(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::authorization::v1
