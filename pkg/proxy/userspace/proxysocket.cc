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

#include "base/clock/clock.h"
#include "base/http/conn_share.h"
#include "base/http/loop_call.h"
#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "machinery/util/net/ip.h"
#include "pkg/proxy/userspace/flow_poller.h"
#include "pkg/proxy/userspace/socket_addr.h"
#include "pkg/proxy/userspace/tcp_relay.h"

namespace unicorv::pkg::proxy::userspace {
namespace {

namespace net = ::unicorv::machinery::util::net;
using base::strings::Quote;
using internal::Addr;
using internal::AddrText;
using internal::LocalText;
using internal::MakeAddr;
using internal::PeerText;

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

  // Waits only for the next client: the dial and the copying of each run
  // on the event loops (StartTcpRelay).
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
      if (info->relays->Ending()) {
        ::close(c);
        break;
      }
      auto place = info->relays->Place(client);
      if (!place) {
        base::LogError("Refusing TCP connection from {}: its address holds its share of relayed connections",
                       client);
        ::close(c);
        continue;
      }
      StartTcpRelay({.svc = svc, .client_fd = c, .client = client, .lb = lb, .relays = info->relays,
                     .place = std::move(place)});
    }
  }
};

class UDPProxySocket;

// One client's flow: its endpoint socket, whose replies the proxier's flow
// poller hands on, and the idle time-out that ends it unless traffic either
// way comes first.
class UdpFlow final : public Relay, public std::enable_shared_from_this<UdpFlow> {
 public:
  UdpFlow(std::shared_ptr<UDPProxySocket> owner, std::string client, const sockaddr_storage& peer, int service_fd,
          std::chrono::milliseconds idle, std::shared_ptr<Relays> relays, base::Shares::Charge place)
      : owner_(std::move(owner)), client_(std::move(client)), peer_(peer), service_fd_(service_fd), idle_(idle),
        relays_(std::move(relays)), place_(std::move(place)) {}

  // Registers the flow and starts reading its endpoint's replies; false
  // (the flow ended, its socket closed) once End has begun.
  bool Start(int backend_fd) {
    base::MutexLock l(mu_);
    fd_ = backend_fd;
    if (!relays_->Begin(shared_from_this())) {
      EndLocked();
      return false;
    }
    begun_ = true;
    std::weak_ptr<UdpFlow> weak = weak_from_this();
    watch_ = relays_->Poller().Watch(fd_, [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->Replies();
      // Let go on a loop: the last hold of a flow ended here may be the
      // last of the relays, whose end waits for the poller's thread.
      base::http::PostOnLoop([self = std::move(self)] {});
    });
    if (watch_ == 0) {
      EndLocked();
      return false;
    }
    RefreshLocked();
    ArmLocked(idle_);
    return true;
  }

  // Sends a client's datagram on; false once the flow ended.
  bool Send(std::string_view datagram) {
    base::MutexLock l(mu_);
    if (done_) return false;
    if (::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT) < 0) {
      base::LogError("Write failed: {}", std::strerror(errno));
      return true;
    }
    // The client's traffic keeps its flow alive as much as the replies do.
    RefreshLocked();
    return true;
  }

  void Stop() override;

 private:
  static base::clock::SteadyTime Now() { return base::clock::RealClock::Get().SteadyNow(); }
  void RefreshLocked() REQUIRES(mu_) { deadline_ = Now() + idle_; }

  void ArmLocked(std::chrono::milliseconds d) REQUIRES(mu_) {
    std::weak_ptr<UdpFlow> weak = weak_from_this();
    timer_ = base::clock::RealClock::Get().AfterFunc(d, [weak] {
      base::http::PostOnLoop([weak] {
        if (auto self = weak.lock()) self->Check();
      });
    });
  }

  // The idle time-out, looked at again when traffic moved it.
  void Check() {
    {
      base::MutexLock l(mu_);
      if (done_) return;
      const auto left = deadline_ - Now();
      if (left > base::clock::Duration(0)) {
        return ArmLocked(std::chrono::ceil<std::chrono::milliseconds>(left));
      }
      UNICORV_V(3)("connection to endpoint closed due to inactivity");
      EndLocked();
    }
    Forget();
  }

  // Every reply waiting, sent on to the client; an empty datagram is a
  // reply like any.
  void Replies();

  void EndLocked() REQUIRES(mu_) {
    if (done_) return;
    done_ = true;
    timer_.reset();
    // Before the endpoint can see the end.
    place_ = base::Shares::Charge();
    if (begun_) relays_->Finish(this);
    if (watch_) relays_->Poller().Unwatch(watch_, fd_);
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  // Drops the flow from its socket's map; outside the flow's lock (the
  // socket's lock comes first).
  void Forget();

  const std::shared_ptr<UDPProxySocket> owner_;  // keeps service_fd_ open
  const std::string client_;
  const sockaddr_storage peer_;
  const int service_fd_;
  const std::chrono::milliseconds idle_;
  const std::shared_ptr<Relays> relays_;

  base::Mutex mu_;
  bool begun_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
  int fd_ GUARDED_BY(mu_) = -1;  // closed by the flow's end
  uint64_t watch_ GUARDED_BY(mu_) = 0;  // the poller's
  base::Shares::Charge place_ GUARDED_BY(mu_);
  base::clock::SteadyTime deadline_ GUARDED_BY(mu_){};
  std::unique_ptr<base::clock::Timer> timer_ GUARDED_BY(mu_);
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

  // Drops `flow`'s entry, unless a newer flow took its place.
  void Forget(const std::string& client, const UdpFlow* flow) {
    std::lock_guard<std::mutex> g(clients_mu_);
    if (auto it = clients_.find(client); it != clients_.end() && it->second.get() == flow) clients_.erase(it);
  }

 private:
  // Sends a client's datagram on to its flow's endpoint, starting the flow
  // on its first datagram (or after the last one ended). The send is made
  // under the flow's lock, which its end takes before it closes its socket.
  void Forward(const ServicePortName& svc, const sockaddr_storage& peer, const std::shared_ptr<ServiceInfo>& info,
               LoadBalancer* lb, int service_fd, std::string_view datagram) {
    std::lock_guard<std::mutex> g(clients_mu_);
    const std::string client = AddrText(peer);
    if (auto it = clients_.find(client); it != clients_.end()) {
      if (it->second->Send(datagram)) return;
      clients_.erase(it);
    }
    auto flow = NewFlowLocked(svc, client, peer, info, lb, service_fd);
    if (flow) (void)flow->Send(datagram);
  }

  std::shared_ptr<UdpFlow> NewFlowLocked(const ServicePortName& svc, const std::string& client,
                                         const sockaddr_storage& peer, const std::shared_ptr<ServiceInfo>& info,
                                         LoadBalancer* lb, int service_fd) {
    UNICORV_V(3)("New UDP connection from {}", client);
    auto place = info->relays->Place(client);
    if (!place) {
      UNICORV_V(2)("Dropping a datagram from {}: its address holds its share of relayed flows", client);
      return nullptr;
    }
    // A UDP dial only sets the socket's peer: it never waits.
    auto b = TryConnectEndpoints(svc, client, "udp", lb);
    if (!b.ok()) return nullptr;
    // A flow ends after this long without traffic; a zero setting would end
    // every flow before its first reply, so it means the usual 250 ms.
    const auto idle = info->timeout.count() > 0 ? info->timeout : std::chrono::milliseconds(250);
    auto flow = std::make_shared<UdpFlow>(shared_from_this(), client, peer, service_fd, idle, info->relays,
                                          std::move(place));
    if (!flow->Start(*b)) return nullptr;
    clients_[client] = flow;
    return flow;
  }

  std::mutex clients_mu_;
  std::map<std::string, std::shared_ptr<UdpFlow>> clients_;
};

void UdpFlow::Stop() {
  auto self = shared_from_this();
  {
    base::MutexLock l(mu_);
    EndLocked();
  }
  Forget();
}

void UdpFlow::Forget() { owner_->Forget(client_, this); }

void UdpFlow::Replies() {
  {
    base::MutexLock l(mu_);
    if (done_) return;
    char rbuf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, rbuf, sizeof rbuf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // the poller wakes it again
      if (n < 0) {
        base::LogError("Read failed: {}", std::strerror(errno));
        break;
      }
      RefreshLocked();
      socklen_t plen = peer_.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      if (::sendto(service_fd_, rbuf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&peer_), plen) <
          0) {
        base::LogError("WriteTo failed: {}", std::strerror(errno));
        break;
      }
    }
    EndLocked();
  }
  Forget();
}

}  // namespace

Relays::Relays(size_t total, std::function<bool(std::string_view ip)> reserved, size_t buffer_bytes)
    : shares_(base::Shares::New(base::ShareBounds::Fair(total, std::max<size_t>(1, total / 4), reserved ? total / 8 : 0))),
      buffers_(base::Shares::New(
          base::ShareBounds::Fair(buffer_bytes, std::max<size_t>(1, buffer_bytes / 4), reserved ? buffer_bytes / 8 : 0))),
      reserved_(std::move(reserved)),
      poller_(FlowPoller::New()) {}

Relays::~Relays() { poller_->Stop(); }

base::ShareOwner Relays::Owner(const std::string& client) const {
  std::string ip(base::http::ByAddress::Host(client));
  const bool reserved = reserved_ && reserved_(ip);
  return base::ShareOwner{.name = std::move(ip), .reserved = reserved};
}

base::Shares::Charge Relays::Place(const std::string& client) {
  base::Shares::Charge c(shares_, Owner(client));
  if (c.TryTake(1) != base::Shares::Met::kNone) return base::Shares::Charge();
  return c;
}

base::Shares::Charge Relays::BufferRoom(const std::string& client) { return base::Shares::Charge(buffers_, Owner(client)); }

bool Relays::Begin(const std::shared_ptr<Relay>& r) {
  base::MutexLock l(mu_);
  if (ending_) return false;
  running_[r.get()] = r;
  return true;
}

void Relays::Finish(const Relay* r) {
  std::shared_ptr<Relay> last;  // dropped outside the lock
  base::MutexLock l(mu_);
  if (auto it = running_.find(r); it != running_.end()) {
    last = std::move(it->second);
    running_.erase(it);
  }
  done_.NotifyAll();
}

bool Relays::Ending() {
  base::MutexLock l(mu_);
  return ending_;
}

size_t Relays::Running() {
  base::MutexLock l(mu_);
  return running_.size();
}

void Relays::End() {
  std::vector<std::shared_ptr<Relay>> all;
  {
    base::MutexLock l(mu_);
    ending_ = true;
    for (auto& [_, r] : running_) all.push_back(r);
  }
  // Outside the lock: a relay's end takes its own lock, then this one.
  for (auto& r : all) r->Stop();
  {
    base::MutexLock l(mu_);
    while (!running_.empty()) done_.Wait(l);
  }
  poller_->Stop();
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
