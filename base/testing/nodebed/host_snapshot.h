// What a node test must leave as it found it in the root network namespace
// and on the host: the packet-filter rules (both iptables back ends), the
// interfaces, the forwarding switch and the default engine sockets. Taken
// before and after a test and compared byte for byte. Test-only.
#pragma once

#include <string>

#include "base/status.h"

namespace unicorv::base::testing::nodebed {

struct HostSnapshot {
  std::string rules;       // iptables-save of each back end, comment lines (dates) left out
  std::string interfaces;  // ip -o link and ip -o addr
  std::string sysctls;     // net.ipv4.ip_forward and the bridge filter switch
  std::string sockets;     // the default engine and containerd sockets: absent, or inode and time
  bool operator==(const HostSnapshot&) const = default;
};

// Must be called from a thread in the root namespace.
base::Result<HostSnapshot> TakeHostSnapshot();

}  // namespace unicorv::base::testing::nodebed
