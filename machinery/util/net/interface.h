// The address by which this host is reached: the IPv4 address of the
// interface that carries the default route in the kernel's routing table
// ("/proc/net/route"), or, when that file does not exist, the first suitable
// address found by scanning every interface.
//
// Thread safety: no shared state; every call reads the table afresh.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "machinery/util/net/ip.h"

namespace unicorv::machinery::util::net {

// One line of the routing table.
struct Route {
  std::string Interface;
  boost::asio::ip::address_v4 Destination;
  boost::asio::ip::address_v4 Gateway;
};

enum InterfaceFlag : uint32_t {
  kFlagUp = 1u << 0,
  kFlagLoopback = 1u << 1,
  kFlagPointToPoint = 1u << 2,
  kFlagBroadcast = 1u << 3,
  kFlagMulticast = 1u << 4,
};

struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::string HardwareAddr;  // "aa:bb:..." or empty
  uint32_t Flags = 0;
};

// The record as log lines print it: "{1 65536 lo  up|loopback}", that is
// index, MTU, name, hardware address and the flags joined by "|" in the
// order up, broadcast, loopback, pointtopoint, multicast ("0" for none).
std::string InterfaceText(const Interface& i);

// The host's interface table, behind a seam so tests can script it.
class NetworkInterfacer {
 public:
  virtual ~NetworkInterfacer() = default;
  virtual base::Result<Interface> InterfaceByName(const std::string& name) const = 0;
  // The interface's addresses in CIDR form ("10.1.2.3/24").
  virtual base::Result<std::vector<std::string>> Addrs(const Interface& iface) const = 0;
  // Every interface, in the system's order.
  virtual base::Result<std::vector<Interface>> Interfaces() const = 0;
};

// The real interface table.
const NetworkInterfacer& SystemInterfaces();

// Reads routing-table lines; header lines ("Iface...") are skipped and a last
// piece without a line feed is not a line. REQUIRES nothing of `in`: a null
// stream gives "input is nil".
base::Result<std::vector<Route>> GetRoutes(std::istream* in);

// One 8-digit little-endian hexadecimal address field of the routing table.
base::Result<boost::asio::ip::address_v4> ParseRouteIP(std::string_view hex);

// The address of the first default route's interface that has one.
base::Result<IP> ChooseHostInterfaceFromRoute(std::istream* routes, const NetworkInterfacer& nw);
// The first up, non-loopback, non-point-to-point interface's first IPv4
// address that is not link-local (or its last link-local one).
base::Result<IP> ChooseHostInterfaceByScan(const NetworkInterfacer& nw);
// A usable IPv4 address of the named interface; nullopt when it has none or
// is down.
base::Result<std::optional<IP>> GetIPFromInterface(const std::string& name, const NetworkInterfacer& nw);

// From "/proc/net/route", or the scan when that file does not exist.
base::Result<IP> ChooseHostInterface();

// `bind` unless it is absent, unspecified or loopback, in which case the
// result of `choose` (ChooseHostInterface by default).
base::Result<IP> ChooseBindAddress(const std::optional<IP>& bind);
base::Result<IP> ChooseBindAddress(const std::optional<IP>& bind,
                                   const std::function<base::Result<IP>()>& choose);

}  // namespace unicorv::machinery::util::net
