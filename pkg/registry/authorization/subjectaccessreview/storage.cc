/*
 * Answers whether the subject named in a review's spec may do what the review describes. Create
 * checks the kind, validates, turns the spec into authorizer attributes and returns a copy with
 * the decision as its status. The user who sends the request plays no part in building the
 * attributes.
 */
#include "pkg/registry/authorization/subjectaccessreview/storage.h"

#include "machinery/api/errors/errors.h"
#include "pkg/apis/authorization/validation/validation.h"
#include "pkg/registry/authorization/util/util.h"

namespace unicorv::pkg::registry::authorization::subjectaccessreview {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace runtime = ::unicorv::machinery::runtime;
namespace api = ::unicorv::pkg::apis::authorization;
namespace validation = ::unicorv::pkg::apis::authorization::validation;

rest::ObjectPtr REST::New() const { return runtime::MakeObject(api::SubjectAccessReview{}); }

rest::ObjectResult REST::Create(const rest::Context& ctx, const rest::ObjectPtr& obj, bool) const {
  const api::SubjectAccessReview* in = obj ? obj->As<api::SubjectAccessReview>() : nullptr;
  if (in == nullptr) {
    return {nullptr, apierrors::ToError(apierrors::NewBadRequest("not a SubjectAccessReview: " +
                                                                 (obj ? obj->TypeName() : std::string("<nil>"))))};
  }
  api::SubjectAccessReview out = *in;
  // Must come before the conversion, which accepts any spec: with both attribute kinds set it
  // would silently use the resource and ignore the path.
  if (auto errs = validation::ValidateSubjectAccessReview(out); !errs.empty()) {
    return {nullptr, apierrors::ToError(apierrors::NewInvalid({api::kGroupName, "SubjectAccessReview"}, "", errs))};
  }
  const authorizer::AttributesRecord attrs = util::AuthorizationAttributesFrom(out.Spec);
  // An authorizer error does not fail the call; it ends up in the status as EvaluationError.
  out.Status = util::StatusFrom(authorizer_->Authorize(ctx, attrs));
  return {runtime::MakeObject(std::move(out)), {}};
}

}  // namespace unicorv::pkg::registry::authorization::subjectaccessreview
