/*
 * Copies the subject spec between v1 and the internal form, one function per direction, and
 * registers both with a scheme. The scheme takes callables with reference parameters, so small
 * lambdas adapt them to the pointer form of the named functions.
 */
#include "pkg/apis/authorization/v1/conversion.h"

namespace unicorv::pkg::apis::authorization::v1 {

// The braces fill the target by position, so their order must follow the member order of the
// struct. A member added at the end of the struct but not here would still compile and arrive
// empty.
base::Status Convert_v1_SubjectAccessReviewSpec_To_authorization_SubjectAccessReviewSpec(
    const SubjectAccessReviewSpec& in, authorization::SubjectAccessReviewSpec* out, machinery::conversion::Scope*) {
  *out = {in.ResourceAttributes, in.NonResourceAttributes, in.User, in.Groups, in.Extra};
  return base::OkStatus();
}

// The reverse copy, with the same dependence on order. Here the v1 struct's member order is what
// counts.
base::Status Convert_authorization_SubjectAccessReviewSpec_To_v1_SubjectAccessReviewSpec(
    const authorization::SubjectAccessReviewSpec& in, SubjectAccessReviewSpec* out, machinery::conversion::Scope*) {
  *out = {in.ResourceAttributes, in.NonResourceAttributes, in.User, in.Groups, in.Extra};
  return base::OkStatus();
}

base::Status RegisterConversions(machinery::runtime::Scheme* scheme) {
  scheme->AddConversionFunc<SubjectAccessReviewSpec, authorization::SubjectAccessReviewSpec>(
      [](const SubjectAccessReviewSpec& in, authorization::SubjectAccessReviewSpec& out,
         machinery::conversion::Scope& s) {
        return Convert_v1_SubjectAccessReviewSpec_To_authorization_SubjectAccessReviewSpec(in, &out, &s);
      });
  // Each direction is registered on its own; the first registration does not supply this one.
  scheme->AddConversionFunc<authorization::SubjectAccessReviewSpec, SubjectAccessReviewSpec>(
      [](const authorization::SubjectAccessReviewSpec& in, SubjectAccessReviewSpec& out,
         machinery::conversion::Scope& s) {
        return Convert_authorization_SubjectAccessReviewSpec_To_v1_SubjectAccessReviewSpec(in, &out, &s);
      });
  return base::OkStatus();
}

}  // namespace unicorv::pkg::apis::authorization::v1
