/*
 * Registers the factory for AlwaysDeny and builds its refusal. NewForbidden wraps the fixed reason
 * with the request's attributes, so the error names the resource and object, as in: pods "web" is
 * forbidden.
 */
#include "plugin/pkg/admission/deny/admission.h"

#include "server/admission/errors.h"

namespace unicorv::plugin::pkg::admission::deny {

void Register(sadmission::Plugins& plugins) {
  plugins.Register(kPluginName, [](const std::optional<std::string>&) -> base::Result<sadmission::InterfacePtr> {
    return sadmission::InterfacePtr(std::make_shared<AlwaysDeny>());
  });
}

sadmission::Error AlwaysDeny::Admit(const sadmission::request::Context&, const sadmission::Attributes& a) {
  return sadmission::NewForbidden(
      a, sadmission::Error(base::PermissionDenied("admission control is denying all modifications")));
}

}  // namespace unicorv::plugin::pkg::admission::deny
