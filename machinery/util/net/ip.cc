/*
 * Parses and prints IP addresses, CIDR networks and host:port texts, reporting bad input through
 * an empty optional or an error status. ParseCIDR takes its address part through ParseIP, so both
 * accept the same address forms. Membership tests bring both addresses to the byte width of the
 * network and compare them under its mask. An IPv4-mapped IPv6 address counts as IPv4 when tested
 * against an IPv4 network, but a network written that way stays IPv6.
 */
#include "machinery/util/net/ip.h"

#include <fmt/format.h>

#include <array>

namespace unicorv::machinery::util::net {
namespace {

bool IsV4Text(std::string_view s) {
  // asio also accepts forms the dotted-quad grammar does not; keep it strict.
  int parts = 0;
  size_t i = 0;
  // The bound includes s.size() so that a trailing dot opens one more part, which is then refused
  // as empty: the last pass over "1.2.3.4." has i == start.
  while (i <= s.size()) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      // Stops at a fourth digit or a value above 255, so value cannot overflow however long the
      // run of digits is.
      if (i - start >= 3 || value > 255) return false;
      ++i;
    }
    if (i == start) return false;
    if (i - start > 1 && s[start] == '0') return false;  // no leading zeros
    ++parts;
    if (i == s.size()) break;
    if (s[i] != '.') return false;
    ++i;
  }
  return parts == 4;
}

// The mask of `prefix` bits over `len` bytes.
std::array<uint8_t, 16> MaskBytes(int prefix, int len) {
  std::array<uint8_t, 16> m{};
  for (int i = 0; i < len; ++i) {
    // The prefix bits that fall in byte i: for /20 they are 8, 8, 4 and 0, giving ff ff f0 00.
    int bits = std::min(8, std::max(0, prefix - 8 * i));
    m[i] = bits == 0 ? 0 : static_cast<uint8_t>(0xff << (8 - bits));
  }
  return m;
}

// The address as 4 or 16 bytes in the family of the network.
std::optional<std::array<uint8_t, 16>> BytesIn(const IP& ip, bool ipv4) {
  std::array<uint8_t, 16> out{};
  if (ipv4) {
    auto v4 = To4(ip);
    if (!v4) return std::nullopt;
    auto b = v4->to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
  } else {
    // A plain IPv4 address is in no IPv6 network, not even ::ffff:0:0/96.
    if (!ip.is_v6()) return std::nullopt;
    out = ip.to_v6().to_bytes();
  }
  return out;
}

}  // namespace

std::optional<IP> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  if (s.find(':') == std::string::npos) {
    if (!IsV4Text(s)) return std::nullopt;
  } else if (s.find_first_of(std::string_view("%\0", 2)) != std::string::npos) {
    // Zones are not addresses; the address parser stops at a NUL and would
    // take the text before it for the whole.
    return std::nullopt;
  }
  // With an error_code the parser reports bad text through ec; the overload without one throws.
  boost::system::error_code ec;
  IP ip = boost::asio::ip::make_address(s, ec);
  if (ec) return std::nullopt;
  return ip;
}

std::optional<boost::asio::ip::address_v4> To4(const IP& ip) {
  if (ip.is_v4()) return ip.to_v4();
  auto v6 = ip.to_v6();
  // The check for a mapped address must come first, as this conversion throws for other IPv6
  // addresses.
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  return std::nullopt;
}

std::string IPString(const IP& ip) {
  if (auto v4 = To4(ip)) return v4->to_string();
  return ip.to_string();
}

bool IPNet::Contains(const IP& addr) const {
  auto net_bytes = BytesIn(ip, ipv4);
  auto a = BytesIn(addr, ipv4);
  if (!net_bytes || !a) return false;
  int len = ipv4 ? 4 : 16;
  auto m = MaskBytes(prefix, len);
  for (int i = 0; i < len; ++i) {
    if (((*a)[i] & m[i]) != ((*net_bytes)[i] & m[i])) return false;
  }
  return true;
}

std::string IPNet::String() const { return fmt::format("{}/{}", ip.to_string(), prefix); }

base::Result<CIDR> ParseCIDR(std::string_view text) {
  auto bad = [&] {
    return base::InvalidArgument(fmt::format("invalid CIDR address: {:.64}", text));
  };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  std::optional<IP> ip = ParseIP(text.substr(0, slash));
  if (!ip) return bad();
  std::string_view bits = text.substr(slash + 1);
  // At most three digits, so prefix stays under 1000 and cannot overflow before its range is
  // checked.
  if (bits.empty() || bits.size() > 3) return bad();
  int prefix = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return bad();
    prefix = prefix * 10 + (c - '0');
  }
  if (bits.size() > 1 && bits[0] == '0') return bad();
  bool ipv4 = ip->is_v4();
  if (prefix > (ipv4 ? 32 : 128)) return bad();
  auto b = *BytesIn(*ip, ipv4);
  int len = ipv4 ? 4 : 16;
  auto m = MaskBytes(prefix, len);
  for (int i = 0; i < len; ++i) b[i] &= m[i];
  IP masked;
  if (ipv4) {
    masked = boost::asio::ip::address_v4(std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]});
  } else {
    masked = boost::asio::ip::address_v6(b);
  }
  return CIDR{*ip, IPNet{masked, prefix, ipv4}};
}

bool IPNetEqual(const IPNet* a, const IPNet* b) {
  if (a == nullptr || b == nullptr) return false;
  return a->ipv4 == b->ipv4 && a->prefix == b->prefix && a->Contains(b->ip) && b->Contains(a->ip);
}

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    return base::InvalidArgument(fmt::format("address {:.256}: {}", hp, why));
  };
  // The port starts after the last colon. In "a:b:c" that leaves the host "a:b", which is refused
  // below; in "[::1]:80" this colon must stand right after the bracket.
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The size test above must come first, since this branch reads hp[end + 1].
    if (end + 1 != colon) {
      return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hp.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  std::string_view port = hp.substr(colon + 1);
  if (port.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (port.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::make_pair(std::string(host), std::string(port));
}

// The host must come without brackets: "[::1]" with port "443" would become "[[::1]]:443".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace unicorv::machinery::util::net
