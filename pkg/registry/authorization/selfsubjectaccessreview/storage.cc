/*
 * Answers whether the calling user may do what a review describes. Create takes the subject from
 * the request's context and only the attributes from the spec. It checks the kind, validates,
 * requires a user, and then returns a copy of the review with the authorizer's answer as its
 * status.
 */
#include "pkg/registry/authorization/selfsubjectaccessreview/storage.h"

#include "machinery/api/errors/errors.h"
#include "pkg/apis/authorization/validation/validation.h"
#include "pkg/registry/authorization/util/util.h"

namespace unicorv::pkg::registry::authorization::selfsubjectaccessreview {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace runtime = ::unicorv::machinery::runtime;
namespace api = ::unicorv::pkg::apis::authorization;
namespace validation = ::unicorv::pkg::apis::authorization::validation;

rest::ObjectPtr REST::New() const { return runtime::MakeObject(api::SelfSubjectAccessReview{}); }

rest::ObjectResult REST::Create(const rest::Context& ctx, const rest::ObjectPtr& obj, bool) const {
  const api::SelfSubjectAccessReview* in = obj ? obj->As<api::SelfSubjectAccessReview>() : nullptr;
  if (in == nullptr) {
    return {nullptr, apierrors::ToError(apierrors::NewBadRequest("not a SelfSubjectAccessReview: " +
                                                                 (obj ? obj->TypeName() : std::string("<nil>"))))};
  }
  api::SelfSubjectAccessReview out = *in;
  if (auto errs = validation::ValidateSelfSubjectAccessReview(out); !errs.empty()) {
    return {nullptr, apierrors::ToError(apierrors::NewInvalid({api::kGroupName, "SelfSubjectAccessReview"}, "", errs))};
  }
  // Without a user there is no subject to ask about. As validation comes first, an invalid review
  // gets a 422 even when the user is missing too.
  if (!ctx.User()) return {nullptr, apierrors::ToError(apierrors::NewBadRequest("no user present on request"))};
  // The caller's info is passed on as it stands, not rebuilt from the spec as in the other two
  // reviews.
  const authorizer::AttributesRecord attrs =
      util::AttributesFor(ctx.User(), out.Spec.ResourceAttributes, out.Spec.NonResourceAttributes);
  // A denial or an authorizer error is still a successful Create; the caller reads it in the
  // status.
  out.Status = util::StatusFrom(authorizer_->Authorize(ctx, attrs));
  return {runtime::MakeObject(std::move(out)), {}};
}

}  // namespace unicorv::pkg::registry::authorization::selfsubjectaccessreview
