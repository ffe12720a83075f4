// Installs the audit group ("audit.cvz.internal", version "v1alpha1") into a
// group registry, registration manager and scheme; the audit code keeps
// these apart from the API server's. Runs at start-up; a failure ends the
// process.
#pragma once

#include "machinery/machinery/announced/announced.h"
#include "machinery/machinery/registered/registered.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::server::apis::audit::install {

void Install(machinery::machinery::announced::APIGroupFactoryRegistry* registry,
             machinery::machinery::registered::APIRegistrationManager* manager, machinery::runtime::Scheme* scheme);

}  // namespace unicorv::server::apis::audit::install
