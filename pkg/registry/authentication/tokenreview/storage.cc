/*
 * Turns a posted token review into the token authenticator's verdict. Create refuses, in this
 * order, an object of another kind, a request with a namespace, and any review while the
 * authenticator is null. Past those checks the call succeeds even if authentication fails: the
 * outcome, with any error message, is in the status of the returned copy.
 */
#include "pkg/registry/authentication/tokenreview/storage.h"

#include "machinery/api/errors/errors.h"
#include "pkg/apis/authentication/types.h"

namespace unicorv::pkg::registry::authentication::tokenreview {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace runtime = ::unicorv::machinery::runtime;
namespace api = ::unicorv::pkg::apis::authentication;

rest::ObjectPtr REST::New() const { return runtime::MakeObject(api::TokenReview{}); }

rest::ObjectResult REST::Create(const rest::Context& ctx, const rest::ObjectPtr& obj, bool) const {
  const api::TokenReview* in = obj ? obj->As<api::TokenReview>() : nullptr;
  if (in == nullptr) {
    return {nullptr, apierrors::ToError(apierrors::NewBadRequest("not a TokenReview: " +
                                                                 (obj ? obj->TypeName() : std::string("<nil>"))))};
  }
  const std::string_view ns = server::endpoints::request::NamespaceValue(ctx);
  if (!ns.empty()) {
    return {nullptr, apierrors::ToError(apierrors::NewBadRequest("namespace is not allowed on this type: " + std::string(ns)))};
  }
  if (!authenticator_) {
    return {nullptr, apierrors::ToError(apierrors::NewServiceUnavailable("no token authenticator is configured"))};
  }
  api::TokenReview out = *in;
  // The fields below are set only on some paths, so the posted status must go first: otherwise a
  // posted Username would survive a token that nobody recognises.
  out.Status = {};
  const authenticator::Response r = authenticator_->AuthenticateToken(ctx, out.Spec.Token);
  out.Status.Authenticated = r.Succeeded();
  if (!r.error.ok()) out.Status.Error = r.error.message();
  // The user is read only after success; in the other cases the cleared one stays.
  if (r.Succeeded()) {
    out.Status.User.Username = r.user->GetName();
    out.Status.User.UID = r.user->GetUID();
    out.Status.User.Groups = r.user->GetGroups();
    for (const auto& [k, v] : r.user->GetExtra()) out.Status.User.Extra[k] = v;
  }
  return {runtime::MakeObject(std::move(out)), {}};
}

}  // namespace unicorv::pkg::registry::authentication::tokenreview
