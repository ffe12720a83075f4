// The settings the agent refuses before it builds anything: no root
// directory, a sync period that is not positive, and (when the agent keeps
// its packet-filter chains) mark bits outside 0..31 or equal.
#pragma once

#include "base/status.h"
#include "pkg/apis/componentconfig/types.h"

namespace unicorv::pkg::corvlet {

base::Status CheckAgentConfiguration(const ::unicorv::pkg::apis::componentconfig::CorvletConfiguration& c);

}  // namespace unicorv::pkg::corvlet
