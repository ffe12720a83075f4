// Proxy targets taken from addresses a client can write (endpoints, pod and
// node status): the API server must not be turned against itself or the
// host's link-local services through them.
#pragma once

#include <string>

#include "machinery/util/errors/errors.h"

namespace unicorv::pkg::registry::core::corestore {

// A 400 for a loopback, link-local or unspecified address (or "localhost");
// OK for any other host.
machinery::util::errors::Error CheckProxyTarget(const std::string& host);

}  // namespace unicorv::pkg::registry::core::corestore
