// IP addresses, networks in CIDR form and host:port texts.
//
// Every parser here takes untrusted text: it returns an error for anything
// malformed and never reads past its input.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"

namespace unicorv::machinery::util::net {

using IP = boost::asio::ip::address;

// A literal IPv4 or IPv6 address (no zone, no brackets); nullopt otherwise.
std::optional<IP> ParseIP(std::string_view text);
// The IPv4 form of an address: itself, or the IPv4 address an IPv4-mapped
// IPv6 address carries; nullopt for other IPv6 addresses.
std::optional<boost::asio::ip::address_v4> To4(const IP& ip);
// The address in text form: dotted for IPv4 and IPv4-mapped IPv6 addresses
// ("::ffff:10.0.0.1" is "10.0.0.1"), the compressed lower-case form for
// other IPv6 addresses. Two texts of one address compare equal this way.
std::string IPString(const IP& ip);

// A network: the masked address and the prefix length; `ipv4` tells a 4-byte
// mask from a 16-byte one.
struct IPNet {
  IP ip;
  int prefix = 0;
  bool ipv4 = true;

  bool Contains(const IP& addr) const;
  // "10.0.0.0/8".
  std::string String() const;
};

// "10.1.2.3/8" gives the address 10.1.2.3 and the network 10.0.0.0/8.
struct CIDR {
  IP ip;
  IPNet net;
};
base::Result<CIDR> ParseCIDR(std::string_view text);

// False when either is missing; otherwise equal masks (length included) and
// each network holds the other's address.
bool IPNetEqual(const IPNet* a, const IPNet* b);

// "host:port", "[v6]:port" into host and port. Fails on a missing port,
// unbalanced brackets or too many colons.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// host ":" port, with brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace unicorv::machinery::util::net
