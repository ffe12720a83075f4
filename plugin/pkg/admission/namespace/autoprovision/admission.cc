#include "plugin/pkg/admission/namespace/autoprovision/admission.h"

#include "machinery/api/errors/errors.h"
#include "server/admission/errors.h"

namespace unicorv::plugin::pkg::admission::namespace_::autoprovision {

namespace apierrors = machinery::api::errors;
namespace api = ::unicorv::pkg::api;
using sadmission::Error;

void Register(sadmission::Plugins& plugins) {
  plugins.Register(kPluginName, [](const std::optional<std::string>&) -> base::Result<sadmission::InterfacePtr> {
    return sadmission::InterfacePtr(std::make_shared<Provision>());
  });
}

void Provision::SetExternalCorvInformerFactory(std::shared_ptr<initializer::ExternalInformerFactory> factory) {
  if (factory) SetNamespaceLister(factory->Namespaces(), factory->NamespacesHaveSynced());
}

void Provision::SetNamespaceLister(std::shared_ptr<const initializer::NamespaceLister> lister,
                                   std::function<bool()> synced) {
  lister_ = std::move(lister);
  handler_.SetReadyFunc(std::move(synced));
}

Error Provision::Validate() const {
  if (!lister_) return Error(base::FailedPrecondition("missing namespaceLister"));
  if (!client_) return Error(base::FailedPrecondition("missing namespace client"));
  return {};
}

Error Provision::Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) {
  if (a.GetNamespace().empty() || (a.GetKind().Group.empty() && a.GetKind().Kind == "Namespace")) return {};
  if (!handler_.WaitForReady(ctx)) {
    return sadmission::NewForbidden(a, Error(base::Unavailable("not yet ready to handle request")));
  }
  auto cached = lister_->Get(a.GetNamespace());
  if (!cached.err && cached.ns) return {};
  if (cached.err && !apierrors::IsNotFound(cached.err)) {
    return apierrors::ToError(apierrors::NewInternalError(cached.err));
  }
  api::Namespace ns;
  ns.ObjectMeta.Name = a.GetNamespace();
  Error err = client_->Create(ctx, ns);
  if (err && !apierrors::IsAlreadyExists(err)) return apierrors::ToError(apierrors::NewInternalError(err));
  return {};
}

}  // namespace unicorv::plugin::pkg::admission::namespace_::autoprovision
