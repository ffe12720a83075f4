// A loopback port for tests, taken from the kernel and held bound, but not
// listening, until the object goes. Connections to it are refused, and
// nothing else on the machine is given the port meanwhile (neither a bind to
// port 0 nor an outgoing connection), so a test may use it as an address
// nobody serves, or have a listener that sets SO_REUSEADDR (as
// base::http::Listen does) take it, leave and come back to it. A port only
// looked up and let go could be taken by another test at any time.
//
// A listener on every address (":port") clashes with a socket on any
// address using the port, 127.0.0.2 or ::1 alike: for one, hold the port
// on every address (HeldPort::Scope::kEveryAddress), else another test
// may be given it on such an address meanwhile.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace unicorv::base::testing {

class HeldPort {
 public:
  enum class Scope { kLoopback, kEveryAddress };

  explicit HeldPort(Scope scope = Scope::kLoopback) {
    // Both families on one socket where the host has IPv6.
    if (scope == Scope::kEveryAddress && HoldEveryAddress6()) return;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(scope == Scope::kEveryAddress ? INADDR_ANY : INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      // No loopback port at all: nothing here could run. Say why first, or
      // the test ends with no word of what it lacked.
      std::fprintf(stderr, "HeldPort: no loopback port to hold: %s\n", std::strerror(errno));
      std::abort();
    }
    port_ = ntohs(sa.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + addr(); }

 private:
  bool HoldEveryAddress6() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1, zero = 0;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    socklen_t len = sizeof(sa);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero)) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
    port_ = ntohs(sa.sin6_port);
    return true;
  }

  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace unicorv::base::testing
