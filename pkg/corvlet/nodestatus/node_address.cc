/*
 * Picks a node's address by trying sources in a fixed order and stopping at the first that gives
 * one. The sources are plain functions, so the choice itself touches no network; the host's
 * versions use getaddrinfo and the default route's interface. A failed look-up is not reported but
 * leads on to the default route, whose error is the one returned.
 */
#include "pkg/corvlet/nodestatus/node_address.h"

#include <fmt/format.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "machinery/util/net/interface.h"

namespace unicorv::pkg::corvlet::nodestatus {

namespace net = ::unicorv::machinery::util::net;

AddressSources HostAddressSources() {
  AddressSources s;
  s.lookup = [](const std::string& name) -> base::Result<std::vector<net::IP>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0) return base::NotFound(fmt::format("lookup {}: {}", name, ::gai_strerror(rc)));
    std::vector<net::IP> out;
    for (addrinfo* a = res; a; a = a->ai_next) {
      // Long enough for the text of either family.
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = a->ai_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
      if (!::inet_ntop(a->ai_family, raw, text, sizeof text)) continue;
      if (auto ip = net::ParseIP(text)) out.push_back(*ip);
    }
    ::freeaddrinfo(res);
    return out;
  };
  s.default_route = [] { return net::ChooseHostInterface(); };
  return s;
}

base::Result<std::string> ChooseNodeAddress(const std::string& hostname, const std::string& node_name,
                                            const AddressSources& sources) {
  if (auto ip = net::ParseIP(hostname)) return net::IPString(*ip);
  if (sources.lookup) {
    if (auto found = sources.lookup(node_name); found.ok()) {
      for (const auto& ip : *found) {
        if (ip.is_loopback()) continue;
        if (auto v4 = net::To4(ip); v4 && !v4->is_loopback()) return v4->to_string();
      }
    }
  }
  // Stands as the error when no default route source is set.
  base::Status last = base::NotFound("no default route");
  if (sources.default_route) {
    auto ip = sources.default_route();
    if (ip.ok()) return net::IPString(*ip);
    last = ip.status();
  }
  // Keeps the source's status code and wraps its message with the node's name.
  return base::Status(last.code(), fmt::format("can't get ip address of node {}. error: {}", node_name, last.message()));
}

}  // namespace unicorv::pkg::corvlet::nodestatus
