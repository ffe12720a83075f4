/*
 * Refuses pods that set certain security context fields, checking the pod-level context first,
 * then init containers, then ordinary ones. The first field found ends the check, so a pod with
 * several reports just one. The pod is not modified and no state is kept between calls.
 */
#include "plugin/pkg/admission/securitycontext/scdeny/admission.h"

#include "plugin/pkg/admission/listers/listers.h"
#include "server/admission/errors.h"

namespace unicorv::plugin::pkg::admission::securitycontext::scdeny {

namespace api = ::unicorv::pkg::api;
using sadmission::Error;

void Register(sadmission::Plugins& plugins) {
  plugins.Register(kPluginName, [](const std::optional<std::string>&) -> base::Result<sadmission::InterfacePtr> {
    return sadmission::InterfacePtr(std::make_shared<SecurityContextDeny>());
  });
}

Error SecurityContextDeny::Admit(const sadmission::request::Context&, const sadmission::Attributes& a) {
  const api::Pod* pod = listers::PodOf(a);
  // A request that yields no pod has nothing to check and passes.
  if (!pod) return {};
  auto forbid = [&](const char* what) {
    return sadmission::NewForbidden(a, Error(base::PermissionDenied(what)));
  };
  if (const auto& sc = pod->Spec.SecurityContext) {
    // An empty group list passes; the fields below are refused for being present, whatever they
    // hold, so RunAsUser 0 is refused just like 1000.
    if (!sc->SupplementalGroups.empty()) return forbid("pod.Spec.SecurityContext.SupplementalGroups is forbidden");
    if (sc->SELinuxOptions) return forbid("pod.Spec.SecurityContext.SELinuxOptions is forbidden");
    if (sc->RunAsUser) return forbid("pod.Spec.SecurityContext.RunAsUser is forbidden");
    if (sc->FSGroup) return forbid("pod.Spec.SecurityContext.FSGroup is forbidden");
  }
  for (const auto* list : {&pod->Spec.InitContainers, &pod->Spec.Containers}) {
    for (const auto& c : *list) {
      if (!c.SecurityContext) continue;
      if (c.SecurityContext->SELinuxOptions) return forbid("SecurityContext.SELinuxOptions is forbidden");
      if (c.SecurityContext->RunAsUser) return forbid("SecurityContext.RunAsUser is forbidden");
    }
  }
  return {};
}

}  // namespace unicorv::plugin::pkg::admission::securitycontext::scdeny
