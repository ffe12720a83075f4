// The address a node publishes as its InternalIP when none is configured:
// the host name itself when it is an address, else the first IPv4
// address a look-up of the node's name gives that is not loopback, else
// the address of the default route's interface.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "machinery/util/net/ip.h"

namespace unicorv::pkg::corvlet::nodestatus {

struct AddressSources {
  // The resolver's addresses for a name, in its order.
  std::function<base::Result<std::vector<machinery::util::net::IP>>(const std::string&)> lookup;
  std::function<base::Result<machinery::util::net::IP>()> default_route;
};

// The host's resolver and routing table.
AddressSources HostAddressSources();

// The chosen address in text form; when no step finds one, the error of
// the last ("can't get ip address of node NAME. error: ...").
base::Result<std::string> ChooseNodeAddress(const std::string& hostname, const std::string& node_name,
                                            const AddressSources& sources);

}  // namespace unicorv::pkg::corvlet::nodestatus
