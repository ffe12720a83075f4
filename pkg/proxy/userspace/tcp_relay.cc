#include "pkg/proxy/userspace/tcp_relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "base/http/loop_call.h"
#include "base/http/ready.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "machinery/util/net/ip.h"
#include "pkg/proxy/userspace/socket_addr.h"

namespace unicorv::pkg::proxy::userspace {

namespace net = ::unicorv::machinery::util::net;
using base::strings::Quote;
using std::chrono::milliseconds;

namespace {

constexpr std::array<milliseconds, 4> kDialSchedule{milliseconds(250), milliseconds(500), milliseconds(1000),
                                                     milliseconds(2000)};

}  // namespace

class TcpRelay final : public Relay, public std::enable_shared_from_this<TcpRelay> {
 public:
  explicit TcpRelay(TcpRelayStart s)
      : svc_(std::move(s.svc)),
        client_(std::move(s.client)),
        lb_(s.lb),
        relays_(std::move(s.relays)),
        client_fd_(s.client_fd),
        place_(std::move(s.place)) {}

  ~TcpRelay() override {
    if (client_fd_ >= 0) ::close(client_fd_);
  }

  // Registered under the relay's lock, so that an End that stops it at
  // once finds it begun.
  void Start() {
    base::MutexLock l(mu_);
    if (!relays_->Begin(shared_from_this())) return;  // the client closes with the relay
    begun_ = true;
    DialNextLocked();
  }

  void Stop() override {
    auto self = shared_from_this();
    base::MutexLock l(mu_);
    EndLocked();
  }

 private:
  // One direction of the copy.
  struct Way {
    const char* name;
    base::http::HijackedConn* src = nullptr;
    base::http::HijackedConn* dst = nullptr;
    int src_fd = -1, dst_fd = -1;
    std::string from, to;
    base::Shares::Charge room;      // the bytes of `buf`
    std::unique_ptr<char[]> buf;    // none while the direction waits to read
    size_t cap = 0;                 // of `buf`
    size_t len = 0, off = 0;        // read from src; of it, what dst took
    bool waiting_room = false;      // for room in the pool (WhenFits)
    uint64_t copied = 0;
  };

  // The next endpoint and a non-blocking connect to it; past the schedule,
  // or without an endpoint, the relay ends and the client is closed.
  void DialNextLocked() REQUIRES(mu_) {
    while (!done_) {
      if (attempt_ >= kDialSchedule.size()) {
        base::LogError("Failed to connect to balancer: {}", "failed to connect to an endpoint.");
        return EndLocked();
      }
      const milliseconds timeout = kDialSchedule[attempt_];
      auto ep = lb_->NextEndpoint(svc_, client_, /*session_affinity_reset=*/attempt_ > 0);
      ++attempt_;
      if (!ep.ok()) {
        base::LogError("Couldn't find an endpoint for {}: {}", svc_.String(), ep.status().message());
        base::LogError("Failed to connect to balancer: {}", ep.status().message());
        return EndLocked();
      }
      UNICORV_V(3)("Mapped service {} to endpoint {}", Quote(svc_.String()), *ep);
      endpoint_ = *ep;
      auto started = Connect(*ep);
      if (!started.ok()) {
        base::LogError("Dial failed: {}", started.status().message());
        continue;
      }
      backend_fd_ = *started;
      backend_ = base::http::AdoptSocket(backend_fd_, *ep);
      auto* ready = base::http::AsReady(*backend_);
      const size_t attempt = attempt_;
      std::weak_ptr<TcpRelay> weak = weak_from_this();
      timer_ = base::clock::RealClock::Get().AfterFunc(timeout, [weak, attempt] {
        // Off the timers' thread: the next dial and its log go on a loop.
        base::http::PostOnLoop([weak, attempt] {
          if (auto self = weak.lock()) self->DialTimedOut(attempt);
        });
      });
      ready->WhenWritable([weak, attempt] {
        if (auto self = weak.lock()) self->Dialed(attempt);
      });
      return;
    }
  }

  // A non-blocking connect under way (or made); the descriptor, or why none.
  static base::Result<int> Connect(const std::string& endpoint) {
    UNICORV_ASSIGN_OR_RETURN(auto hp, net::SplitHostPort(endpoint));
    UNICORV_ASSIGN_OR_RETURN(internal::Addr a, internal::MakeAddr(hp.first, std::atoi(hp.second.c_str())));
    int fd = ::socket(a.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::ErrnoStatus(errno, "dial tcp " + endpoint + ": socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len) != 0 && errno != EINPROGRESS) {
      const int err = errno;
      ::close(fd);
      return base::ErrnoStatus(err, "dial tcp " + endpoint);
    }
    return fd;
  }

  void DialTimedOut(size_t attempt) {
    base::MutexLock l(mu_);
    if (done_ || copying_ || attempt != attempt_) return;
    base::LogError("Dial failed: {}", fmt::format("dial tcp {}: i/o timeout", endpoint_));
    DropBackendLocked();
    DialNextLocked();
  }

  void Dialed(size_t attempt) {
    base::MutexLock l(mu_);
    if (done_ || copying_ || attempt != attempt_) return;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(backend_fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) {
      // A wake before the connect ended (the kernel says nothing yet).
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      if (::getpeername(backend_fd_, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 && errno == ENOTCONN) {
        std::weak_ptr<TcpRelay> weak = weak_from_this();
        base::http::AsReady(*backend_)->WhenWritable([weak, attempt] {
          if (auto self = weak.lock()) self->Dialed(attempt);
        });
        return;
      }
      return StartCopyLocked();
    }
    base::LogError("Dial failed: {}", base::ErrnoStatus(err, "dial tcp " + endpoint_).message());
    DropBackendLocked();
    DialNextLocked();
  }

  void DropBackendLocked() REQUIRES(mu_) {
    timer_.reset();
    if (backend_) backend_->Close();
    backend_.reset();
    backend_fd_ = -1;
  }

  void StartCopyLocked() REQUIRES(mu_) {
    timer_.reset();
    copying_ = true;
    const std::string endpoint = internal::PeerText(backend_fd_);
    UNICORV_V(4)("Creating proxy between {} <-> {} <-> {} <-> {}", client_, internal::LocalText(client_fd_),
                 internal::LocalText(backend_fd_), endpoint);
    const int c = std::exchange(client_fd_, -1);
    client_conn_ = base::http::AdoptSocket(c, client_);
    ways_[0] = Way{.name = "to backend", .src = client_conn_.get(), .dst = backend_.get(), .src_fd = c,
                   .dst_fd = backend_fd_, .from = client_, .to = endpoint, .room = relays_->BufferRoom(client_)};
    ways_[1] = Way{.name = "from backend", .src = backend_.get(), .dst = client_conn_.get(), .src_fd = backend_fd_,
                   .dst_fd = c, .from = endpoint, .to = client_, .room = relays_->BufferRoom(client_)};
    for (const Way& w : ways_) UNICORV_V(4)("Copying {}: {} -> {}", w.name, w.from, w.to);
    PumpLocked(0);
    PumpLocked(1);
  }

  void Pump(size_t way) {
    base::MutexLock l(mu_);
    PumpLocked(way);
  }

  // Woken by the pool: room for a buffer may have come back. One that
  // ended meanwhile lets the next waiter have it.
  void RoomCame(size_t i) {
    base::MutexLock l(mu_);
    if (!done_) return PumpLocked(i);
    if (std::exchange(ways_[i].waiting_room, false)) ways_[i].room.PassRoom();
  }

  // A buffer for way `i`: the whole if it fits, else the least; false when
  // not even that fits, and the pool wakes the way once it does.
  bool TakeBufferLocked(size_t i) REQUIRES(mu_) {
    Way& w = ways_[i];
    for (size_t n : {kTcpRelayBuffer, kTcpRelayMinBuffer}) {
      if (w.room.TryTake(n) != base::Shares::Met::kNone) continue;
      w.buf = std::make_unique_for_overwrite<char[]>(n);
      w.cap = n;
      // Woken for this room, it may have left more for the next waiter.
      if (std::exchange(w.waiting_room, false)) w.room.PassRoom();
      return true;
    }
    w.waiting_room = true;
    std::weak_ptr<TcpRelay> weak = weak_from_this();
    w.room.WhenFits(kTcpRelayMinBuffer, weak, [weak, i] {
      // From whichever relay gave the room back, under its lock: on a loop.
      base::http::PostOnLoop([weak, i] {
        if (auto self = weak.lock()) self->RoomCame(i);
      });
    });
    return false;
  }

  void FreeBufferLocked(Way& w) REQUIRES(mu_) {
    w.buf.reset();
    w.len = w.off = 0;
    w.room.Give(std::exchange(w.cap, 0));
  }

  // Moves one direction on until it has to wait, and asks to be woken then.
  // The sockets are read and written directly (the adopted connections own
  // them while the relay lives, and give the loops' waits), so failures are
  // the system's own words.
  void PumpLocked(size_t i) REQUIRES(mu_) {
    Way& w = ways_[i];
    std::weak_ptr<TcpRelay> weak = weak_from_this();
    auto again = [weak, i] {
      if (auto self = weak.lock()) self->Pump(i);
    };
    while (!done_) {
      if (w.off < w.len) {
        // The process keeps SIGPIPE's default: a peer gone must fail the
        // write, not end the process.
        ssize_t n = ::send(w.dst_fd, w.buf.get() + w.off, w.len - w.off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          w.off += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          return base::http::AsReady(*w.dst)->WhenWritable(again);
        }
        // EPIPE: the peer ended its side, which ends the relay.
        if (n < 0 && errno != EPIPE) base::LogError("I/O error: {}", std::strerror(errno));
        return EndLocked();
      }
      if (!w.buf && !TakeBufferLocked(i)) return;
      w.len = w.off = 0;
      ssize_t n = ::recv(w.src_fd, w.buf.get(), w.cap, MSG_DONTWAIT);
      if (n > 0) {
        w.len = static_cast<size_t>(n);
        w.copied += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Nothing held while it waits: an idle relay keeps no buffer.
        FreeBufferLocked(w);
        return base::http::AsReady(*w.src)->WhenReadable(again);
      }
      if (n < 0) base::LogError("I/O error: {}", std::strerror(errno));
      return EndLocked();
    }
  }

  // The end, once: both sockets shut down, the place given back and the
  // relay dropped from the set. The descriptors close with the relay.
  void EndLocked() REQUIRES(mu_) {
    if (done_) return;
    done_ = true;
    timer_.reset();
    if (copying_) {
      for (const Way& w : ways_) UNICORV_V(4)("Copied {} bytes {}: {} -> {}", w.copied, w.name, w.from, w.to);
    }
    // Given back and gone from the set before either peer can see the end:
    // a client that saw its relay end finds its place free again.
    place_ = base::Shares::Charge();
    // The charges themselves go with the relay: a way woken for room after
    // its end still passes that room on (RoomCame).
    for (Way& w : ways_) FreeBufferLocked(w);
    if (begun_) relays_->Finish(this);
    if (client_conn_) client_conn_->Close();
    if (backend_) backend_->Close();
    if (client_fd_ >= 0) ::close(std::exchange(client_fd_, -1));
  }

  const ServicePortName svc_;
  const std::string client_;
  LoadBalancer* const lb_;
  const std::shared_ptr<Relays> relays_;

  base::Mutex mu_;
  bool begun_ GUARDED_BY(mu_) = false;  // in the relays' set
  bool done_ GUARDED_BY(mu_) = false;
  bool copying_ GUARDED_BY(mu_) = false;
  int client_fd_ GUARDED_BY(mu_);  // until the copy adopts it
  base::Shares::Charge place_ GUARDED_BY(mu_);
  size_t attempt_ GUARDED_BY(mu_) = 0;  // dials made
  std::string endpoint_ GUARDED_BY(mu_);
  std::unique_ptr<base::clock::Timer> timer_ GUARDED_BY(mu_);
  int backend_fd_ GUARDED_BY(mu_) = -1;  // owned by backend_
  std::unique_ptr<base::http::HijackedConn> backend_ GUARDED_BY(mu_);
  std::unique_ptr<base::http::HijackedConn> client_conn_ GUARDED_BY(mu_);
  std::array<Way, 2> ways_ GUARDED_BY(mu_){Way{.name = "to backend"}, Way{.name = "from backend"}};
};

void StartTcpRelay(TcpRelayStart s) { std::make_shared<TcpRelay>(std::move(s))->Start(); }

}  // namespace unicorv::pkg::proxy::userspace
