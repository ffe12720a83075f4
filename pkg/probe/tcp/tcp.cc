/*
 * Splits an address, looks the name up and tries the addresses found one after another until a
 * connection opens. One deadline, fixed at the start, covers the lookup and all the connects.
 * Errors travel as text, where an empty string means connected, and end up in the output of a
 * failure.
 */
#include "pkg/probe/tcp/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/log.h"
#include "base/lookup.h"

namespace unicorv::pkg::probe::tcp {
namespace {

class Prober : public TCPProber {
 public:
  Outcome Probe(const std::string& host, int port, std::chrono::nanoseconds timeout) override {
    return DoTCPProbe(JoinHostPort(host, port), timeout);
  }
};

// Connects within what is left of the time-out; the error text on failure.
std::string ConnectOnce(const addrinfo* ai, std::chrono::steady_clock::time_point deadline, bool bounded) {
  // Non-blocking, so that connect returns at once and the wait happens in poll, which can be
  // bounded.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return std::strerror(errno);
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return "connect: " + e;
  }
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
      int wait_ms = -1;
      if (bounded) {
        // Worked out anew on each round, so a signal that interrupts poll does not extend the
        // time-out. A deadline already past gives 0, a single look without waiting.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        wait_ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
      }
      int n = ::poll(&p, 1, wait_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        ::close(fd);
        return "i/o timeout";
      }
      break;
    }
    int err = 0;
    // A socket also becomes writable when its connect failed; SO_ERROR tells the two apart.
    socklen_t len = sizeof(err);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ::close(fd);
      return std::string("connect: ") + std::strerror(err);
    }
  }
  // The connection did open, so a failing close is only logged.
  if (::close(fd) != 0) {
    int e = errno;
    base::LogError("Unexpected error closing TCP probe socket: {} ({})", std::strerror(e), e);
  }
  return "";
}

}  // namespace

std::unique_ptr<TCPProber> New() { return std::make_unique<Prober>(); }

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Outcome DoTCPProbe(const std::string& address, std::chrono::nanoseconds timeout) {
  std::string host = address, port;
  // The last colon separates the port: "[::1]:80" gives "[::1]" and "80", and the brackets come
  // off below for the lookup.
  size_t colon = address.rfind(':');
  if (colon != std::string::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A time-out of zero or less means no limit.
  bool bounded = timeout > std::chrono::nanoseconds(0);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The name's lookup counts against the time-out, as the connect does.
  base::LookupResult found =
      base::Lookup(host, port, hints, bounded ? deadline : std::chrono::steady_clock::time_point::max());
  if (!found.ok()) return {kFailure, fmt::format("dial tcp {}: lookup {}: {}", address, host, found.error()), {}};
  std::string last;
  for (addrinfo* ai = found.list.get(); ai != nullptr; ai = ai->ai_next) {
    // When all addresses fail, the last one's error is reported.
    last = ConnectOnce(ai, deadline, bounded);
    if (last.empty()) break;
  }
  if (!last.empty()) return {kFailure, fmt::format("dial tcp {}: {}", address, last), {}};
  return {kSuccess, "", {}};
}

}  // namespace unicorv::pkg::probe::tcp
