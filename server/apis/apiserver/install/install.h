// Installs the admission configuration group ("apiserver.cvz.internal",
// version "v1alpha1") into a registry, manager and scheme of the caller's
// (the admission code keeps its own). A failure ends the process.
#pragma once

#include "machinery/machinery/announced/announced.h"
#include "machinery/machinery/registered/registered.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::server::apis::apiserver::install {

void Install(machinery::machinery::announced::APIGroupFactoryRegistry* registry,
             machinery::machinery::registered::APIRegistrationManager* manager, machinery::runtime::Scheme* scheme);

}  // namespace unicorv::server::apis::apiserver::install
