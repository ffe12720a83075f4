// Test helper: a server side that reads one request's head and then closes,
// either plainly or with a reset.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace unicorv::base::http::testing {

// Reads from `fd` until the end of a request head, or the peer's end.
inline std::string ReadHead(int fd) {
  char buf[4096];
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, n);
  }
  return got;
}

// Reads a request head from `fd`, then closes it; with `reset`, a zero
// linger time makes the close send RST.
inline void ReadHeadThenClose(int fd, bool reset) {
  ReadHead(fd);
  if (reset) {
    linger l{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  }
  ::close(fd);
}

}  // namespace unicorv::base::http::testing
