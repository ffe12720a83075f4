/*
 * Reserves a local port by binding a real socket to it, and for TCP listening on it, so that no
 * other process can take the port while the socket is held. OpenLocalPort checks protocol and
 * address first, then hands the descriptor to a shared Closeable that frees the port on Close or
 * when its last owner goes. ListenPortOpener adds a log line to this, and RevertPorts closes the
 * newly opened ports of a replacement map.
 */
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

// Sole owner of the descriptor. Close may be called repeatedly: once fd_ is -1 it returns OK, and
// the destructor cannot close a number the kernel has since given to something else.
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

// Binds (and for TCP listens on) `fd`; 0, or the errno after closing it.
int Bind(int fd, int type, const sockaddr* addr, socklen_t len) {
  int one = 1;
  // For TCP this allows a bind while old connections linger in TIME_WAIT. On Linux, UDP sockets
  // that both set it could share the port, so it is left off there.
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, addr, len) == 0 && (type != SOCK_STREAM || ::listen(fd, 1) == 0)) return 0;
  // Saved first, as close may overwrite errno.
  int err = errno;
  ::close(fd);
  return err;
}

std::shared_ptr<Closeable> Held(int fd) { return std::make_shared<FdCloser>(fd); }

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
  // Both an empty and an unparsable address give no value; the next line tells them apart and
  // rejects the latter.
  auto ip = lp.ip.empty() ? std::nullopt : machinery::util::net::ParseIP(lp.ip);
  if (!lp.ip.empty() && !ip) return base::InvalidArgument(fmt::format("invalid IP {}", lp.ip));
  auto fail = [&](int err) { return base::ErrnoStatus(err, fmt::format("listen {} {}:{}", lp.protocol, lp.ip, lp.port)); };
  if (!ip) {
    // No address: the port on every address of both families, so that no
    // process takes it on an IPv6 address either. A host without IPv6
    // holds it on IPv4 alone.
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(static_cast<uint16_t>(lp.port));
    any.sin6_addr = in6addr_any;
    int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      // Turned off explicitly because the system default may make IPv6 sockets IPv6-only, which
      // would leave the IPv4 side unheld.
      int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      int err = Bind(fd, type, reinterpret_cast<const sockaddr*>(&any), sizeof any);
      if (err == 0) return Held(fd);
      // EADDRNOTAVAIL leads on to the IPv4 attempt. Others, such as EADDRINUSE, are final: falling
      // back could hide that the port is taken on IPv6.
      if (err != EADDRNOTAVAIL) return fail(err);
    } else if (errno != EAFNOSUPPORT) {
      return base::ErrnoStatus(errno, "socket");
    }
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (ip && ip->is_v6()) {
    family = AF_INET6;
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(lp.port));
    // These bytes are already in network order, unlike the IPv4 integer below, which needs htonl.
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
  if (int err = Bind(fd, type, reinterpret_cast<const sockaddr*>(&ss), len); err != 0) return fail(err);
  return Held(fd);
}

base::Result<std::shared_ptr<Closeable>> ListenPortOpener::OpenLocalPort(const LocalPort& lp) {
  // The qualifier picks the free function; without it this method would call itself. A failure
  // returns here, before the log line.
  UNICORV_ASSIGN_OR_RETURN(auto c, iptables::OpenLocalPort(lp));
  UNICORV_V(2)("Opened local port {}", lp.String());
  return c;
}

void RevertPorts(const PortsMap& replacement, const PortsMap& previous) {
  for (const auto& [lp, sock] : replacement) {
    // A port also in the previous map stays open. With previous {A} and replacement {A, B}, only B
    // is closed.
    if (previous.count(lp)) continue;
    UNICORV_V(2)("Closing local port {} after iptables-restore failure", lp.String());
    (void)sock->Close();
  }
}

}  // namespace unicorv::pkg::util::iptables
