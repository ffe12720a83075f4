// Containers and init containers: names, images, ports, environment, mounts,
// probes, hooks, pull policy, resources, security context, host-port clashes.
#pragma once

#include <string_view>

#include "machinery/util/intstr/intstr.h"
#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::api::validation {

// A port number (1-65535) or an IANA-style port name.
ErrorList ValidatePortNumOrName(const machinery::util::intstr::IntOrString& port, const Path& path);
ErrorList validatePullPolicy(std::string_view policy, const Path& path);

}  // namespace unicorv::pkg::api::validation
