// The settings the agent refuses before it builds anything: no root
// directory, a sync period that is not positive, and (when the agent keeps
// its packet-filter chains) mark bits outside 0..31 or equal; and the
// manifest URL's header, read when the pod sources start.
#pragma once

#include <map>
#include <string>

#include "base/status.h"
#include "pkg/apis/componentconfig/types.h"

namespace unicorv::pkg::corvlet {

base::Status CheckAgentConfiguration(const ::unicorv::pkg::apis::componentconfig::CorvletConfiguration& c);

// The header sent with each manifest URL request, from "name:value": one
// colon, the name in its canonical form, the value as written. Empty: no
// header. A refusal names the header, never its value.
base::Result<std::map<std::string, std::string>> ManifestURLHeader(const std::string& setting);

}  // namespace unicorv::pkg::corvlet
