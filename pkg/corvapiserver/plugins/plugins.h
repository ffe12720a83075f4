// The cluster API server's admission plugins, registered under their names
// into the admission options' registry (which already holds
// "NamespaceLifecycle"). Which of them run, and in what order, is the
// configured plugin list's business, not the registration order's.
#pragma once

#include "server/admission/plugins.h"

namespace unicorv::pkg::corvapiserver::plugins {

// Registers every plugin this server has. Registering into a registry that
// already holds one of the names ends the process.
void RegisterAllAdmissionPlugins(server::admission::Plugins& plugins);

}  // namespace unicorv::pkg::corvapiserver::plugins
