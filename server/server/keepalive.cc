#include "server/server/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace unicorv::server::server {

base::Status KeepAliveAccepted(int fd, std::chrono::seconds period) {
  int on = 1;
  int secs = static_cast<int>(period.count());
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return base::ErrnoStatus(errno, "set TCP keep-alive");
  }
  return base::OkStatus();
}

}  // namespace unicorv::server::server
