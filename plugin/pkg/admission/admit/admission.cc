/*
 * Registers a factory under kPluginName that ignores its configuration argument and builds a new
 * AlwaysAdmit on each call.
 */
#include "plugin/pkg/admission/admit/admission.h"

namespace unicorv::plugin::pkg::admission::admit {

void Register(sadmission::Plugins& plugins) {
  plugins.Register(kPluginName, [](const std::optional<std::string>&) -> base::Result<sadmission::InterfacePtr> {
    return sadmission::InterfacePtr(std::make_shared<AlwaysAdmit>());
  });
}

}  // namespace unicorv::plugin::pkg::admission::admit
