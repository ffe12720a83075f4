// Socket addresses of the proxy sockets and relays, and their texts.
#pragma once

#include <sys/socket.h>

#include <string>

#include "base/status.h"

namespace unicorv::pkg::proxy::userspace::internal {

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// `ip` empty: all IPv4 addresses.
base::Result<Addr> MakeAddr(const std::string& ip, int port);
// "ip:port", "[v6]:port".
std::string AddrText(const sockaddr_storage& ss);
// The socket's own address and its peer's; empty when unknown.
std::string LocalText(int fd);
std::string PeerText(int fd);

}  // namespace unicorv::pkg::proxy::userspace::internal
