// The address of this machine that lies on the default route, read from the
// kernel's routing table over route netlink.
//
// Thread safety: every call opens its own sockets and shares nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/status.h"

namespace unicorv::hoard::pkg::netutil {

inline constexpr uint16_t kRtmNewAddr = 20;
inline constexpr uint16_t kRtmGetAddr = 22;
inline constexpr uint16_t kRtmNewRoute = 24;
inline constexpr uint16_t kRtmGetRoute = 26;
inline constexpr uint8_t kRtTableMain = 254;
inline constexpr uint16_t kRtaOif = 4;
inline constexpr uint16_t kRtaPrefSrc = 7;
inline constexpr uint16_t kIfaAddress = 1;
inline constexpr uint8_t kAfInet = 2;

// One route netlink message: its type and the bytes after its header.
struct NetlinkMessage {
  uint16_t type = 0;
  std::vector<uint8_t> data;
};

struct RouteAttr {
  uint16_t type = 0;
  std::vector<uint8_t> value;
};

// Splits a dump reply into messages (headers in native byte order).
base::Result<std::vector<NetlinkMessage>> ParseNetlinkMessages(const std::vector<uint8_t>& buf);
// Reads the attribute list of `data` after a header of `header_len` bytes.
base::Result<std::vector<RouteAttr>> ParseRouteAttrs(const std::vector<uint8_t>& data,
                                                     size_t header_len);

// Where the route and address dumps come from; the kernel by default.
class RouteSource {
 public:
  virtual ~RouteSource() = default;
  // The routing table, family unspecified.
  virtual base::Result<std::vector<NetlinkMessage>> DumpRoutes() = 0;
  // The addresses of one family.
  virtual base::Result<std::vector<NetlinkMessage>> DumpAddrs(uint8_t family) = 0;
};

RouteSource* KernelRouteSource();

// The default route of each family in the main table (the last one wins).
base::Result<std::map<uint8_t, NetlinkMessage>> GetDefaultRoutes(RouteSource& src);

// An address and an error; both may be set (a route that names a source
// but no output interface).
struct HostAnswer {
  std::string host;
  base::Status status;
};

// What a route's attributes say of its source: the preferred source address
// (empty when none) and the output interface index, read in attribute order
// until both are known. `status` is the attribute parser's error, or "could
// not find default route" (beside any source found) when there is no
// interface index or it is 0.
struct PrefSrc {
  std::string host;
  uint32_t oif = 0;
  base::Status status;
};
PrefSrc ParsePrefSrc(const NetlinkMessage& route);

// The address to use for one default route: its preferred source, else the
// first address of its output interface; empty when the interface has none.
HostAnswer ChooseHost(RouteSource& src, uint8_t family, const NetlinkMessage& route);

// IPv4 first, then the other families in ascending order. The first family
// that gives an address or an error decides.
HostAnswer GetDefaultHost(RouteSource* src = nullptr);

}  // namespace unicorv::hoard::pkg::netutil
