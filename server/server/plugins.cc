// First: the plugin's header names "server::admission", which resolves
// wrongly once the namespace unicorv::server::server is seen.
#include "server/plugin/pkg/admission/namespace/lifecycle/admission.h"
// (keep the plugin header above)
#include "server/server/plugins.h"

namespace unicorv::server::server {

void RegisterAllAdmissionPlugins(admission::Plugins& plugins) {
  plugin::pkg::admission::namespace_::lifecycle::Register(plugins);
}

}  // namespace unicorv::server::server
