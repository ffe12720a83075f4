/*
 * Picks the IPv4 address that a server should announce or bind to when none was configured.
 * ChooseBindAddress keeps a concrete address and otherwise calls a chooser, by default
 * ChooseHostInterface. That one reads the kernel's routing table, takes the interface of a default
 * route and asks it for a usable address; when the table file does not exist it scans the
 * interfaces instead. Both paths reach the system through NetworkInterfacer, so another
 * implementation can stand in for getifaddrs. Results separate "nothing suitable here" (nullopt,
 * the search goes on) from errors, which end it.
 */
#include "machinery/util/net/interface.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <utility>

#include "base/log.h"
#include "machinery/util/net/text.h"

namespace unicorv::machinery::util::net {
namespace {

using boost::asio::ip::address_v4;

// Splits at runs of blanks, tabs and carriage returns, so no empty field appears. The results are
// views into the line and are valid only while its text lives.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Gives -1 for a character that is no hex digit, which callers must test before shifting the
// value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Covers 224.0.0.x (multicast) and 169.254.x.x (unicast). Neither is routed beyond the local link.
bool IsLinkLocal(const address_v4& a) {
  auto b = a.to_bytes();
  bool multicast = b[0] == 224 && b[1] == 0 && b[2] == 0;
  bool unicast = b[0] == 169 && b[1] == 254;
  return multicast || unicast;
}

int PrefixOf(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* p;
  int len;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    len = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    len = 16;
  } else {
    return 0;
  }
  int bits = 0;
  for (int i = 0; i < len; ++i) bits += __builtin_popcount(p[i]);
  return bits;
}

std::optional<IP> AddressOf(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    // The socket structure holds network byte order and address_v4 takes a host-order integer,
    // hence ntohl. The IPv6 branch copies bytes, which need no swap.
    return IP(address_v4(ntohl(in->sin_addr.s_addr)));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(in6->sin6_addr.s6_addr, in6->sin6_addr.s6_addr + 16, b.begin());
    return IP(boost::asio::ip::address_v6(b));
  }
  // Link-layer entries end here, which is how Addrs leaves them out.
  return std::nullopt;
}

// "aa:bb:cc:dd:ee:ff" of a link-layer address; empty when it is all zeros
// (the loopback's), which names no hardware. The record holds at most 8
// bytes, so longer addresses come cut to their first 8.
std::string HardwareAddrOf(const sockaddr* sa) {
  if (sa == nullptr || sa->sa_family != AF_PACKET) return "";
  const auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
  size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
  bool any = false;
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    any = any || ll->sll_addr[i] != 0;
    out += fmt::format("{}{:02x}", i ? ":" : "", ll->sll_addr[i]);
  }
  return any ? out : "";
}

class SystemInterfacer final : public NetworkInterfacer {
 public:
  // Lists all interfaces on each call, so the answer reflects the current state and a failed
  // listing is returned as such, not as NotFound.
  base::Result<Interface> InterfaceByName(const std::string& name) const override {
    UNICORV_ASSIGN_OR_RETURN(auto all, Interfaces());
    for (Interface& i : all) {
      if (i.Name == name) return i;
    }
    return base::NotFound(fmt::format("route ip+net: no such network interface {}", Quote(name)));
  }

  base::Result<std::vector<std::string>> Addrs(const Interface& iface) const override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return base::ErrnoStatus(errno, "getifaddrs");
    // Frees the list on every way out; names and addresses inside it must be copied before that.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
    std::vector<std::string> out;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr || iface.Name != a->ifa_name) continue;
      std::optional<IP> ip = AddressOf(a->ifa_addr);
      if (!ip) continue;
      out.push_back(fmt::format("{}/{}", ip->to_string(), PrefixOf(a->ifa_netmask)));
    }
    return out;
  }

  // getifaddrs yields one entry per address, so an interface with a link-layer, an IPv4 and an
  // IPv6 entry appears three times. The loop folds these into one Interface, keeping flags, index
  // and MTU from the first.
  base::Result<std::vector<Interface>> Interfaces() const override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return base::ErrnoStatus(errno, "getifaddrs");
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
    std::vector<Interface> out;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr) continue;
      // Points into the vector, so it may only be used before the push_back below, which can move
      // the elements.
      Interface* seen = nullptr;
      for (Interface& i : out) {
        if (i.Name == a->ifa_name) seen = &i;
      }
      if (seen != nullptr) {
        // The link-layer entry may come after an address entry.
        if (seen->HardwareAddr.empty()) seen->HardwareAddr = HardwareAddrOf(a->ifa_addr);
        continue;
      }
      Interface i;
      i.Name = a->ifa_name;
      // if_nametoindex gives 0 when the interface has vanished since the listing; such an entry
      // sorts first.
      i.Index = static_cast<int>(::if_nametoindex(a->ifa_name));
      if (a->ifa_flags & IFF_UP) i.Flags |= kFlagUp;
      if (a->ifa_flags & IFF_BROADCAST) i.Flags |= kFlagBroadcast;
      if (a->ifa_flags & IFF_LOOPBACK) i.Flags |= kFlagLoopback;
      if (a->ifa_flags & IFF_POINTOPOINT) i.Flags |= kFlagPointToPoint;
      if (a->ifa_flags & IFF_MULTICAST) i.Flags |= kFlagMulticast;
      i.MTU = MtuOf(i.Name);
      i.HardwareAddr = HardwareAddrOf(a->ifa_addr);
      out.push_back(std::move(i));
    }
    // Orders by index so that ChooseHostInterfaceByScan tries low indexes first, whatever order
    // the system listed them in.
    std::stable_sort(out.begin(), out.end(), [](const Interface& a, const Interface& b) { return a.Index < b.Index; });
    return out;
  }

 private:
  // The socket serves only as a handle for the ioctl, and nothing is sent. Any failure gives 0 and
  // does not fail the listing.
  static int MtuOf(const std::string& name) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    ifreq req{};
    // Copies at most IFNAMSIZ - 1 bytes; the zeroed structure supplies the terminating NUL that
    // copy() does not write.
    name.copy(req.ifr_name, IFNAMSIZ - 1);
    int mtu = ::ioctl(fd, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : 0;
    ::close(fd);
    return mtu;
  }
};

// A null interface counts as down.
bool IsInterfaceUp(const Interface* iface) { return iface != nullptr && (iface->Flags & kFlagUp) != 0; }

// The first usable address of a list; errors only on unparsable text.
base::Result<std::optional<IP>> GetFinalIP(const std::vector<std::string>& addrs) {
  for (const std::string& addr : addrs) {
    UNICORV_V(4)("Checking addr  {}.", addr);
    // Text that does not parse ends the search with an error, even if a usable address follows it.
    UNICORV_ASSIGN_OR_RETURN(CIDR c, ParseCIDR(addr));
    auto v4 = To4(c.ip);
    if (!v4) {
      UNICORV_V(4)("{} is not a valid IPv4 address", c.ip.to_string());
      continue;
    }
    if (v4->is_loopback() || IsLinkLocal(*v4)) {
      UNICORV_V(4)("Loopback/link-local found {}", c.ip.to_string());
      continue;
    }
    UNICORV_V(4)("IP found {}", c.ip.to_string());
    return std::optional<IP>(IP(*v4));
  }
  // An empty optional inside an ok Result: the list was readable but held nothing usable.
  return std::optional<IP>();
}

std::string JoinAddrs(const std::vector<std::string>& addrs) {
  std::string out = "[";
  for (size_t i = 0; i < addrs.size(); ++i) out += (i ? " " : "") + addrs[i];
  return out + "]";
}

}  // namespace

// Prints index, MTU, name, hardware address and flags in braces. Flags are joined in table order,
// so up and loopback give "up|loopback"; no known flag gives "0".
std::string InterfaceText(const Interface& i) {
  static constexpr std::pair<uint32_t, const char*> kNames[] = {{kFlagUp, "up"},
                                                               {kFlagBroadcast, "broadcast"},
                                                               {kFlagLoopback, "loopback"},
                                                               {kFlagPointToPoint, "pointtopoint"},
                                                               {kFlagMulticast, "multicast"}};
  std::string flags;
  for (const auto& [bit, name] : kNames) {
    if (i.Flags & bit) flags += (flags.empty() ? "" : "|") + std::string(name);
  }
  if (flags.empty()) flags = "0";
  return fmt::format("{{{} {} {} {} {}}}", i.Index, i.MTU, i.Name, i.HardwareAddr, flags);
}

const NetworkInterfacer& SystemInterfaces() {
  // Allocated once and never deleted, so the reference stays valid even for code that runs during
  // program exit.
  static const SystemInterfacer* s = new SystemInterfacer();
  return *s;
}

// Takes the eight hex digits of a routing table column: "0102A8C0" becomes the bytes 01 02 A8 C0
// and, reversed, 192.168.2.1. The length is checked for evenness first, since the loop reads
// digits in pairs.
base::Result<address_v4> ParseRouteIP(std::string_view hex) {
  if (hex.empty()) return base::InvalidArgument("input is nil");
  if (hex.size() % 2 != 0) return base::InvalidArgument("odd length hex string");
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? hex[i] : hex[i + 1];
      return base::InvalidArgument(
          fmt::format("invalid byte in hex string: {:#04x}", static_cast<unsigned char>(bad)));
    }
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (bytes.size() != 4) return base::InvalidArgument("only IPv4 is supported");
  // The kernel writes the 32-bit value in host (little-endian) order.
  return address_v4(address_v4::bytes_type{bytes[3], bytes[2], bytes[1], bytes[0]});
}

// Reads the whole stream first, then cuts it into lines. The heading is skipped, and one malformed
// line, even a blank one, fails the whole call. Fields 0, 1 and 2 are interface, destination and
// gateway.
base::Result<std::vector<Route>> GetRoutes(std::istream* in) {
  if (in == nullptr) return base::InvalidArgument("input is nil");
  std::string all((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
  if (in->bad()) return base::Unavailable("reading routing table failed");
  std::vector<Route> routes;
  std::string_view rest = all;
  for (;;) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;  // an unterminated tail is not a line
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (line.starts_with("Iface")) continue;
    std::vector<std::string_view> f = Fields(line);
    if (f.size() < 3) {
      return base::InvalidArgument(fmt::format("routing table line has {} fields, want at least 3", f.size()));
    }
    UNICORV_ASSIGN_OR_RETURN(address_v4 dest, ParseRouteIP(f[1]));
    UNICORV_ASSIGN_OR_RETURN(address_v4 gw, ParseRouteIP(f[2]));
    // Copies the name into a string because the fields are views into the local text, which ends
    // with this call.
    routes.push_back(Route{std::string(f[0]), dest, gw});
  }
  return routes;
}

// An interface that is down, or has no usable IPv4 address, gives nullopt so that the caller can
// try another. An unknown name or unreadable address list is an error.
base::Result<std::optional<IP>> GetIPFromInterface(const std::string& name, const NetworkInterfacer& nw) {
  UNICORV_ASSIGN_OR_RETURN(Interface iface, nw.InterfaceByName(name));
  if (!IsInterfaceUp(&iface)) return std::optional<IP>();
  UNICORV_V(4)("Interface {} is up", InterfaceText(iface));
  UNICORV_ASSIGN_OR_RETURN(std::vector<std::string> addrs, nw.Addrs(iface));
  UNICORV_V(4)("Interface {} has {} addresses :{}.", Quote(name), addrs.size(), JoinAddrs(addrs));
  UNICORV_ASSIGN_OR_RETURN(std::optional<IP> ip, GetFinalIP(addrs));
  if (ip) {
    UNICORV_V(4)("valid IPv4 address for interface {} found as {}.", Quote(name), ip->to_string());
  }
  return ip;
}

base::Result<IP> ChooseHostInterfaceFromRoute(std::istream* routes, const NetworkInterfacer& nw) {
  UNICORV_ASSIGN_OR_RETURN(std::vector<Route> list, GetRoutes(routes));
  for (const Route& r : list) {
    if (r.Destination != address_v4::any()) continue;
    UNICORV_V(4)("Default route transits interface {}", Quote(r.Interface));
    UNICORV_ASSIGN_OR_RETURN(std::optional<IP> ip, GetIPFromInterface(r.Interface, nw));
    if (ip) {
      UNICORV_V(4)("Choosing IP {} ", ip->to_string());
      return *ip;
    }
  }
  UNICORV_V(4)("No valid IP found");
  return base::NotFound("Unable to select an IP.");
}

// Takes the first interface that is up, neither loopback nor point-to-point, and has an IPv4
// address. More lenient than GetFinalIP: unparsable addresses are skipped, and a link-local one is
// accepted when the interface has nothing better.
base::Result<IP> ChooseHostInterfaceByScan(const NetworkInterfacer& nw) {
  UNICORV_ASSIGN_OR_RETURN(std::vector<Interface> ifaces, nw.Interfaces());
  for (const Interface& i : ifaces) {
    if (!(i.Flags & kFlagUp) || (i.Flags & (kFlagLoopback | kFlagPointToPoint))) continue;
    UNICORV_ASSIGN_OR_RETURN(std::vector<std::string> addrs, nw.Addrs(i));
    std::optional<address_v4> candidate;
    for (const std::string& a : addrs) {
      auto c = ParseCIDR(a);
      if (!c.ok()) continue;
      auto v4 = To4(c->ip);
      if (!v4) continue;
      candidate = *v4;
      if (!IsLinkLocal(*v4)) break;
    }
    if (candidate) {
      UNICORV_V(4)("Choosing interface {} (IP {}) as default", i.Name, candidate->to_string());
      return IP(*candidate);
    }
  }
  return base::NotFound("no acceptable interface from host");
}

base::Result<IP> ChooseHostInterface() {
  int fd = ::open("/proc/net/route", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file leads to the scan; other failures, such as denied permission, are
    // reported.
    if (errno == ENOENT) return ChooseHostInterfaceByScan(SystemInterfaces());
    return base::ErrnoStatus(errno, "open /proc/net/route");
  }
  std::string text;
  char buf[4096];
  // One read may return just part of the table, so reading goes on until it returns 0. An
  // interrupted read is repeated.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close() may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::ErrnoStatus(err, "read /proc/net/route");
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::istringstream in(text);
  return ChooseHostInterfaceFromRoute(&in, SystemInterfaces());
}

base::Result<IP> ChooseBindAddress(const std::optional<IP>& bind) {
  // The lambda picks the overload below, which lets a caller supply its own chooser.
  return ChooseBindAddress(bind, [] { return ChooseHostInterface(); });
}

base::Result<IP> ChooseBindAddress(const std::optional<IP>& bind,
                                   const std::function<base::Result<IP>()>& choose) {
  if (!bind || bind->is_unspecified() || bind->is_loopback()) return choose();
  // Tests the IPv4 form as well, since the checks above look at the address only in the family it
  // was given in.
  auto v4 = To4(*bind);
  if (v4 && (v4->is_unspecified() || v4->is_loopback())) return choose();
  return *bind;
}

}  // namespace unicorv::machinery::util::net
