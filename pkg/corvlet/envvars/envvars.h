// The environment variables that tell a container where the services are:
// host and port per service and the link-style variables per port.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "pkg/api/v1/types.h"

namespace unicorv::pkg::corvlet::envvars {

namespace v1 = ::unicorv::pkg::api::v1;

// The names of the cluster's own services, which a pod of any namespace
// sees from the master service namespace unless its own namespace has a
// service of that name.
const std::set<std::string>& MasterServices();

// Services without a cluster address (empty or "None") add nothing, nor do
// services without ports.
std::vector<v1::EnvVar> FromServices(const std::vector<v1::Service>& services);

}  // namespace unicorv::pkg::corvlet::envvars
