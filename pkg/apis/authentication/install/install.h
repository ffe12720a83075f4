// Installs the authentication group (versions "v1", then "v1beta1") into a group registry,
// registration manager and scheme. Runs at start-up on one thread; a failure
// ends the process.
#pragma once

#include "machinery/machinery/announced/announced.h"
#include "machinery/machinery/registered/registered.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::pkg::apis::authentication::install {

void Install(machinery::machinery::announced::APIGroupFactoryRegistry* registry,
             machinery::machinery::registered::APIRegistrationManager* manager, machinery::runtime::Scheme* scheme);

// Into the core API package's process-wide registry, manager and scheme;
// only the first call does anything.
void InstallDefault();

}  // namespace unicorv::pkg::apis::authentication::install
