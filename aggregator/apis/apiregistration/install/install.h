// Installs the "apiregistration.cvz.internal" group (internal and v1beta1,
// APIService cluster-scoped) into a group registry, registration manager
// and scheme. Runs at start-up; a failure ends the process.
#pragma once

#include "machinery/machinery/announced/announced.h"
#include "machinery/machinery/registered/registered.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::aggregator::apis::apiregistration::install {

void Install(machinery::machinery::announced::APIGroupFactoryRegistry* registry,
             machinery::machinery::registered::APIRegistrationManager* manager, machinery::runtime::Scheme* scheme);

}  // namespace unicorv::aggregator::apis::apiregistration::install
