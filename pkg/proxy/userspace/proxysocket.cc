#include "pkg/proxy/userspace/proxysocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "machinery/util/net/ip.h"

namespace unicorv::pkg::proxy::userspace {
namespace {

namespace net = ::unicorv::machinery::util::net;
using base::strings::Quote;

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

base::Result<Addr> MakeAddr(const std::string& ip, int port) {
  Addr a;
  auto parsed = ip.empty() ? std::nullopt : net::ParseIP(ip);
  if (!ip.empty() && !parsed) return base::InvalidArgument(fmt::format("invalid IP {}", Quote(ip)));
  if (parsed && parsed->is_v6()) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    auto b = parsed->to_v6().to_bytes();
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
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return AddrText(ss);
}

std::string PeerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return AddrText(ss);
}

// What a read of a socket closed under it fails with.
constexpr char kClosedConnection[] = "use of closed network connection";

// A receive failure that passes by itself: the read is tried again.
bool TemporaryReadError(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

base::Status Errno(int err, std::string_view what) { return base::ErrnoStatus(err, what); }

// A dial of `endpoint` ("ip:port") that gives up after `timeout`.
base::Result<int> Dial(const std::string& protocol, const std::string& endpoint, std::chrono::milliseconds timeout) {
  UNICORV_ASSIGN_OR_RETURN(auto hp, net::SplitHostPort(endpoint));
  UNICORV_ASSIGN_OR_RETURN(Addr a, MakeAddr(hp.first, std::atoi(hp.second.c_str())));
  const int type = protocol == "udp" ? SOCK_DGRAM : SOCK_STREAM;
  int fd = ::socket(a.ss.ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errno(errno, "dial " + protocol + " " + endpoint + ": socket");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len) != 0) {
    if (errno != EINPROGRESS) {
      int err = errno;
      ::close(fd);
      return Errno(err, "dial " + protocol + " " + endpoint);
    }
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (r <= 0) {
      ::close(fd);
      return base::DeadlineExceeded(fmt::format("dial {} {}: i/o timeout", protocol, endpoint));
    }
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) {
      ::close(fd);
      return Errno(soerr, "dial " + protocol + " " + endpoint);
    }
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Copies until the source ends, then ends both connections. The peers are
// named by the caller, read before either copier starts: once one side has
// ended, its peer can no longer be asked for. `ended`, shared by both
// directions, is set before either ends the connections: what fails after
// (a reset of the bytes still coming in, a write to a shut socket) is the
// relay's own end, not an error.
void CopyBytes(const char* direction, int dst, const std::string& to, int src, const std::string& from,
               std::atomic<bool>& ended) {
  UNICORV_V(4)("Copying {}: {} -> {}", direction, from, to);
  char buf[32 * 1024];
  uint64_t n = 0;
  while (true) {
    ssize_t r = ::read(src, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r < 0 && errno != EBADF && errno != EINVAL && !ended.load()) {
        base::LogError("I/O error: {}", std::strerror(errno));
      }
      break;
    }
    ssize_t off = 0;
    while (off < r) {
      // The process keeps SIGPIPE's default: a peer shut down by the other
      // direction must fail this write, not end the process.
      ssize_t w = ::send(dst, buf + off, static_cast<size_t>(r - off), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // EPIPE: the other direction has ended the relay already.
        if (w < 0 && errno != EPIPE && errno != EBADF && errno != EINVAL && !ended.load()) {
          base::LogError("I/O error: {}", std::strerror(errno));
        }
        off = -1;
        break;
      }
      off += w;
    }
    if (off < 0) break;
    n += static_cast<uint64_t>(r);
  }
  UNICORV_V(4)("Copied {} bytes {}: {} -> {}", n, direction, from, to);
  // No half-close: the end of either direction ends the relay.
  ended.store(true);
  ::shutdown(dst, SHUT_RDWR);
  ::shutdown(src, SHUT_RDWR);
}

// What both socket kinds share: the descriptor, which Close only shuts down
// (waking the loop) and the destructor closes, once nothing can use its number.
class FdProxySocket : public ProxySocket {
 public:
  FdProxySocket(int fd, int port) : fd_(fd), port_(port) {}
  ~FdProxySocket() override {
    if (int fd = fd_.exchange(-1); fd >= 0) ::close(fd);
    if (int fd = closing_fd_.exchange(-1); fd >= 0) ::close(fd);
  }
  std::string Addr() const override { return LocalText(fd_); }
  int ListenPort() const override { return port_; }
  base::Status Close() override {
    int fd = fd_.exchange(-1);
    if (fd < 0) return base::OkStatus();
    ::shutdown(fd, SHUT_RDWR);
    closing_fd_ = fd;
    return base::OkStatus();
  }

 protected:
  std::atomic<int> fd_;
  std::atomic<int> closing_fd_{-1};
  const int port_;
};

class TCPProxySocket final : public FdProxySocket {
 public:
  using FdProxySocket::FdProxySocket;

  void ProxyLoop(const ServicePortName& svc, std::shared_ptr<ServiceInfo> info, LoadBalancer* lb) override {
    const int fd = fd_.load();
    while (info->IsAlive()) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (c < 0) {
        int err = errno;
        if (!info->IsAlive() || fd_.load() < 0) break;
        if (err == EMFILE || err == ENFILE) {
          // Out of descriptors: wait for some to be freed rather than end.
          base::LogError("Accept failed: {}; retrying in 1s", std::strerror(err));
          // The port's stop ends the wait.
          (void)base::SleepFor(info->stopped.get_token(), std::chrono::seconds(1));
          continue;
        }
        if (err != EINTR) base::LogError("Accept failed: {}", std::strerror(err));
        continue;
      }
      const std::string client = AddrText(peer);
      UNICORV_V(3)("Accepted TCP connection from {} to {}", client, LocalText(c));
      auto backend = TryConnectEndpoints(svc, client, "tcp", lb);
      if (!backend.ok()) {
        base::LogError("Failed to connect to balancer: {}", backend.status().message());
        ::close(c);
        continue;
      }
      int b = *backend;
      const std::string endpoint = PeerText(b);
      UNICORV_V(4)("Creating proxy between {} <-> {} <-> {} <-> {}", client, LocalText(c), LocalText(b), endpoint);
      if (!info->relays->Begin({c, b})) {
        ::close(c);
        ::close(b);
        break;
      }
      std::thread([c, b, client, endpoint, relays = info->relays] {
        std::atomic<bool> ended{false};
        std::thread down([&] { CopyBytes("from backend", c, client, b, endpoint, ended); });
        CopyBytes("to backend", b, endpoint, c, client, ended);
        down.join();
        relays->Finish({c, b});
      }).detach();
    }
  }
};

class UDPProxySocket final : public FdProxySocket, public std::enable_shared_from_this<UDPProxySocket> {
 public:
  using FdProxySocket::FdProxySocket;

  void ProxyLoop(const ServicePortName& svc, std::shared_ptr<ServiceInfo> info, LoadBalancer* lb) override {
    const int fd = fd_.load();
    char buf[4096];
    while (info->IsAlive()) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
      if (n < 0) {
        const int err = errno;
        if (TemporaryReadError(err)) {
          UNICORV_V(1)("ReadFrom had a temporary failure: {}", std::strerror(err));
          continue;
        }
        base::LogError("ReadFrom failed, exiting ProxyLoop: {}", std::strerror(err));
        break;
      }
      // No sender: the end of a socket Close shut down, which is the read
      // failing on a closed socket, not an empty datagram.
      if (n == 0 && len == 0) {
        base::LogError("ReadFrom failed, exiting ProxyLoop: {}", kClosedConnection);
        break;
      }
      if (!info->IsAlive() || fd_.load() < 0) break;
      Forward(svc, peer, info, lb, fd, std::string_view(buf, static_cast<size_t>(n)));
    }
  }

 private:
  // Sends a client's datagram on to its flow's endpoint, starting the flow
  // on its first datagram. The send is made under the flows' lock, which the
  // flow's end takes before it closes its descriptor.
  void Forward(const ServicePortName& svc, const sockaddr_storage& peer, const std::shared_ptr<ServiceInfo>& info,
               LoadBalancer* lb, int service_fd, std::string_view datagram) {
    std::lock_guard<std::mutex> g(clients_mu_);
    auto flow = FlowLocked(svc, peer, info, lb, service_fd);
    if (!flow.ok()) return;
    if (::send(flow->fd, datagram.data(), datagram.size(), 0) < 0) {
      base::LogError("Write failed: {}", std::strerror(errno));
      return;
    }
    // The client's traffic keeps its flow alive as much as the replies do.
    flow->Refresh();
  }

  // One client's flow: its endpoint descriptor and when it ends unless
  // traffic either way comes first.
  struct Flow {
    int fd = -1;
    std::chrono::milliseconds idle{0};
    std::shared_ptr<std::atomic<int64_t>> deadline = std::make_shared<std::atomic<int64_t>>(0);
    static int64_t Now() {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 base::clock::RealClock::Get().SteadyNow().time_since_epoch())
          .count();
    }
    void Refresh() const { deadline->store(Now() + idle.count()); }
  };

  base::Result<Flow> FlowLocked(const ServicePortName& svc, const sockaddr_storage& peer,
                               const std::shared_ptr<ServiceInfo>& info, LoadBalancer* lb, int service_fd) {
    const std::string client = AddrText(peer);
    if (auto it = clients_.find(client); it != clients_.end()) return it->second;
    UNICORV_V(3)("New UDP connection from {}", client);
    UNICORV_ASSIGN_OR_RETURN(int b, TryConnectEndpoints(svc, client, "udp", lb));
    // A flow ends after this long without traffic; a zero setting would end
    // every flow before its first reply, so it means the usual 250 ms.
    Flow flow;
    flow.fd = b;
    flow.idle = info->timeout.count() > 0 ? info->timeout : std::chrono::milliseconds(250);
    flow.Refresh();
    if (!info->relays->Begin({b})) {
      ::close(b);
      return base::Unavailable("the proxy's relays are ending");
    }
    clients_[client] = flow;
    std::thread([self = shared_from_this(), relays = info->relays, client, flow, b, peer, service_fd] {
      char rbuf[4096];
      while (true) {
        const int64_t left = flow.deadline->load() - Flow::Now();
        if (left <= 0) {
          UNICORV_V(3)("connection to endpoint closed due to inactivity");
          break;
        }
        pollfd pf{b, POLLIN, 0};
        const int ready = ::poll(&pf, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
        if (ready < 0 && errno != EINTR) {
          base::LogError("Read failed: {}", std::strerror(errno));
          break;
        }
        if (ready <= 0) continue;  // the deadline is looked at again
        ssize_t n = ::recv(b, rbuf, sizeof rbuf, 0);
        // Shut down by End: an empty datagram is otherwise a reply like any.
        if (n == 0 && relays->Ending()) break;
        if (n < 0) {
          base::LogError("Read failed: {}", std::strerror(errno));
          break;
        }
        flow.Refresh();
        socklen_t plen = peer.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (::sendto(service_fd, rbuf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&peer), plen) < 0) {
          base::LogError("WriteTo failed: {}", std::strerror(errno));
          break;
        }
      }
      {
        std::lock_guard<std::mutex> g(self->clients_mu_);
        self->clients_.erase(client);
      }
      relays->Finish({b});
    }).detach();
    return flow;
  }

  std::mutex clients_mu_;
  std::map<std::string, Flow> clients_;
};

}  // namespace

bool Relays::Begin(const std::vector<int>& fds) {
  base::MutexLock l(mu_);
  if (ending_) return false;
  fds_.insert(fds.begin(), fds.end());
  ++running_;
  return true;
}

void Relays::Finish(const std::vector<int>& fds) {
  base::MutexLock l(mu_);
  // Closed under the lock: End never shuts down a number already reused.
  for (int fd : fds) {
    fds_.erase(fd);
    ::close(fd);
  }
  --running_;
  done_.NotifyAll();
}

bool Relays::Ending() {
  base::MutexLock l(mu_);
  return ending_;
}

void Relays::End() {
  base::MutexLock l(mu_);
  ending_ = true;
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  while (running_ > 0) done_.Wait(l);
}

bool IsTooManyFDsError(const base::Status& s) { return s.message().find("too many open files") != std::string::npos ||
                                                       s.message().find("Too many open files") != std::string::npos; }
bool IsClosedError(const base::Status& s) {
  const std::string& m = s.message();
  const std::string_view closed = kClosedConnection;
  return m.size() >= closed.size() && m.compare(m.size() - closed.size(), closed.size(), closed) == 0;
}

base::Result<std::shared_ptr<ProxySocket>> NewProxySocket(const std::string& protocol, const std::string& ip, int port) {
  std::string p = protocol;
  for (auto& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (p != "TCP" && p != "UDP") return base::InvalidArgument(fmt::format("unknown protocol {}", Quote(protocol)));
  UNICORV_ASSIGN_OR_RETURN(Addr a, MakeAddr(ip, port));
  const bool tcp = p == "TCP";
  int fd = ::socket(a.ss.ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno(errno, "socket");
  int one = 1;
  if (tcp) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len) != 0 || (tcp && ::listen(fd, 128) != 0)) {
    int err = errno;
    ::close(fd);
    return Errno(err, fmt::format("listen {} {}", p, net::JoinHostPort(ip, std::to_string(port))));
  }
  if (tcp) return std::shared_ptr<ProxySocket>(std::make_shared<TCPProxySocket>(fd, port));
  return std::shared_ptr<ProxySocket>(std::make_shared<UDPProxySocket>(fd, port));
}

base::Result<int> TryConnectEndpoints(const ServicePortName& svc, const std::string& client,
                                      const std::string& protocol, LoadBalancer* lb) {
  bool reset = false;
  for (auto timeout : {std::chrono::milliseconds(250), std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
                       std::chrono::milliseconds(2000)}) {
    auto ep = lb->NextEndpoint(svc, client, reset);
    if (!ep.ok()) {
      base::LogError("Couldn't find an endpoint for {}: {}", svc.String(), ep.status().message());
      return ep.status();
    }
    UNICORV_V(3)("Mapped service {} to endpoint {}", Quote(svc.String()), *ep);
    auto fd = Dial(protocol, *ep, timeout);
    if (fd.ok()) return *fd;
    base::LogError("Dial failed: {}", fd.status().message());
    reset = true;
  }
  return base::Unavailable("failed to connect to an endpoint.");
}

base::Status SetRLimit(uint64_t limit) {
  rlimit r{limit, limit};
  if (::setrlimit(RLIMIT_NOFILE, &r) == 0) return base::OkStatus();
  if (errno != EPERM) return Errno(errno, "setrlimit");
  rlimit have{};
  if (::getrlimit(RLIMIT_NOFILE, &have) != 0) return Errno(errno, "getrlimit");
  base::LogWarning("the host refuses an open-file limit of {}; using its hard limit {}", limit,
                   static_cast<uint64_t>(have.rlim_max));
  have.rlim_cur = have.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &have) != 0) return Errno(errno, "setrlimit");
  return base::OkStatus();
}

}  // namespace unicorv::pkg::proxy::userspace
