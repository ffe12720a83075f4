// The admission plugins that come with the generic server library.
#pragma once

#include "server/admission/plugins.h"

namespace unicorv::server::server {

// Registers the library's own plugins in `plugins`: NamespaceLifecycle.
void RegisterAllAdmissionPlugins(admission::Plugins& plugins);

}  // namespace unicorv::server::server
