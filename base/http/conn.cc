#include "base/http/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"

namespace unicorv::base::http::internal {

// ---- Stream

namespace {
net::generic::stream_protocol ProtocolOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int family = AF_INET;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) family = ss.ss_family;
  return net::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP);
}
}  // namespace

Stream::Stream(net::io_context& ioc, int fd, ssl::context* tls) : fd_(fd), sock_(ioc) {
  beast::error_code ec;
  sock_.assign(ProtocolOf(fd), fd, ec);
  if (ec) {
    // Only a descriptor that is no socket gets here; every read then fails.
    LogWarning("http: cannot use descriptor {}: {}", fd, ec.message());
  }
  if (tls) tls_ = std::make_unique<ssl::stream<Socket&>>(sock_, *tls);
}

Stream::~Stream() {
  tls_.reset();
  beast::error_code ec;
  if (sock_.is_open()) {
    sock_.close(ec);
  } else {
    ::close(fd_);
  }
}

uint64_t Stream::ArmWriteDeadline() {
  return Watcher::Get().After(write_timeout_, [fd = fd_] { ::shutdown(fd, SHUT_RDWR); });
}

void Stream::DisarmWriteDeadline(uint64_t id) { Watcher::Get().Cancel(id); }

beast::error_code Stream::Handshake(ssl::stream_base::handshake_type type) {
  beast::error_code ec;
  if (tls_) tls_->handshake(type, ec);
  return ec;
}

void Stream::ShutdownSocket() { ::shutdown(fd_, SHUT_RDWR); }

// ---- Watcher

Watcher& Watcher::Get() {
  static Watcher* w = new Watcher();  // lives as long as the process
  return *w;
}

Watcher::Watcher() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  evfd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epfd_ < 0 || evfd_ < 0) LogFatal("http: cannot create the socket watcher: {}", std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, evfd_, &ev) != 0) {
    LogFatal("http: cannot create the socket watcher: {}", std::strerror(errno));
  }
  std::thread([this] { Loop(); }).detach();
}

Watcher::Id Watcher::After(std::chrono::steady_clock::duration d, std::function<void()> fn) {
  auto at = Clock::now() + d;
  bool wake = false;
  Id id;
  {
    base::MutexLock lock(mu_);
    id = next_id_++;
    timers_.emplace(std::make_pair(at, id), std::move(fn));
    timer_at_.emplace(id, at);
    if (at < wake_at_) {
      wake_at_ = at;
      wake = true;
    }
  }
  if (wake) {
    uint64_t one = 1;
    (void)!::write(evfd_, &one, sizeof(one));
  }
  return id;
}

void Watcher::Cancel(Id id) {
  base::MutexLock lock(mu_);
  auto it = timer_at_.find(id);
  if (it == timer_at_.end()) return;
  timers_.erase({it->second, id});
  timer_at_.erase(it);
}

Watcher::Id Watcher::WatchHangup(int fd, std::stop_source src) {
  Id id;
  {
    base::MutexLock lock(mu_);
    id = next_id_++;
    hangups_.emplace(id, std::move(src));
  }
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    // A descriptor epoll refuses is no socket we can watch; the request then
    // learns of a hang-up only when it writes.
    base::MutexLock lock(mu_);
    hangups_.erase(id);
    return 0;
  }
  return id;
}

void Watcher::Unwatch(int fd, Id id) {
  if (id == 0) return;
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  base::MutexLock lock(mu_);
  hangups_.erase(id);
}

void Watcher::Loop() {
  std::array<epoll_event, 64> events;
  for (;;) {
    int timeout_ms = -1;
    {
      base::MutexLock lock(mu_);
      auto now = Clock::now();
      while (!timers_.empty() && timers_.begin()->first.first <= now) {
        auto node = timers_.extract(timers_.begin());
        timer_at_.erase(node.key().second);
        node.mapped()();
      }
      wake_at_ = timers_.empty() ? Clock::time_point::max() : timers_.begin()->first.first;
      if (!timers_.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(wake_at_ - now).count();
        timeout_ms = static_cast<int>(std::min<int64_t>(left, 1 << 30));
      }
    }
    int n = ::epoll_wait(epfd_, events.data(), events.size(), timeout_ms);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == 0) {
        uint64_t v;
        (void)!::read(evfd_, &v, sizeof(v));
        continue;
      }
      std::stop_source src;
      {
        base::MutexLock lock(mu_);
        auto it = hangups_.find(events[i].data.u64);
        if (it == hangups_.end()) continue;
        src = it->second;
      }
      // Outside the lock: stop callbacks are the handlers' code.
      src.request_stop();
    }
  }
}

void SocketDeadline::Arm(int fd, std::chrono::steady_clock::duration d) {
  Cancel();
  fired_->store(false);
  if (d <= std::chrono::steady_clock::duration::zero()) return;
  id_ = Watcher::Get().After(d, [fd, fired = fired_] {
    fired->store(true);
    ::shutdown(fd, SHUT_RDWR);
  });
}

void SocketDeadline::Cancel() {
  if (id_ != 0) Watcher::Get().Cancel(id_);
  id_ = 0;
}

// ---- addresses

std::string FormatAddress(const sockaddr* sa, socklen_t len) {
  char buf[INET6_ADDRSTRLEN] = {};
  switch (sa->sa_family) {
    case AF_INET: {
      auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
      return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
    }
    case AF_INET6: {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      int port = ntohs(in6->sin6_port);
      if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
        ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof(buf));
        return std::string(buf) + ":" + std::to_string(port);
      }
      ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
      return "[" + std::string(buf) + "]:" + std::to_string(port);
    }
    case AF_UNIX: {
      auto* un = reinterpret_cast<const sockaddr_un*>(sa);
      size_t max = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
      std::string path(un->sun_path, strnlen(un->sun_path, max));
      return path.empty() ? "@" : path;
    }
  }
  return "";
}

std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatAddress(reinterpret_cast<sockaddr*>(&ss), len);
}

base::Status SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  auto bad = [&](std::string_view why) {
    return InvalidArgument("address " + std::string(hostport) + ": " + std::string(why));
  };
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    host = std::string(hostport.substr(1, end - 1));
    std::string_view rest = hostport.substr(end + 1);
    if (rest.empty() || rest[0] != ':') return bad("missing port in address");
    port = std::string(rest.substr(1));
  } else {
    size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    host = std::string(hostport.substr(0, colon));
    if (host.find(':') != std::string::npos) return bad("too many colons in address");
    port = std::string(hostport.substr(colon + 1));
  }
  if (port.empty()) return bad("missing port in address");
  return OkStatus();
}

}  // namespace unicorv::base::http::internal

namespace unicorv::base::http {
using internal::FormatAddress;
using internal::SplitHostPort;

std::string LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatAddress(reinterpret_cast<sockaddr*>(&ss), len);
}

base::Result<int> Listen(std::string_view address) {
  std::string host, port;
  UNICORV_RETURN_IF_ERROR(SplitHostPort(address, host, port));
  auto listen_on = [&](const sockaddr* sa, socklen_t len) -> base::Result<int> {
    int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ErrnoStatus(errno, "listen tcp " + std::string(address));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (sa->sa_family == AF_INET6 && host.empty()) {
      int zero = 0;  // ":port" takes v4 and v6 alike
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    }
    if (::bind(fd, sa, len) != 0 || ::listen(fd, 1024) != 0) {
      int err = errno;
      ::close(fd);
      return ErrnoStatus(err, "listen tcp " + std::string(address));
    }
    return fd;
  };
  if (host.empty()) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
    auto fd = listen_on(reinterpret_cast<sockaddr*>(&any6), sizeof(any6));
    if (fd.ok()) return fd;
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = any6.sin6_port;
    return listen_on(reinterpret_cast<sockaddr*>(&any4), sizeof(any4));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Unavailable("listen tcp " + std::string(address) + ": " + ::gai_strerror(rc));
  base::Result<int> out = Unavailable("listen tcp " + std::string(address) + ": no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    out = listen_on(ai->ai_addr, ai->ai_addrlen);
    if (out.ok()) break;
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace unicorv::base::http

namespace unicorv::base::http::internal {

// ---- TLS

namespace {

std::string SslErrorText(const beast::error_code& ec) {
  std::string text = ec.message();
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    text += "; ";
    text += buf;
  }
  return text;
}

base::Status LoadKeyPair(ssl::context& ctx, const TlsFiles& f) {
  beast::error_code ec;
  ctx.use_certificate_chain_file(f.cert_file, ec);
  if (ec) return InvalidArgument("tls: load certificate " + f.cert_file + ": " + SslErrorText(ec));
  ctx.use_private_key_file(f.key_file, ssl::context::pem, ec);
  if (ec) return InvalidArgument("tls: load key " + f.key_file + ": " + SslErrorText(ec));
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    return InvalidArgument("tls: key " + f.key_file + " does not match certificate " + f.cert_file);
  }
  return OkStatus();
}

}  // namespace

base::Result<std::unique_ptr<ssl::context>> ServerTlsContext(const TlsFiles& f) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::single_dh_use);
  if (f.cert_file.empty() || f.key_file.empty()) {
    return InvalidArgument("tls: a server needs a certificate and a key file");
  }
  UNICORV_RETURN_IF_ERROR(LoadKeyPair(*ctx, f));
  if (f.client_cert_auth) {
    if (f.trusted_ca_file.empty()) {
      return InvalidArgument("tls: client certificate checks need a trusted CA file");
    }
    beast::error_code ec;
    ctx->load_verify_file(f.trusted_ca_file, ec);
    if (ec) return InvalidArgument("tls: load CA " + f.trusted_ca_file + ": " + SslErrorText(ec));
    // Tell clients which CAs we accept, so they pick the right certificate.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(f.trusted_ca_file.c_str());
    if (names) SSL_CTX_set_client_CA_list(ctx->native_handle(), names);
    ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  } else {
    ctx->set_verify_mode(ssl::verify_none);
  }
  return ctx;
}

base::Result<std::unique_ptr<ssl::context>> ClientTlsContext(const TlsFiles* f) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  beast::error_code ec;
  if (f && !f->cert_file.empty()) UNICORV_RETURN_IF_ERROR(LoadKeyPair(*ctx, *f));
  if (f && f->insecure_skip_verify) {
    ctx->set_verify_mode(ssl::verify_none);
    return ctx;
  }
  if (f && !f->trusted_ca_file.empty()) {
    ctx->load_verify_file(f->trusted_ca_file, ec);
    if (ec) return InvalidArgument("tls: load CA " + f->trusted_ca_file + ": " + SslErrorText(ec));
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return InvalidArgument("tls: load the system's CAs: " + SslErrorText(ec));
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

std::vector<std::string> PeerCommonNames(SSL* ssl) {
  std::vector<std::string> out;
  if (!ssl) return out;
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return out;
  X509_NAME* subject = X509_get_subject_name(cert);
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n >= 0) {
      out.emplace_back(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
    }
  }
  X509_free(cert);
  return out;
}

void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));  // fails harmlessly on Unix sockets
}

void SetBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace unicorv::base::http::internal
