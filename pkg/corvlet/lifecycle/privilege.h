// Whether a pod may use privileged containers and the host's network, PID
// and IPC namespaces. The settings are the agent's own, so what the agent
// was configured with holds whatever the process-wide allowance says.
#pragma once

#include "base/status.h"
#include "pkg/api/v1/types.h"
#include "pkg/capabilities/capabilities.h"

namespace unicorv::pkg::corvlet::lifecycle {

namespace v1 = ::unicorv::pkg::api::v1;

// Host namespaces are allowed per pod source ("file", "http", "api").
base::Status CanRunPod(const v1::Pod& pod, const capabilities::Capabilities& allowed);

}  // namespace unicorv::pkg::corvlet::lifecycle
