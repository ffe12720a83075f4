// Installs the core group (the empty group name, version "v1") into a group
// registry, registration manager and scheme: the internal and v1 kinds, their
// defaults and conversions, and a REST mapping in which nodes, namespaces,
// persistent volumes and component statuses are cluster-scoped.
//
// Runs at start-up on one thread, before the scheme is shared. A failure ends
// the process: nothing can be served without the core kinds.
#pragma once

#include "machinery/machinery/announced/announced.h"
#include "machinery/machinery/registered/registered.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::pkg::api::install {

void Install(machinery::machinery::announced::APIGroupFactoryRegistry* registry,
             machinery::machinery::registered::APIRegistrationManager* manager, machinery::runtime::Scheme* scheme);

// Install into the core API package's process-wide registry, manager and
// scheme; only the first call does anything.
void InstallDefault();

}  // namespace unicorv::pkg::api::install
