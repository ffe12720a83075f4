/*
 * Converts between IP text with a port and the kernel's socket addresses: MakeAddr fills the
 * storage and length that bind and connect take, while LocalText and PeerText query a descriptor
 * and format the result through AddrText.
 */
#include "pkg/proxy/userspace/socket_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/strings/quote.h"
#include "machinery/util/net/ip.h"

namespace unicorv::pkg::proxy::userspace::internal {

namespace net = ::unicorv::machinery::util::net;

base::Result<Addr> MakeAddr(const std::string& ip, int port) {
  Addr a;
  auto parsed = ip.empty() ? std::nullopt : net::ParseIP(ip);
  if (!ip.empty() && !parsed) return base::InvalidArgument(fmt::format("invalid IP {}", base::strings::Quote(ip)));
  if (parsed && parsed->is_v6()) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    auto b = parsed->to_v6().to_bytes();
    // These bytes are already in network order, so they are copied without a swap.
    std::memcpy(&s6->sin6_addr, b.data(), 16);
    a.len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&a.ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    s4->sin_addr.s_addr = parsed ? htonl(parsed->to_v4().to_uint()) : htonl(INADDR_ANY);
    a.len = sizeof *s4;
  }
  return a;
}

std::string AddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &s6->sin6_addr, host, sizeof host);
    port = ntohs(s6->sin6_port);
  } else {
    auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &s4->sin_addr, host, sizeof host);
    port = ntohs(s4->sin_port);
  }
  return net::JoinHostPort(host, std::to_string(port));
}

std::string LocalText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // A descriptor of -1, as a closed proxy socket passes, fails here and gives empty text.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return AddrText(ss);
}

std::string PeerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Fails with ENOTCONN while a TCP connect is still under way.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return AddrText(ss);
}

}  // namespace unicorv::pkg::proxy::userspace::internal
