// The real connections of the back end: the runtime's API service over
// gRPC and the service manager over D-Bus.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "pkg/corvlet/rkt/rkt.h"

namespace unicorv::pkg::corvlet::rkt {

// "host:port" without transport security; the connection is not waited
// for (a missing service shows at the first call).
base::Result<std::shared_ptr<APIService>> DialAPIService(const std::string& endpoint);

// `bus`: a D-Bus address; empty: the system bus, or the service manager's
// private socket when that fails and the process runs as root.
base::Result<std::shared_ptr<Systemd>> ConnectSystemd(const std::string& bus);

}  // namespace unicorv::pkg::corvlet::rkt
