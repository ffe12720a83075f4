/*
 * Decides whether the namespace of a write exists, asking the informer cache first and the API
 * client second. The factory hands over the lister together with its sync check, and the client is
 * set on its own; Validate reports whichever is absent. Only a namespace that both reads call not
 * found gives a 404, while other read failures become internal errors.
 */
#include "plugin/pkg/admission/namespace/exists/admission.h"

#include "machinery/api/errors/errors.h"
#include "server/admission/errors.h"

namespace unicorv::plugin::pkg::admission::namespace_::exists {

namespace apierrors = machinery::api::errors;
using sadmission::Error;

void Register(sadmission::Plugins& plugins) {
  plugins.Register(kPluginName, [](const std::optional<std::string>&) -> base::Result<sadmission::InterfacePtr> {
    return sadmission::InterfacePtr(std::make_shared<Exists>());
  });
}

void Exists::SetExternalCorvInformerFactory(std::shared_ptr<initializer::ExternalInformerFactory> factory) {
  // A null factory leaves the lister unset, which Validate then reports.
  if (factory) SetNamespaceLister(factory->Namespaces(), factory->NamespacesHaveSynced());
}

void Exists::SetNamespaceLister(std::shared_ptr<const initializer::NamespaceLister> lister,
                                std::function<bool()> synced) {
  lister_ = std::move(lister);
  handler_.SetReadyFunc(std::move(synced));
}

Error Exists::Validate() const {
  if (!lister_) return Error(base::FailedPrecondition("missing namespaceLister"));
  if (!client_) return Error(base::FailedPrecondition("missing client"));
  return {};
}

Error Exists::Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) {
  // Cluster-wide objects have no namespace to check, and a Namespace cannot be asked to exist
  // before its own create. Both pass without waiting for the cache.
  if (a.GetNamespace().empty() || (a.GetKind().Group.empty() && a.GetKind().Kind == "Namespace")) return {};
  if (!handler_.WaitForReady(ctx)) {
    return sadmission::NewForbidden(a, Error(base::Unavailable("not yet ready to handle request")));
  }
  auto cached = lister_->Get(a.GetNamespace());
  // A result with neither error nor namespace is no hit and goes on to the live read.
  if (!cached.err && cached.ns) return {};
  if (cached.err && !apierrors::IsNotFound(cached.err)) {
    return apierrors::ToError(apierrors::NewInternalError(cached.err));
  }
  auto live = client_->GetNamespace(ctx, a.GetNamespace());
  if (!live.err) return {};
  if (apierrors::IsNotFound(live.err)) {
    return apierrors::ToError(apierrors::NewNotFound({"", "namespaces"}, a.GetNamespace()));
  }
  return apierrors::ToError(apierrors::NewInternalError(live.err));
}

}  // namespace unicorv::plugin::pkg::admission::namespace_::exists
