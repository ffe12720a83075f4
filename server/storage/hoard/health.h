// The health check applied to the body of the store's "/health" answer.
#pragma once

#include <string_view>

#include "base/status.h"

namespace unicorv::server::storage::hoard {

// {"health": "true"} is healthy; any other value (or none) gives "Unhealthy
// status: <value>"; a body that is not JSON its decoding error.
base::Status HoardHealthCheck(std::string_view body);

}  // namespace unicorv::server::storage::hoard
