/*
 * Finds a local address by asking the kernel for its routes and, where needed, its interface
 * addresses. GetDefaultHost takes the default route of each family from a RouteSource, and
 * ChooseHost turns a route into an address through ParsePrefSrc or a second dump matched on the
 * interface index. Both dumps arrive as raw bytes that ParseNetlinkMessages cuts into messages and
 * ParseRouteAttrs into attributes, with each length checked before its bytes are copied. An answer
 * with no address and an OK status means that the next family is tried.
 */
#include "hoard/pkg/netutil/routes.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "hoard/pkg/cpuutil/endian.h"

namespace unicorv::hoard::pkg::netutil {
namespace {

using cpuutil::Native16;
using cpuutil::Native32;

// Wire sizes of the fixed headers in bytes. The length fields of messages and attributes count
// their own header, so these are also the smallest valid lengths.
constexpr size_t kNlmsgHdrLen = 16;
constexpr size_t kRtmsgLen = 12;
constexpr size_t kIfaddrmsgLen = 8;
constexpr size_t kRtattrLen = 4;

// Rounds up to a multiple of four: 17 gives 20, and 20 stays 20.
size_t Align4(size_t n) { return (n + 3) & ~size_t(3); }

// Copies bytes, since `p` need not be aligned for the type written.
void PutNative16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void PutNative32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The family is told by length alone, 4 or 16 bytes. Any other length gives "?", which callers see
// as a non-empty host.
std::string IPText(const std::vector<uint8_t>& v) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v.size() == 4) {
    inet_ntop(AF_INET, v.data(), buf, sizeof buf);
  } else if (v.size() == 16) {
    inet_ntop(AF_INET6, v.data(), buf, sizeof buf);
  } else {
    return "?";
  }
  return buf;
}

// One dump request over a fresh route netlink socket, read to its end.
base::Result<std::vector<NetlinkMessage>> Dump(uint16_t type, uint8_t family) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return base::ErrnoStatus(errno, "netlink socket");
  // Closes the socket on every return below, the error ones included.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    return base::ErrnoStatus(errno, "netlink bind");
  }
  uint8_t req[kNlmsgHdrLen + 4] = {};
  // The length counts the header and the single family byte, 17 in all; the 20 bytes sent include
  // three of padding.
  PutNative32(req, kNlmsgHdrLen + 1);
  PutNative16(req + 4, type);
  PutNative16(req + 6, NLM_F_REQUEST | NLM_F_DUMP);
  PutNative32(req + 8, 1);  // sequence
  req[kNlmsgHdrLen] = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::ErrnoStatus(errno, "netlink send");
  }
  std::vector<NetlinkMessage> out;
  std::vector<uint8_t> buf(1 << 16);
  // A dump may span several receives, so messages pile up until NLMSG_DONE; an error drops what
  // was gathered.
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoStatus(errno, "netlink receive");
    }
    std::vector<uint8_t> chunk(buf.begin(), buf.begin() + n);
    UNICORV_ASSIGN_OR_RETURN(auto msgs, ParseNetlinkMessages(chunk));
    for (auto& m : msgs) {
      if (m.type == NLMSG_DONE) return out;
      if (m.type == NLMSG_ERROR) {
        // The payload starts with a negated errno, so -13 comes back as 13; one too short to hold
        // it counts as EIO.
        int err = m.data.size() >= 4 ? -static_cast<int32_t>(Native32(m.data.data())) : EIO;
        return base::ErrnoStatus(err, "netlink dump");
      }
      out.push_back(std::move(m));
    }
  }
}

class KernelSource final : public RouteSource {
 public:
  base::Result<std::vector<NetlinkMessage>> DumpRoutes() override {
    return Dump(kRtmGetRoute, 0);
  }
  base::Result<std::vector<NetlinkMessage>> DumpAddrs(uint8_t family) override {
    return Dump(kRtmGetAddr, family);
  }
};

// Returns the first address message whose index, at byte 4 of the address header, matches; further
// addresses of the interface are not looked at.
base::Result<NetlinkMessage> GetIfaceAddr(RouteSource& src, uint32_t index, uint8_t family) {
  UNICORV_ASSIGN_OR_RETURN(auto msgs, src.DumpAddrs(family));
  for (auto& m : msgs) {
    if (m.type != kRtmNewAddr || m.data.size() < kIfaddrmsgLen) continue;
    if (Native32(m.data.data() + 4) == index) return m;
  }
  return base::NotFound(fmt::format("could not find address for interface index {}", index));
}

}  // namespace

base::Result<std::vector<NetlinkMessage>> ParseNetlinkMessages(const std::vector<uint8_t>& buf) {
  std::vector<NetlinkMessage> out;
  size_t pos = 0;
  // Fewer than 16 trailing bytes end the loop without an error.
  while (pos + kNlmsgHdrLen <= buf.size()) {
    uint32_t len = Native32(buf.data() + pos);
    // The minimum keeps `pos` moving, as a length of 0 would loop forever. The subtraction cannot
    // wrap, because the loop condition keeps `pos` within the buffer.
    if (len < kNlmsgHdrLen || len > buf.size() - pos) {
      return base::InvalidArgument("netlink message with invalid length");
    }
    NetlinkMessage m;
    m.type = Native16(buf.data() + pos + 4);
    m.data.assign(buf.begin() + pos + kNlmsgHdrLen, buf.begin() + pos + len);
    out.push_back(std::move(m));
    // The data leaves out the padding but the next message starts after it: a length of 17 moves
    // `pos` by 20.
    pos += Align4(len);
  }
  return out;
}

base::Result<std::vector<RouteAttr>> ParseRouteAttrs(const std::vector<uint8_t>& data,
                                                     size_t header_len) {
  std::vector<RouteAttr> out;
  size_t pos = Align4(header_len);
  while (pos + kRtattrLen <= data.size()) {
    uint16_t len = Native16(data.data() + pos);
    if (len < kRtattrLen || len > data.size() - pos) {
      return base::InvalidArgument("route attribute with invalid length");
    }
    RouteAttr a;
    a.type = Native16(data.data() + pos + 2);
    a.value.assign(data.begin() + pos + kRtattrLen, data.begin() + pos + len);
    out.push_back(std::move(a));
    // If the last attribute lacks its padding, `pos` lands past the end and the loop stops
    // normally.
    pos += Align4(len);
  }
  return out;
}

RouteSource* KernelRouteSource() {
  static RouteSource* s = new KernelSource();
  return s;
}

base::Result<std::map<uint8_t, NetlinkMessage>> GetDefaultRoutes(RouteSource& src) {
  UNICORV_ASSIGN_OR_RETURN(auto msgs, src.DumpRoutes());
  std::map<uint8_t, NetlinkMessage> routes;
  for (auto& m : msgs) {
    if (m.type != kRtmNewRoute || m.data.size() < kRtmsgLen) continue;
    uint8_t family = m.data[0], dst_len = m.data[1], table = m.data[4];
    // A destination prefix of length 0 matches every address, which makes the route a default one.
    // Assigning replaces an earlier route of the same family.
    if (dst_len == 0 && table == kRtTableMain) routes[family] = std::move(m);
  }
  if (routes.empty()) return base::NotFound("could not find default route");
  return routes;
}

PrefSrc ParsePrefSrc(const NetlinkMessage& route) {
  PrefSrc out;
  auto attrs = ParseRouteAttrs(route.data, kRtmsgLen);
  if (!attrs.ok()) {
    out.status = attrs.status();
    return out;
  }
  bool have_src = false, have_oif = false;
  for (const auto& a : *attrs) {
    if (a.type == kRtaPrefSrc) {
      out.host = IPText(a.value);
      have_src = true;
    } else if (a.type == kRtaOif && a.value.size() >= 4) {
      out.oif = Native32(a.value.data());
      have_oif = true;
    }
    // Until both are known a repeated attribute replaces the earlier value; after that the rest is
    // ignored.
    if (have_src && have_oif) break;
  }
  if (out.oif == 0) out.status = base::NotFound("could not find default route");
  return out;
}

HostAnswer ChooseHost(RouteSource& src, uint8_t family, const NetlinkMessage& route) {
  PrefSrc pref = ParsePrefSrc(route);
  // A source without an interface returns here with both host and error set.
  if (!pref.host.empty() || !pref.status.ok()) return {pref.host, pref.status};
  const uint32_t oif = pref.oif;

  auto addr = GetIfaceAddr(src, oif, family);
  if (!addr.ok()) return {"", addr.status()};
  auto addr_attrs = ParseRouteAttrs(addr->data, kIfaddrmsgLen);
  if (!addr_attrs.ok()) return {"", addr_attrs.status()};
  for (const auto& a : *addr_attrs) {
    if (a.type == kIfaAddress) return {IPText(a.value), base::OkStatus()};
  }
  // Neither address nor error, which GetDefaultHost takes as leave to try the next family.
  return {};
}

HostAnswer GetDefaultHost(RouteSource* src) {
  RouteSource& s = src ? *src : *KernelRouteSource();
  auto routes = GetDefaultRoutes(s);
  if (!routes.ok()) return {"", routes.status()};
  if (auto it = routes->find(kAfInet); it != routes->end()) {
    auto answer = ChooseHost(s, kAfInet, it->second);
    if (!answer.host.empty() || !answer.status.ok()) return answer;
    // Erased so that the loop below does not ask IPv4 a second time.
    routes->erase(it);
  }
  for (const auto& [family, route] : *routes) {
    auto answer = ChooseHost(s, family, route);
    if (!answer.host.empty() || !answer.status.ok()) return answer;
  }
  return {"", base::NotFound("could not find default host")};
}

}  // namespace unicorv::hoard::pkg::netutil
