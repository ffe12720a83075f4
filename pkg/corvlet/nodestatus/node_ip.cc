#include "pkg/corvlet/nodestatus/node_ip.h"

#include <fmt/format.h>

#include "base/strings/quote.h"

namespace unicorv::pkg::corvlet::nodestatus {

namespace net = ::unicorv::machinery::util::net;

base::Status ValidateNodeIP(std::string_view node_ip, const net::NetworkInterfacer& nw) {
  if (node_ip.empty()) return base::OkStatus();
  std::optional<net::IP> ip = net::ParseIP(node_ip);
  // Comes before the IPv4 check so that "::1" is reported as loopback rather than as not IPv4.
  if (ip && ip->is_loopback()) return base::InvalidArgument("nodeIP can't be loopback address");
  std::optional<boost::asio::ip::address_v4> v4 = ip ? net::To4(*ip) : std::nullopt;
  if (!v4) return base::InvalidArgument("nodeIP must be IPv4 address");
  if (v4->is_loopback()) return base::InvalidArgument("nodeIP can't be loopback address");
  UNICORV_ASSIGN_OR_RETURN(auto ifaces, nw.Interfaces());
  for (const auto& iface : ifaces) {
    UNICORV_ASSIGN_OR_RETURN(auto addrs, nw.Addrs(iface));
    for (const auto& a : addrs) {
      std::optional<net::IP> held;
      if (auto c = net::ParseCIDR(a); c.ok()) {
        held = c->ip;
      } else {
        held = net::ParseIP(a);
      }
      if (!held) continue;
      std::optional<boost::asio::ip::address_v4> h4 = net::To4(*held);
      if (h4 && *h4 == *v4) return base::OkStatus();
    }
  }
  return base::NotFound(
      fmt::format("Node IP: {} not found in the host's network interfaces", base::strings::Quote(v4->to_string())));
}

}  // namespace unicorv::pkg::corvlet::nodestatus
