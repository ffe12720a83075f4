#include "pkg/util/iptables/local_port.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/util/net/ip.h"

namespace unicorv::pkg::util::iptables {
namespace {

class FdCloser final : public Closeable {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() override { (void)Close(); }
  base::Status Close() override {
    if (fd_ < 0) return base::OkStatus();
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? base::OkStatus() : base::ErrnoStatus(errno, "close");
  }

 private:
  int fd_;
};

}  // namespace

std::string LocalPort::String() const {
  return fmt::format("{} ({}:{}/{})", base::strings::Quote(desc), ip, port, protocol);
}

base::Result<std::shared_ptr<Closeable>> OpenLocalPort(const LocalPort& lp) {
  int type = 0;
  if (lp.protocol == "tcp") {
    type = SOCK_STREAM;
  } else if (lp.protocol == "udp") {
    type = SOCK_DGRAM;
  } else {
    return base::InvalidArgument(fmt::format("unknown protocol {}", base::strings::Quote(lp.protocol)));
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  auto ip = lp.ip.empty() ? std::nullopt : machinery::util::net::ParseIP(lp.ip);
  if (!lp.ip.empty() && !ip) return base::InvalidArgument(fmt::format("invalid IP {}", lp.ip));
  if (ip && ip->is_v6()) {
    family = AF_INET6;
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(lp.port));
    auto b = ip->to_v6().to_bytes();
    std::memcpy(&a->sin6_addr, b.data(), 16);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(lp.port));
    a->sin_addr.s_addr = ip ? htonl(ip->to_v4().to_uint()) : htonl(INADDR_ANY);
    len = sizeof *a;
  }
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoStatus(errno, "socket");
  int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (type == SOCK_STREAM && ::listen(fd, 1) != 0)) {
    int err = errno;
    ::close(fd);
    return base::ErrnoStatus(err, fmt::format("listen {} {}:{}", lp.protocol, lp.ip, lp.port));
  }
  return std::shared_ptr<Closeable>(std::make_shared<FdCloser>(fd));
}

base::Result<std::shared_ptr<Closeable>> ListenPortOpener::OpenLocalPort(const LocalPort& lp) {
  UNICORV_ASSIGN_OR_RETURN(auto c, iptables::OpenLocalPort(lp));
  UNICORV_V(2)("Opened local port {}", lp.String());
  return c;
}

void RevertPorts(const PortsMap& replacement, const PortsMap& previous) {
  for (const auto& [lp, sock] : replacement) {
    if (previous.count(lp)) continue;
    UNICORV_V(2)("Closing local port {} after iptables-restore failure", lp.String());
    (void)sock->Close();
  }
}

}  // namespace unicorv::pkg::util::iptables
