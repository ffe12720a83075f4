// The check of a node address given in the configuration: it must be an
// IPv4 address, not loopback, held by one of the host's interfaces.
#pragma once

#include <string_view>

#include "base/status.h"
#include "machinery/util/net/interface.h"

namespace unicorv::pkg::corvlet::nodestatus {

// Empty `node_ip`: nothing to check.
base::Status ValidateNodeIP(std::string_view node_ip, const machinery::util::net::NetworkInterfacer& nw);

}  // namespace unicorv::pkg::corvlet::nodestatus
