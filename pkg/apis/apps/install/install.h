// Installs the apps group (version "v1beta1") into a group registry,
// registration manager and scheme.
//
// Runs at start-up on one thread. A failure ends the process: a group that
// did not register cannot be served.
#pragma once

#include "machinery/machinery/announced/announced.h"
#include "machinery/machinery/registered/registered.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::pkg::apis::apps::install {

void Install(machinery::machinery::announced::APIGroupFactoryRegistry* registry,
             machinery::machinery::registered::APIRegistrationManager* manager, machinery::runtime::Scheme* scheme);

// Install into the core API package's process-wide registry, manager and
// scheme; only the first call does anything.
void InstallDefault();

}  // namespace unicorv::pkg::apis::apps::install
