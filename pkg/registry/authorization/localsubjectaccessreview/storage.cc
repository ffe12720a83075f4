/*
 * Answers an access review tied to one namespace by asking the authorizer about the subject in the
 * spec. Create checks the object's kind, then its validity, then the request's namespace, and only
 * a review that passes all of these reaches the authorizer. The answer goes into a copy of the
 * posted object.
 */
#include "pkg/registry/authorization/localsubjectaccessreview/storage.h"

#include "machinery/api/errors/errors.h"
#include "pkg/apis/authorization/validation/validation.h"
#include "pkg/registry/authorization/util/util.h"

namespace unicorv::pkg::registry::authorization::localsubjectaccessreview {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace runtime = ::unicorv::machinery::runtime;
namespace api = ::unicorv::pkg::apis::authorization;
namespace validation = ::unicorv::pkg::apis::authorization::validation;

rest::ObjectPtr REST::New() const { return runtime::MakeObject(api::LocalSubjectAccessReview{}); }

rest::ObjectResult REST::Create(const rest::Context& ctx, const rest::ObjectPtr& obj, bool) const {
  const api::LocalSubjectAccessReview* in = obj ? obj->As<api::LocalSubjectAccessReview>() : nullptr;
  if (in == nullptr) {
    return {nullptr, apierrors::ToError(apierrors::NewBadRequest("not a LocalSubjectAccessReview: " +
                                                                 (obj ? obj->TypeName() : std::string("<nil>"))))};
  }
  api::LocalSubjectAccessReview out = *in;
  // Runs before the namespace checks, so a review with metadata namespace ns but resource
  // namespace other is a 422 even when the request's namespace is ns.
  if (auto errs = validation::ValidateLocalSubjectAccessReview(out); !errs.empty()) {
    return {nullptr, apierrors::ToError(apierrors::NewInvalid({api::kGroupName, "LocalSubjectAccessReview"}, "", errs))};
  }
  const std::string ns(server::endpoints::request::NamespaceValue(ctx));
  if (ns.empty()) {
    return {nullptr, apierrors::ToError(apierrors::NewBadRequest("namespace is required on this type: " + ns))};
  }
  // Ties the review to the request: request namespace ns with metadata namespace other gives a
  // 400, and the authorizer is not asked.
  if (ns != out.ObjectMeta.Namespace) {
    return {nullptr, apierrors::ToError(apierrors::NewBadRequest(
                         "spec.resourceAttributes.namespace must match namespace: " + ns))};
  }
  const authorizer::AttributesRecord attrs = util::AuthorizationAttributesFrom(out.Spec);
  // Replaces the whole status, so nothing of a posted one is left.
  out.Status = util::StatusFrom(authorizer_->Authorize(ctx, attrs));
  return {runtime::MakeObject(std::move(out)), {}};
}

}  // namespace unicorv::pkg::registry::authorization::localsubjectaccessreview
