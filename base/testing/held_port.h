// A loopback port for tests, taken from the kernel and held bound, but not
// listening, until the object goes. Connections to it are refused, and
// nothing else on the machine is given the port meanwhile (neither a bind to
// port 0 nor an outgoing connection), so a test may use it as an address
// nobody serves, or have a listener that sets SO_REUSEADDR (as
// base::http::Listen does) take it, leave and come back to it. A port only
// looked up and let go could be taken by another test at any time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace unicorv::base::testing {

class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      std::abort();  // no loopback port at all: nothing here could run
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
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace unicorv::base::testing
