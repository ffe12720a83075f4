// The client: one blocking round trip per call on a pooled or new
// connection. Time-outs and cancellation shut the socket down, which ends
// whatever read or write is blocked on it.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>
#include <unordered_map>

#include "base/clock/clock.h"
#include "base/http/body_ready.h"
#include "base/http/bounded_parser.h"
#include "base/http/conn.h"
#include "base/http/conn_reset.h"
#include "base/http/http.h"
#include "base/http/open_on_loop.h"
#include "base/http/ready.h"
#include "base/http/ready_body.h"
#include "base/log.h"
#include "base/lookup.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "base/strings/url.h"

namespace unicorv::base::http {

using namespace internal;  // NOLINT: the shared pieces of this folder

namespace {

struct Target {
  bool https = false;
  std::string unix_path;  // "http+unix://" URLs: the socket to dial

  std::string host;       // without brackets
  std::string port;
  std::string authority;  // host[:port] as written, for the Host field
  std::string key;        // scheme://host:port
  std::string request_target;
};

base::Result<Target> ParseUrl(std::string_view url) {
  auto bad = [&](std::string_view why) { return InvalidArgument("parse " + base::strings::Quote(url) + ": " + std::string(why)); };
  Target t;
  std::string_view rest;
  auto starts = [&](std::string_view p) {
    return url.size() >= p.size() && strings::EqualFold(url.substr(0, p.size()), p);
  };
  if (starts("http+unix://") || starts("https+unix://")) {
    // The socket's path, percent-encoded, stands as the host:
    // "http+unix://%2Frun%2Fengine.sock/v1.41/version"; "https+unix" speaks
    // TLS over it.
    t.https = starts("https+unix://");
    rest = url.substr(t.https ? 13 : 12);
    size_t end = rest.find_first_of("/?#");
    std::string_view raw = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '%' && i + 2 < raw.size() &&
          std::isxdigit(static_cast<unsigned char>(raw[i + 1])) && std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
        t.unix_path += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        t.unix_path += raw[i];
      }
    }
    if (t.unix_path.empty()) return bad("no socket path in URL");
    t.host = "localhost";
    t.authority = "localhost";
    t.key = (t.https ? "unixs://" : "unix://") + t.unix_path;
    tail = tail.substr(0, tail.find('#'));
    t.request_target = tail.empty() || tail[0] == '?' ? "/" + std::string(tail) : std::string(tail);
    return t;
  }
  if (starts("http://")) {
    rest = url.substr(7);
  } else if (starts("https://")) {
    t.https = true;
    rest = url.substr(8);
  } else {
    return bad("unsupported protocol scheme");
  }
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return bad("user information is not supported");
  if (authority.empty()) return bad("no host in URL");
  t.authority = std::string(authority);
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("invalid port after host");
      t.port = std::string(after.substr(1));
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      t.host = std::string(authority.substr(0, colon));
      t.port = std::string(authority.substr(colon + 1));
      if (t.host.find(':') != std::string::npos) return bad("IPv6 host must be in brackets");
    } else {
      t.host = std::string(authority);
    }
  }
  if (t.host.empty()) return bad("no host in URL");
  for (char c : t.port) {
    if (c < '0' || c > '9') return bad("invalid port " + base::strings::Quote(t.port));
  }
  if (t.port.empty()) {
    t.port = t.https ? "443" : "80";
    if (!t.authority.empty() && t.authority.back() == ':') t.authority.pop_back();
  }
  tail = tail.substr(0, tail.find('#'));
  t.request_target = tail.empty() || tail[0] == '?' ? "/" + std::string(tail) : std::string(tail);
  bool v6 = t.host.find(':') != std::string::npos;
  t.key = std::string(t.https ? "https://" : "http://") + (v6 ? "[" + t.host + "]" : t.host) + ":" + t.port;
  return t;
}

// A proxy to connect through: where to dial and what to send it.
struct Proxy {
  Target at;                // the proxy's own address (http only)
  std::string credentials;  // "Basic ..." for Proxy-Authorization, or ""
};

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n);
  return out;
}

// "http://[user:password@]host:port" with the user information percent-decoded.
base::Result<Proxy> ParseProxy(std::string_view url) {
  auto bad = [&](std::string_view why) { return InvalidArgument("proxy: " + std::string(why)); };
  Proxy p;
  std::string_view rest = url;
  size_t scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos) return bad("no scheme in proxy URL");
  std::string scheme(rest.substr(0, scheme_end));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http") return bad("unsupported proxy scheme \"" + scheme + "\"");
  rest.remove_prefix(scheme_end + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string userinfo = base::strings::UserinfoUnescape(authority.substr(0, at));
    p.credentials = "Basic " + Base64(userinfo);
    authority.remove_prefix(at + 1);
  }
  auto t = ParseUrl("http://" + std::string(authority) + "/");
  if (!t.ok()) return bad(t.status().message());
  p.at = std::move(t).value();
  return p;
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool Idempotent(bh::verb v) {
  return v == bh::verb::get || v == bh::verb::head || v == bh::verb::options || v == bh::verb::trace;
}

// A connection of the pool.
struct PoolConn {
  std::unique_ptr<Stream> stream;
  beast::flat_buffer buf;
  std::string peer;
};

// Shuts the call's socket down when its stop token fires.
class CancelHook {
 public:
  CancelHook(std::stop_token token, int fd)
      : cb_(std::make_unique<std::stop_callback<std::function<void()>>>(std::move(token), std::function<void()>([this, fd] {
          cancelled_.store(true);
          ::shutdown(fd, SHUT_RDWR);
        }))) {}
  bool cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
  std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
};

}  // namespace

std::string UnixSocketURL(std::string_view path, bool tls) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = tls ? "https+unix://" : "http+unix://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class Client::Impl : public std::enable_shared_from_this<Client::Impl> {
 public:
  explicit Impl(ClientOptions o) : opts_(std::move(o)) {}

  // The connection and parsed header of one exchange, before its body.
  struct Exchange {
    std::unique_ptr<PoolConn> conn;
    std::unique_ptr<CancelHook> hook;
    std::unique_ptr<BoundedResponseParser> parser;
    std::string what;  // "GET http://..."
    std::string key;
    bool reusable = true;
  };

  base::Result<Exchange> Begin(std::string_view url, Request& req, std::stop_token cancel, bool stream);
  base::Result<std::unique_ptr<HijackedConn>> DialRaw(std::string_view url, std::stop_token cancel);
  base::Status Fail(const Exchange& x, const beast::error_code& ec, bool timed_out);
  void Put(std::string key, std::unique_ptr<PoolConn> conn);
  void CloseIdle();

  const ClientOptions opts_;

 private:
  std::unique_ptr<PoolConn> TakeIdle(const std::string& key);
  base::Result<std::unique_ptr<PoolConn>> Dial(const Target& t, const Proxy* proxy, const std::string& what,
                                               std::stop_token cancel);
  base::Result<std::unique_ptr<PoolConn>> DialThroughHook(const Target& t, ssl::context* tls,
                                                          const std::string& target_addr,
                                                          std::chrono::steady_clock::time_point deadline,
                                                          const std::string& what, std::stop_token cancel);
  base::Result<std::unique_ptr<PoolConn>> DialUnix(const Target& t, const std::string& what, std::stop_token cancel);
  // The proxy the options name for `url`; none when they name none.
  base::Result<std::optional<Proxy>> ProxyFor(std::string_view url, const std::string& what);
 public:
  // A client TLS session's server name and the checks of its certificate,
  // for `host` (or the configured server name).
  void PrepareTls(SSL* h, const std::string& host) const;
  base::Result<ssl::context*> Tls();
  net::io_context& ioc() { return ioc_; }

 private:
  // The client side of a TLS handshake on a dialled connection, verifying
  // the server as `host` (or the configured server name).
  base::Status Handshake(PoolConn& conn, int fd, const std::string& host, const std::string& addr,
                         std::chrono::steady_clock::time_point deadline, const CancelHook& hook,
                         const std::string& what);

  net::io_context ioc_;  // never run: owns the sockets, all I/O is synchronous
  base::Mutex mu_;
  std::unordered_map<std::string, std::deque<std::unique_ptr<PoolConn>>> idle_ GUARDED_BY(mu_);
  base::Mutex tls_mu_;
  bool tls_loaded_ GUARDED_BY(tls_mu_) = false;
  base::Status tls_error_ GUARDED_BY(tls_mu_);
  std::unique_ptr<ssl::context> tls_ GUARDED_BY(tls_mu_);
};

base::Result<ssl::context*> Client::Impl::Tls() {
  base::MutexLock lock(tls_mu_);
  if (!tls_loaded_) {
    tls_loaded_ = true;
    auto ctx = ClientTlsContext(opts_.tls ? &*opts_.tls : nullptr);
    if (ctx.ok()) {
      tls_ = std::move(ctx).value();
    } else {
      tls_error_ = ctx.status();
    }
  }
  if (!tls_error_.ok()) return tls_error_;
  return tls_.get();
}

std::unique_ptr<PoolConn> Client::Impl::TakeIdle(const std::string& key) {
  for (;;) {
    std::unique_ptr<PoolConn> c;
    {
      base::MutexLock lock(mu_);
      auto it = idle_.find(key);
      if (it == idle_.end() || it->second.empty()) return nullptr;
      c = std::move(it->second.back());
      it->second.pop_back();
    }
    // A kept connection with something to read was closed by the server (or
    // carries bytes nobody asked for): not usable. A TLS 1.3 server's key
    // update or ticket sent meanwhile is no such thing.
    if (!c->stream->ReadableNow()) return c;
  }
}

void Client::Impl::Put(std::string key, std::unique_ptr<PoolConn> conn) {
  base::MutexLock lock(mu_);
  auto& q = idle_[key];
  if (q.size() >= opts_.max_idle_per_host) return;  // conn closes as it goes
  q.push_back(std::move(conn));
}

void Client::Impl::CloseIdle() {
  std::unordered_map<std::string, std::deque<std::unique_ptr<PoolConn>>> idle;
  {
    base::MutexLock lock(mu_);
    idle.swap(idle_);
  }
  // The connections close as `idle` goes, outside the lock: a TLS one may
  // still write its close notice.
}

namespace {

// Asks the proxy for a tunnel to `t` on the still plain socket; the TLS
// handshake with `t` follows over it.
base::Status ConnectTunnel(int fd, const Target& t, const Proxy& proxy, const std::string& what) {
  const std::string hostport = (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" + t.port;
  std::string req = "CONNECT " + hostport + " HTTP/1.1\r\nHost: " + hostport + "\r\n";
  if (!proxy.credentials.empty()) req += "Proxy-Authorization: " + proxy.credentials + "\r\n";
  req += "\r\n";
  for (size_t off = 0; off < req.size();) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return Unavailable(what + ": proxyconnect tcp: " + std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  // Read exactly the answer's header: the TLS bytes that follow are not ours.
  std::string head;
  while (head.size() < 16384 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n <= 0) return Unavailable(what + ": proxyconnect tcp: " + (n == 0 ? "connection closed by proxy" : std::strerror(errno)));
    head += c;
  }
  std::string status_line = head.substr(0, head.find("\r\n"));
  size_t sp = status_line.find(' ');
  if (sp == std::string::npos || status_line.compare(sp + 1, 3, "200") != 0) {
    return Unavailable(what + ": proxyconnect tcp: " + (sp == std::string::npos ? status_line : status_line.substr(sp + 1)));
  }
  return base::OkStatus();
}

}  // namespace

base::Result<std::unique_ptr<PoolConn>> Client::Impl::Dial(const Target& target, const Proxy* proxy,
                                                           const std::string& what, std::stop_token cancel) {
  // The TCP connection goes to the proxy when there is one.
  const Target& t = proxy ? proxy->at : target;
  const std::string addr = (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" + t.port;
  const std::string target_addr =
      (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) + ":" + target.port;
  const auto deadline = std::chrono::steady_clock::now() + opts_.dial_timeout;
  if (!target.unix_path.empty()) return DialUnix(target, what, cancel);
  ssl::context* tls = nullptr;
  if (target.https) {
    auto ctx = Tls();
    if (!ctx.ok()) return ctx.status().WithContext(what);
    tls = *ctx;
  }
  if (opts_.dial && !proxy) return DialThroughHook(target, tls, target_addr, deadline, what, cancel);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  base::LookupResult found = base::Lookup(t.host, t.port, hints, deadline, cancel);
  if (found.timed_out()) return DeadlineExceeded(what + ": dial tcp " + addr + ": lookup " + t.host + ": i/o timeout");
  if (found.rc == EAI_CANCELED) return Cancelled(what + ": dial tcp " + addr + ": cancelled");
  if (!found.ok()) return Unavailable(what + ": dial tcp " + addr + ": lookup " + t.host + ": " + found.error());
  addrinfo* res = found.list.get();

  base::Status last = Unavailable(what + ": dial tcp " + addr + ": no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = ErrnoStatus(errno, what + ": dial tcp " + addr);
      continue;
    }
    auto conn = std::make_unique<PoolConn>();
    conn->stream = std::make_unique<Stream>(ioc_, fd, tls);  // owns fd from here on
    CancelHook hook(cancel, fd);
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        int n = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (n == 0 && !hook.cancelled()) return DeadlineExceeded(what + ": dial tcp " + addr + ": i/o timeout");
        socklen_t len = sizeof(err);
        if (n < 0) {
          err = errno;
        } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
          err = errno;
        }
      }
    }
    if (hook.cancelled()) return Cancelled(what + ": dial tcp " + addr + ": cancelled");
    if (err != 0) {
      std::string text = what + ": dial tcp " + addr + ": " + std::strerror(err);
      last = err == ECONNREFUSED ? base::Status(kErrConnectionRefused, std::move(text)) : Unavailable(std::move(text));
      continue;
    }
    SetBlocking(fd);
    SetNoDelay(fd);
    // A peer that vanished without a word is noticed, also behind a proxy;
    // without the probes the connection still works.
    (void)SetKeepAlive(fd, kClientKeepAlive);
    conn->peer = PeerAddress(fd);
    if (proxy && target.https) {
      SocketDeadline limit(fd, deadline - std::chrono::steady_clock::now());
      base::Status st = ConnectTunnel(fd, target, *proxy, what);
      if (hook.cancelled()) return Cancelled(what + ": proxyconnect tcp: cancelled");
      if (limit.fired()) return DeadlineExceeded(what + ": proxyconnect tcp: i/o timeout");
      if (!st.ok()) return st;
    }
    if (tls) {
      UNICORV_RETURN_IF_ERROR(Handshake(*conn, fd, target.host, target_addr, deadline, hook, what));
    }
    return conn;
  }
  return last;
}

base::Result<std::unique_ptr<PoolConn>> Client::Impl::DialThroughHook(const Target& target, ssl::context* tls,
                                                                      const std::string& target_addr,
                                                                      std::chrono::steady_clock::time_point deadline,
                                                                      const std::string& what, std::stop_token cancel) {
  auto dialed = opts_.dial(target.host, target.port, cancel);
  if (!dialed.ok()) return dialed.status().WithContext(what + ": dial " + target_addr);
  int fd = dialed->Release();
  auto conn = std::make_unique<PoolConn>();
  conn->stream = std::make_unique<Stream>(ioc_, fd, tls);  // owns fd from here on
  CancelHook hook(cancel, fd);
  SetBlocking(fd);
  conn->peer = PeerAddress(fd);
  if (tls) UNICORV_RETURN_IF_ERROR(Handshake(*conn, fd, target.host, target_addr, deadline, hook, what));
  return conn;
}

void Client::Impl::PrepareTls(SSL* h, const std::string& host) const {
  const std::string& name = opts_.tls && !opts_.tls->server_name.empty() ? opts_.tls->server_name : host;
  bool ip = IsIpLiteral(name);
  if (!ip) SSL_set_tlsext_host_name(h, name.c_str());
  if (!(opts_.tls && opts_.tls->insecure_skip_verify)) {
    X509_VERIFY_PARAM* param = SSL_get0_param(h);
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
  }
}

base::Status Client::Impl::Handshake(PoolConn& conn, int fd, const std::string& host, const std::string& addr,
                                     std::chrono::steady_clock::time_point deadline, const CancelHook& hook,
                                     const std::string& what) {
  SSL* h = conn.stream->ssl_handle();
  PrepareTls(h, host);
  // The dial's limit covers the handshake, which never gets more than its own.
  const auto now = std::chrono::steady_clock::now();
  SocketDeadline limit(fd, std::min(deadline - now, std::chrono::steady_clock::duration(kClientTlsHandshakeTimeout)));
  beast::error_code ec = conn.stream->Handshake(ssl::stream_base::client);
  if (hook.cancelled()) return Cancelled(what + ": TLS handshake with " + addr + ": cancelled");
  if (limit.fired()) return DeadlineExceeded(what + ": TLS handshake with " + addr + ": i/o timeout");
  if (ec) {
    std::string text = ec.message();
    long verify = SSL_get_verify_result(h);
    if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    return Unavailable(what + ": TLS handshake with " + addr + ": " + text);
  }
  return base::OkStatus();
}

base::Result<std::unique_ptr<PoolConn>> Client::Impl::DialUnix(const Target& t, const std::string& what,
                                                               std::stop_token cancel) {
  const std::string addr = "dial unix " + t.unix_path;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (t.unix_path.size() >= sizeof(sa.sun_path)) return InvalidArgument(what + ": " + addr + ": path too long");
  std::memcpy(sa.sun_path, t.unix_path.data(), t.unix_path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoStatus(errno, what + ": " + addr);
  ssl::context* tls = nullptr;
  if (t.https) {
    auto ctx = Tls();
    if (!ctx.ok()) {
      ::close(fd);
      return ctx.status().WithContext(what);
    }
    tls = *ctx;
  }
  auto conn = std::make_unique<PoolConn>();
  conn->stream = std::make_unique<Stream>(ioc_, fd, tls);  // owns fd
  CancelHook hook(cancel, fd);
  // A local connect does not wait on the network: it succeeds, or fails at once.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
    int err = errno;
    if (hook.cancelled()) return Cancelled(what + ": " + addr + ": cancelled");
    std::string text = what + ": " + addr + ": " + std::strerror(err);
    if (err == ECONNREFUSED || err == ENOENT) return base::Status(kErrConnectionRefused, std::move(text));
    return Unavailable(std::move(text));
  }
  conn->peer = t.unix_path;
  if (tls) {
    UNICORV_RETURN_IF_ERROR(Handshake(*conn, fd, t.host, t.unix_path,
                                      std::chrono::steady_clock::now() + opts_.dial_timeout, hook, what));
  }
  return conn;
}

base::Status Client::Impl::Fail(const Exchange& x, const beast::error_code& ec, bool timed_out) {
  if (x.hook && x.hook->cancelled()) return Cancelled(x.what + ": cancelled");
  if (timed_out) return DeadlineExceeded(x.what + ": timeout awaiting response headers");
  std::string peer = x.conn ? x.conn->peer : "";
  if (ec == bh::error::body_limit) {
    return ResourceExhausted(x.what + ": answer body larger than " + std::to_string(opts_.max_body_bytes) + " bytes");
  }
  if (ec == bh::error::header_limit) {
    return ResourceExhausted(x.what + ": answer header larger than 1 MiB, or a field of it larger than " +
                             std::to_string(kMaxFieldBytes) + " bytes");
  }
  std::string text = x.what + ": " + (peer.empty() ? "" : "read from " + peer + ": ") + ec.message();
  if (ec == net::error::connection_reset) return base::Status(kErrConnectionReset, std::move(text));
  return Unavailable(std::move(text));
}

base::Result<std::optional<Proxy>> Client::Impl::ProxyFor(std::string_view url, const std::string& what) {
  if (!opts_.proxy) return std::optional<Proxy>();
  auto chosen = opts_.proxy(url);
  if (!chosen.ok()) return chosen.status().WithContext(what);
  if (chosen->empty()) return std::optional<Proxy>();
  auto p = ParseProxy(*chosen);
  if (!p.ok()) return p.status().WithContext(what);
  return std::optional<Proxy>(std::move(p).value());
}

namespace {

// HTTP/1.1 framing of a request the client sends: its Host unless given,
// and a length for a body (or a method that carries one), never chunked.
void FrameRequest(bh::request<bh::string_body>& req, const std::string& authority) {
  req.version(11);
  if (req.find(bh::field::host) == req.end()) req.set(bh::field::host, authority);
  req.erase(bh::field::transfer_encoding);
  if (!req.body().empty() || req.method() == bh::verb::post || req.method() == bh::verb::put ||
      req.method() == bh::verb::patch) {
    req.content_length(req.body().size());
  } else {
    req.erase(bh::field::content_length);
  }
}

}  // namespace

base::Result<Client::Impl::Exchange> Client::Impl::Begin(std::string_view url, Request& req, std::stop_token cancel,
                                                         bool stream) {
  BeforeWait();  // the answer may need what this thread put off
  if (req.method() == bh::verb::unknown && req.method_string().empty()) req.method(bh::verb::get);
  std::string what = std::string(req.method_string().data(), req.method_string().size()) + " " + std::string(url);
  auto target = ParseUrl(url);
  if (!target.ok()) return target.status().WithContext(what);
  if (cancel.stop_requested()) return Cancelled(what + ": cancelled");

  UNICORV_ASSIGN_OR_RETURN(std::optional<Proxy> proxy, ProxyFor(url, what));
  std::string key = target->key;
  if (proxy) key += " via " + proxy->at.key;
  if (proxy && !target->https) {
    // A plain request goes to the proxy whole, in absolute form.
    req.target("http://" + target->authority + target->request_target);
    if (!proxy->credentials.empty()) req.set(bh::field::proxy_authorization, proxy->credentials);
  } else {
    req.target(target->request_target);
  }
  FrameRequest(req, target->authority);
  const bool close_after = !req.keep_alive();

  for (int attempt = 0;; ++attempt) {
    Exchange x;
    x.what = what;
    x.key = key;
    x.conn = attempt == 0 ? TakeIdle(key) : nullptr;
    const bool reused = x.conn != nullptr;
    if (!x.conn) {
      UNICORV_ASSIGN_OR_RETURN(x.conn, Dial(*target, proxy ? &*proxy : nullptr, what, cancel));
    }
    const int fd = x.conn->stream->fd();
    x.hook = std::make_unique<CancelHook>(cancel, fd);
    beast::error_code ec;
    bh::write(*x.conn->stream, req, ec);
    // A server may answer before the whole body is sent (413) and close:
    // read what it said before reporting the failed write.
    const beast::error_code write_ec = ec;
    if (write_ec && !x.hook->cancelled()) ec = {};
    SocketDeadline header_limit(fd, opts_.response_header_timeout);
    bool got_some = false;
    if (!ec) {
      // Skip interim answers (100 Continue) up to the final one.
      for (;;) {
        x.parser = std::make_unique<BoundedResponseParser>();
        x.parser->header_limit(1 << 20);
        if (stream) {
          // Not boost::none: this Boost compares a Content-Length against
          // an empty limit as exceeding it.
          x.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        } else {
          x.parser->body_limit(opts_.max_body_bytes);
        }
        if (req.method() == bh::verb::head) x.parser->skip(true);
        bh::read_header(*x.conn->stream, x.conn->buf, *x.parser, ec);
        got_some = got_some || x.parser->got_some();
        if (ec) break;
        unsigned status = x.parser->get().result_int();
        if (status < 100 || status >= 200 || status == 101) break;
      }
    }
    header_limit.Cancel();
    if (ec && write_ec) ec = write_ec;
    if (ec) {
      // A kept connection the server had closed meanwhile: try once more on a
      // new one when nothing came back and the request may be repeated.
      if (reused && !got_some && !x.hook->cancelled() && !header_limit.fired() && Idempotent(req.method()) &&
          attempt == 0) {
        continue;
      }
      return Fail(x, ec, header_limit.fired());
    }
    x.reusable = !close_after && !write_ec;
    return x;
  }
}

Client::Client(ClientOptions o) : impl_(std::make_shared<Impl>(std::move(o))) {}
Client::~Client() = default;

void Client::CloseIdleConnections() { impl_->CloseIdle(); }

base::Result<Response> Client::Do(std::string_view url, Request req, std::stop_token cancel) {
  UNICORV_ASSIGN_OR_RETURN(auto x, impl_->Begin(url, req, cancel, false));
  beast::error_code ec;
  if (!x.parser->is_done()) bh::read(*x.conn->stream, x.conn->buf, *x.parser, ec);
  if (ec) return impl_->Fail(x, ec, false);
  if (x.hook->cancelled()) return Cancelled(x.what + ": cancelled");
  Response res = x.parser->release();
  bool reusable = x.reusable && res.keep_alive() && !res.need_eof();
  x.hook.reset();  // before the connection can be used by another call
  if (reusable) impl_->Put(x.key, std::move(x.conn));
  return res;
}

namespace {

class ClientBodyStream final : public BodyStream {
  static constexpr size_t kStreamRead = 16 << 10;

 public:
  ClientBodyStream(std::shared_ptr<Client::Impl> client, Client::Impl::Exchange x)
      : client_(std::move(client)), x_(std::move(x)) {
    const auto& got = x_.parser->get();
    head_.base() = got.base();
  }

  const Response& Head() const override { return head_; }

  bool Ready() {
    if (!failed_.ok() || !x_.conn) return true;
    // Bytes left in the buffer may be a fragment that waits for the rest: only
    // what the socket has tells.
    if (!x_.parser->get().body().empty() || x_.parser->is_done()) return true;
    // Records read ahead of the one being taken count as here; a record that
    // carries no bytes of the body (a key update) does not.
    return x_.conn->stream->ReadableNow();
  }

  // The connection and what was read of the body so far, for a reader on
  // the loops; null when the body is over or failed.
  std::unique_ptr<ReadyBody> TakeReady();

  base::Result<std::string> Next() override {
    if (!failed_.ok()) return failed_;
    if (!x_.conn) return std::string();
    for (;;) {
      auto& body = x_.parser->get().body();
      if (!body.empty()) {
        std::string out = std::move(body);
        body.clear();
        return out;
      }
      if (x_.parser->is_done()) {
        bool reusable = x_.reusable && x_.parser->get().keep_alive() && !x_.parser->need_eof();
        x_.hook.reset();
        if (reusable) client_->Put(x_.key, std::move(x_.conn));
        x_.conn.reset();
        return std::string();
      }
      beast::error_code ec;
      // A read takes what one record holds, not the 512 bytes a small
      // buffer would ask for: a relayed stream passes on what each read gave.
      if (x_.conn->buf.capacity() - x_.conn->buf.size() < kStreamRead) {
        x_.conn->buf.reserve(x_.conn->buf.size() + kStreamRead);
      }
      bh::read_some(*x_.conn->stream, x_.conn->buf, *x_.parser, ec);
      if (ec) {
        failed_ = client_->Fail(x_, ec, false);
        x_.hook.reset();
        x_.conn.reset();
        return failed_;
      }
    }
  }

 private:
  std::shared_ptr<Client::Impl> client_;
  Client::Impl::Exchange x_;
  Response head_;
  base::Status failed_;
};

}  // namespace

// The rest of an answer's body parsed as it comes from a connection the
// loops drive.
class LoopBody final : public ReadyBody {
  static constexpr size_t kRead = 16 << 10;

 public:
  LoopBody(std::unique_ptr<HijackedConn> conn, std::unique_ptr<BoundedResponseParser> parser, std::string what,
           std::string ahead = "")
      : conn_(std::move(conn)), ready_(*AsReady(*conn_)), parser_(std::move(parser)), pending_(std::move(ahead)),
        what_(std::move(what)) {
    parser_->eager(true);
  }
  ~LoopBody() override { conn_->Close(); }

  base::Result<bool> TryNext(std::string& out) override {
    base::MutexLock l(mu_);
    if (!failed_.ok()) return failed_;
    for (;;) {
      auto& body = parser_->get().body();
      if (!body.empty()) {
        out.append(body);
        body.clear();
        return true;
      }
      if (parser_->is_done()) {
        conn_->Close();
        return false;
      }
      beast::error_code ec;
      if (!pending_.empty()) {
        size_t used = parser_->put(net::buffer(pending_), ec);
        pending_.erase(0, used);
        if (ec == bh::error::need_more) {
          ec = {};
        } else if (ec) {
          return Failed(ec.message());
        }
        if (used > 0) continue;
      }
      char buf[kRead];
      auto n = ready_.TryRead(buf, sizeof(buf));
      if (!n.ok()) {
        if (base::Is(n.status(), kErrWouldBlock)) return n.status();
        return Failed(n.status().message());
      }
      if (*n == 0) {
        // A body ended by the close is whole; any other is cut short.
        parser_->put_eof(ec);
        if (ec) return Failed(ec.message());
        continue;
      }
      pending_.append(buf, *n);
    }
  }

  void WhenReadable(std::function<void()> f) override { ready_.WhenReadable(std::move(f)); }
  void Close() override { conn_->Close(); }

 private:
  base::Status Failed(const std::string& why) REQUIRES(mu_) {
    failed_ = Unavailable(what_ + ": " + why);
    conn_->Close();
    return failed_;
  }

  const std::unique_ptr<HijackedConn> conn_;
  ReadyConn& ready_;
  base::Mutex mu_;
  std::unique_ptr<BoundedResponseParser> parser_ GUARDED_BY(mu_);
  std::string pending_ GUARDED_BY(mu_);  // read, not yet taken by the parser
  base::Status failed_ GUARDED_BY(mu_);
  const std::string what_;
};

std::unique_ptr<ReadyBody> ClientBodyStream::TakeReady() {
  if (!failed_.ok() || !x_.conn) return nullptr;
  x_.hook.reset();  // the taker ends the connection on its own
  std::string ahead(static_cast<const char*>(x_.conn->buf.data().data()), x_.conn->buf.size());
  ConnInfo info;
  info.remote_addr = x_.conn->peer;
  auto conn = NewHijackedConn(x_.conn->stream->Detach(), std::move(ahead), std::move(info),
                              base::clock::RealClock::Get(), nullptr);
  x_.conn.reset();
  failed_ = FailedPrecondition(x_.what + ": the body was handed over");
  return std::make_unique<LoopBody>(std::move(conn), std::move(x_.parser), x_.what);
}

std::unique_ptr<ReadyBody> TakeReadyBody(BodyStream& s) {
  auto* c = dynamic_cast<ClientBodyStream*>(&s);
  return c ? c->TakeReady() : nullptr;
}

bool BodyReady(BodyStream& s) {
  auto* c = dynamic_cast<ClientBodyStream*>(&s);
  return c != nullptr && c->Ready();
}

base::Result<std::unique_ptr<HijackedConn>> Client::Impl::DialRaw(std::string_view url, std::stop_token cancel) {
  BeforeWait();
  std::string what = "dial " + std::string(url);
  UNICORV_ASSIGN_OR_RETURN(Target t, ParseUrl(url));
  // An https target is reached through the configured proxy's CONNECT
  // tunnel, its TLS session running inside it; plain targets are dialled.
  std::optional<Proxy> proxy;
  if (t.https && t.unix_path.empty()) {
    UNICORV_ASSIGN_OR_RETURN(proxy, ProxyFor(url, what));
  }
  UNICORV_ASSIGN_OR_RETURN(auto conn, Dial(t, proxy ? &*proxy : nullptr, what, cancel));
  ConnInfo info;
  info.remote_addr = conn->peer;
  info.local_addr = LocalAddress(conn->stream->fd());
  info.tls = t.https;
  return NewHijackedConn(conn->stream->Detach(), "", std::move(info), base::clock::RealClock::Get(), nullptr);
}

base::Result<std::unique_ptr<HijackedConn>> Client::DialRaw(std::string_view url, std::stop_token cancel) {
  return impl_->DialRaw(url, cancel);
}

base::Result<std::unique_ptr<BodyStream>> Client::Open(std::string_view url, Request req, std::stop_token cancel) {
  UNICORV_ASSIGN_OR_RETURN(auto x, impl_->Begin(url, req, cancel, true));
  return std::unique_ptr<BodyStream>(std::make_unique<ClientBodyStream>(impl_, std::move(x)));
}

namespace {

// One exchange opened on the loops: the connect, the TLS handshake (run by
// the session's first write and reads), the request and the answer's header,
// each step tried without waiting and taken up again from the connection's
// loop. Its deadline and its cancellation close the connection.
class LoopOpen final : public std::enable_shared_from_this<LoopOpen> {
  static constexpr size_t kRead = 16 << 10;
  static constexpr size_t kMaxHead = 1 << 20;

 public:
  using Done = std::function<void(base::Result<Opened>)>;

  LoopOpen(std::shared_ptr<Client::Impl> client, Target t, std::string what, std::string request, bool head,
           Done done)
      : client_(std::move(client)), target_(std::move(t)), what_(std::move(what)), request_(std::move(request)),
        head_(head), done_(std::move(done)) {}

  void Start(std::stop_token cancel, std::chrono::milliseconds head_timeout) {
    std::weak_ptr<LoopOpen> weak = weak_from_this();
    ssl::context* tls = nullptr;
    base::Status bad;
    if (target_.https) {
      auto ctx = client_->Tls();
      if (ctx.ok()) {
        tls = *ctx;
      } else {
        bad = ctx.status().WithContext(what_);
      }
    }
    {
      base::MutexLock l(mu_);
      tls_ = tls;
      addr_ = !target_.unix_path.empty() ? "unix " + target_.unix_path
              : (target_.host.find(':') != std::string::npos ? "[" + target_.host + "]" : target_.host) + ":" +
                    target_.port;
      if (!bad.ok()) return FailLocked(bad);
      // The timers only hand their news to a loop: they run under the
      // clock's lock, which stopping them takes.
      if (head_timeout.count() > 0) {
        timer_ = base::clock::RealClock::Get().AfterFunc(head_timeout, [weak] {
          net::post(Loops::Get().Next(), [weak] {
            if (auto self = weak.lock()) self->Fail(DeadlineExceeded(self->what_ + ": timeout awaiting response headers"));
          });
        });
      }
      // The connect and the TLS handshake get the dial's limit (the
      // handshake no more than its own), as a dial on a thread does; the
      // handshake is over once the session took the request's first bytes.
      auto dial_limit = client_->opts_.dial_timeout;
      if (target_.https) dial_limit = std::min<std::chrono::milliseconds>(dial_limit, kClientTlsHandshakeTimeout);
      if (dial_limit.count() > 0) {
        dial_timer_ = base::clock::RealClock::Get().AfterFunc(dial_limit, [weak] {
          net::post(Loops::Get().Next(), [weak] {
            auto self = weak.lock();
            if (!self) return;
            base::MutexLock l(self->mu_);
            if (self->written_ > 0) return;
            if (self->resolving_) {
              return self->FailLocked(DeadlineExceeded(self->what_ + ": dial tcp " + self->addr_ + ": lookup " +
                                                       self->target_.host + ": i/o timeout"));
            }
            self->FailLocked(DeadlineExceeded(self->what_ + (self->target_.https ? ": TLS handshake with " : ": dial tcp ") +
                                              self->addr_ + ": i/o timeout"));
          });
        });
      }
    }
    // The cancel, too, only hands its news to a loop: it may fire on the
    // clock's thread (a request's deadline), under the lock the timers'
    // stop takes.
    on_cancel_.emplace(std::move(cancel), [weak] {
      net::post(Loops::Get().Next(), [weak] {
        if (auto self = weak.lock()) self->Fail(Cancelled(self->what_ + ": cancelled"));
      });
    });
    if (!target_.unix_path.empty()) {
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      if (target_.unix_path.size() >= sizeof(sa.sun_path)) return Fail(InvalidArgument(what_ + ": path too long"));
      std::memcpy(sa.sun_path, target_.unix_path.data(), target_.unix_path.size());
      return Connect({{AF_UNIX, std::string(reinterpret_cast<const char*>(&sa), sizeof(sa))}});
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    // A name is looked up on the lookups' pool, not on this thread; the
    // dial's limit (above) bounds the wait, the cancel ends it.
    {
      base::MutexLock l(mu_);
      resolving_ = true;
    }
    auto self = shared_from_this();
    base::LookupThen(target_.host, target_.port, hints, [self](base::LookupResult found) {
      auto result = std::make_shared<base::LookupResult>(std::move(found));
      net::post(Loops::Get().Next(), [self, result] { self->Resolved(std::move(*result)); });
    });
  }

 private:
  struct Addr {
    int family;
    std::string sa;
  };

  void Resolved(base::LookupResult found) {
    std::vector<Addr> addrs;
    {
      base::MutexLock l(mu_);
      resolving_ = false;
      if (finished_) return;
      if (!found.ok()) {
        return FailLocked(Unavailable(what_ + ": dial tcp " + addr_ + ": lookup " + target_.host + ": " + found.error()));
      }
    }
    for (addrinfo* ai = found.list.get(); ai; ai = ai->ai_next) {
      addrs.push_back({ai->ai_family, std::string(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen)});
    }
    Connect(std::move(addrs));
  }

  void Connect(std::vector<Addr> addrs) {
    base::MutexLock l(mu_);
    if (finished_) return;
    addrs_ = std::move(addrs);
    last_ = Unavailable(what_ + ": dial tcp " + addr_ + ": no address");
    ConnectNextLocked();
  }

  // Begins the connect to the next address; the failure of the last one
  // ends the exchange.
  void ConnectNextLocked() REQUIRES(mu_) {
    for (;;) {
      conn_.reset();
      ready_ = nullptr;
      if (next_addr_ >= addrs_.size()) return FailLocked(last_);
      const Addr& a = addrs_[next_addr_++];
      int fd = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        last_ = ErrnoStatus(errno, what_ + ": dial tcp " + addr_);
        continue;
      }
      Stream stream(client_->ioc(), fd, tls_);  // owns fd
      if (::connect(fd, reinterpret_cast<const sockaddr*>(a.sa.data()), static_cast<socklen_t>(a.sa.size())) != 0 &&
          errno != EINPROGRESS) {
        const int err = errno;
        std::string text = what_ + ": dial " + addr_ + ": " + std::strerror(err);
        last_ = err == ECONNREFUSED || err == ENOENT ? base::Status(kErrConnectionRefused, std::move(text))
                                                     : Unavailable(std::move(text));
        continue;
      }
      if (a.family != AF_UNIX) {
        SetNoDelay(fd);
        (void)SetKeepAlive(fd, kClientKeepAlive);
      }
      if (SSL* h = stream.ssl_handle()) {
        client_->PrepareTls(h, target_.host);
        SSL_set_connect_state(h);
      }
      ConnInfo info;
      info.remote_addr = addr_;
      info.tls = tls_ != nullptr;
      conn_ = NewHijackedConn(stream.Detach(), "", std::move(info), base::clock::RealClock::Get(), nullptr);
      ready_ = AsReady(*conn_);
      written_ = 0;
      return StepLocked();
    }
  }

  void Step() {
    base::MutexLock l(mu_);
    if (!finished_) StepLocked();
  }

  void StepLocked() REQUIRES(mu_) {
    auto self = shared_from_this();
    while (written_ < request_.size()) {
      auto n = ready_->TryWrite(std::string_view(request_).substr(written_));
      if (n.ok()) {
        written_ += *n;
        continue;
      }
      if (base::Is(n.status(), kErrWouldBlock)) return ready_->WhenWritable([self] { self->Step(); });
      // Nothing went: the address did not take the connection (or its
      // handshake); the next one may.
      last_ = Unavailable(what_ + ": " + n.status().message());
      if (written_ == 0) return ConnectNextLocked();
      return FailLocked(last_);
    }
    for (;;) {
      if (!parser_) {
        parser_ = std::make_unique<BoundedResponseParser>();
        parser_->header_limit(kMaxHead);
        parser_->eager(false);
        // Not boost::none: this Boost compares a Content-Length against an
        // empty limit as exceeding it.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        if (head_) parser_->skip(true);
      }
      if (!pending_.empty()) {
        beast::error_code ec;
        size_t used = parser_->put(net::buffer(pending_), ec);
        pending_.erase(0, used);
        if (ec && ec != bh::error::need_more) return FailLocked(Unavailable(what_ + ": " + ec.message()));
        if (parser_->is_header_done()) {
          unsigned status = parser_->get().result_int();
          if (status >= 100 && status < 200 && status != 101) {
            parser_.reset();  // an interim answer (100 Continue): the final one follows
            continue;
          }
          return HeadLocked();
        }
        if (used > 0 && !pending_.empty()) continue;
      }
      char buf[kRead];
      auto n = ready_->TryRead(buf, sizeof(buf));
      if (!n.ok()) {
        if (base::Is(n.status(), kErrWouldBlock)) return ready_->WhenReadable([self] { self->Step(); });
        return FailLocked(Unavailable(what_ + ": " + n.status().message()));
      }
      if (*n == 0) return FailLocked(Unavailable(what_ + ": read from " + addr_ + ": EOF"));
      pending_.append(buf, *n);
    }
  }

  void HeadLocked() REQUIRES(mu_) {
    finished_ = true;
    if (timer_) timer_->Stop();
    if (dial_timer_) dial_timer_->Stop();
    Opened out;
    out.head.base() = parser_->get().base();
    out.body = std::make_unique<LoopBody>(std::move(conn_), std::move(parser_), what_, std::move(pending_));
    Hand(std::move(out));
  }

  void Fail(base::Status st) {
    base::MutexLock l(mu_);
    FailLocked(std::move(st));
  }

  void FailLocked(base::Status st) REQUIRES(mu_) {
    if (finished_) return;
    finished_ = true;
    if (timer_) timer_->Stop();
    if (dial_timer_) dial_timer_->Stop();
    if (conn_) conn_->Close();
    Hand(std::move(st));
  }

  // `done` runs on a loop, never under the caller's locks.
  void Hand(base::Result<Opened> r) REQUIRES(mu_) {
    auto result = std::make_shared<base::Result<Opened>>(std::move(r));
    net::post(Loops::Get().Next(), [done = std::move(done_), result] { done(std::move(*result)); });
  }

  const std::shared_ptr<Client::Impl> client_;
  const Target target_;
  const std::string what_;
  const std::string request_;
  const bool head_;
  ssl::context* tls_ GUARDED_BY(mu_) = nullptr;
  std::string addr_ GUARDED_BY(mu_);
  std::vector<Addr> addrs_ GUARDED_BY(mu_);
  std::unique_ptr<base::clock::Timer> timer_, dial_timer_;
  std::optional<std::stop_callback<std::function<void()>>> on_cancel_;
  base::Mutex mu_;
  Done done_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false;
  bool resolving_ GUARDED_BY(mu_) = false;  // the name is being looked up
  size_t next_addr_ GUARDED_BY(mu_) = 0;
  base::Status last_ GUARDED_BY(mu_);
  std::unique_ptr<HijackedConn> conn_ GUARDED_BY(mu_);
  ReadyConn* ready_ GUARDED_BY(mu_) = nullptr;
  size_t written_ GUARDED_BY(mu_) = 0;
  std::unique_ptr<BoundedResponseParser> parser_ GUARDED_BY(mu_);
  std::string pending_ GUARDED_BY(mu_);
};

// A connection dialled on the loops as Impl::Dial dials one on a thread: the
// name looked up on the lookups' pool, each address's connect and then the
// TLS handshake taken up from a loop when the socket is ready, within the
// same limits (the dial's for all of it, the handshake no more than its
// own) and failing in the same words.
class LoopDial final : public std::enable_shared_from_this<LoopDial> {
 public:
  using Done = std::function<void(base::Result<std::unique_ptr<HijackedConn>>)>;

  LoopDial(std::shared_ptr<Client::Impl> client, Target t, std::string what, ssl::context* tls, Done done)
      : client_(std::move(client)), target_(std::move(t)), what_(std::move(what)), tls_(tls), done_(std::move(done)) {
    addr_ = (target_.host.find(':') != std::string::npos ? "[" + target_.host + "]" : target_.host) + ":" +
            target_.port;
  }

  void Start(std::stop_token cancel) {
    std::weak_ptr<LoopDial> weak = weak_from_this();
    {
      base::MutexLock l(mu_);
      deadline_ = base::clock::RealClock::Get().SteadyNow() + client_->opts_.dial_timeout;
      ArmLocked(client_->opts_.dial_timeout);
    }
    // Handed to a loop, as the timer's news: the cancel may fire on the
    // clock's thread, under the lock the timer's stop takes.
    on_cancel_.emplace(std::move(cancel), [weak] {
      net::post(Loops::Get().Next(), [weak] {
        auto self = weak.lock();
        if (!self) return;
        base::MutexLock l(self->mu_);
        self->FailLocked(Cancelled(self->what_ + (self->handshaking_ ? ": TLS handshake with " : ": dial tcp ") +
                                   self->addr_ + ": cancelled"));
      });
    });
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    auto self = shared_from_this();
    base::LookupThen(target_.host, target_.port, hints, [self](base::LookupResult found) {
      auto result = std::make_shared<base::LookupResult>(std::move(found));
      net::post(Loops::Get().Next(), [self, result] { self->Resolved(std::move(*result)); });
    });
  }

 private:
  // Waits for one socket from a loop: a duplicate of its descriptor, so
  // that closing the watch leaves the socket open.
  struct Watch {
    explicit Watch(net::io_context& c) : ioc(c) {}
    net::io_context& ioc;
    std::optional<net::posix::stream_descriptor> d;
  };

  void Resolved(base::LookupResult found) {
    base::MutexLock l(mu_);
    resolved_ = true;
    if (finished_) return;
    if (!found.ok()) {
      return FailLocked(Unavailable(what_ + ": dial tcp " + addr_ + ": lookup " + target_.host + ": " + found.error()));
    }
    for (addrinfo* ai = found.list.get(); ai; ai = ai->ai_next) {
      addrs_.push_back({ai->ai_family, std::string(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen)});
    }
    last_ = Unavailable(what_ + ": dial tcp " + addr_ + ": no address");
    ConnectNextLocked();
  }

  void ConnectNextLocked() REQUIRES(mu_) {
    for (;;) {
      CloseLocked();
      if (next_addr_ >= addrs_.size()) return FailLocked(last_);
      const auto& [family, sa] = addrs_[next_addr_++];
      int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        last_ = ErrnoStatus(errno, what_ + ": dial tcp " + addr_);
        continue;
      }
      stream_ = std::make_unique<Stream>(client_->ioc(), fd, tls_);  // owns fd
      if (::connect(fd, reinterpret_cast<const sockaddr*>(sa.data()), static_cast<socklen_t>(sa.size())) == 0) {
        return ConnectedLocked();
      }
      if (errno == EINPROGRESS) return WaitLocked(POLLOUT, &LoopDial::ConnectDoneLocked);
      ConnectFailedLocked(errno);
    }
  }

  void ConnectDoneLocked() REQUIRES(mu_) {
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(stream_->fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return ConnectedLocked();
    ConnectFailedLocked(err);
    ConnectNextLocked();
  }

  void ConnectFailedLocked(int err) REQUIRES(mu_) {
    std::string text = what_ + ": dial tcp " + addr_ + ": " + std::strerror(err);
    last_ = err == ECONNREFUSED ? base::Status(kErrConnectionRefused, std::move(text)) : Unavailable(std::move(text));
  }

  void ConnectedLocked() REQUIRES(mu_) {
    const int fd = stream_->fd();
    SetNoDelay(fd);
    // A peer that vanished without a word is noticed; without the probes
    // the connection still works.
    (void)SetKeepAlive(fd, kClientKeepAlive);
    peer_ = PeerAddress(fd);
    if (!tls_) return DoneLocked();
    SSL* h = stream_->ssl_handle();
    client_->PrepareTls(h, target_.host);
    SSL_set_connect_state(h);
    handshaking_ = true;
    // The dial's limit covers the handshake, which never gets more than its own.
    const auto left = deadline_ - base::clock::RealClock::Get().SteadyNow();
    ArmLocked(std::chrono::ceil<std::chrono::milliseconds>(
        std::min(left, std::chrono::steady_clock::duration(kClientTlsHandshakeTimeout))));
    HandshakeLocked();
  }

  void HandshakeLocked() REQUIRES(mu_) {
    short want = 0;
    beast::error_code ec;
    if (stream_->TryConnect(want, ec)) return DoneLocked();
    if (!ec) return WaitLocked(want, &LoopDial::HandshakeLocked);
    std::string text = ec.message();
    long verify = SSL_get_verify_result(stream_->ssl_handle());
    if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    FailLocked(Unavailable(what_ + ": TLS handshake with " + addr_ + ": " + text));
  }

  // `then` under the lock once the socket is ready for `want`, unless the
  // dial ended meanwhile.
  void WaitLocked(short want, void (LoopDial::*then)()) REQUIRES(mu_) {
    if (!watch_) {
      watch_ = std::make_shared<Watch>(Loops::Get().Next());
      int dup = ::fcntl(stream_->fd(), F_DUPFD_CLOEXEC, 0);
      if (dup < 0) return FailLocked(ErrnoStatus(errno, what_ + ": dial tcp " + addr_));
      watch_->d.emplace(watch_->ioc, dup);
    }
    auto kind = (want & POLLOUT) ? net::posix::descriptor_base::wait_write : net::posix::descriptor_base::wait_read;
    // Registered from the loop: the descriptor is the loop's alone.
    net::post(watch_->ioc, [w = watch_, kind, self = shared_from_this(), gen = gen_, then] {
      if (!w->d || !w->d->is_open()) return;
      w->d->async_wait(kind, [self, gen, then](const beast::error_code&) {
        base::MutexLock l(self->mu_);
        if (self->finished_ || gen != self->gen_) return;
        ((*self).*then)();
      });
    });
  }

  // The socket of the address tried so far closed, and its watch.
  void CloseLocked() REQUIRES(mu_) {
    ++gen_;
    handshaking_ = false;
    if (watch_) {
      net::post(watch_->ioc, [w = watch_] { w->d.reset(); });
      watch_.reset();
    }
    stream_.reset();
  }

  // The timer's limit from now; the one before stops.
  void ArmLocked(std::chrono::milliseconds d) REQUIRES(mu_) {
    if (timer_) timer_->Stop();
    timer_.reset();
    if (d.count() <= 0) d = std::chrono::milliseconds(1);
    std::weak_ptr<LoopDial> weak = weak_from_this();
    // The timer only hands its news to a loop: it runs under the clock's
    // lock, which stopping it takes.
    timer_ = base::clock::RealClock::Get().AfterFunc(d, [weak] {
      net::post(Loops::Get().Next(), [weak] {
        auto self = weak.lock();
        if (!self) return;
        base::MutexLock l(self->mu_);
        if (!self->resolved_) {
          return self->FailLocked(DeadlineExceeded(self->what_ + ": dial tcp " + self->addr_ + ": lookup " +
                                                   self->target_.host + ": i/o timeout"));
        }
        self->FailLocked(DeadlineExceeded(self->what_ + (self->handshaking_ ? ": TLS handshake with " : ": dial tcp ") +
                                          self->addr_ + ": i/o timeout"));
      });
    });
  }

  void DoneLocked() REQUIRES(mu_) {
    ConnInfo info;
    info.remote_addr = peer_;
    info.local_addr = LocalAddress(stream_->fd());
    info.tls = target_.https;
    auto conn = NewHijackedConn(stream_->Detach(), "", std::move(info), base::clock::RealClock::Get(), nullptr);
    Hand(std::move(conn));
  }

  void FailLocked(base::Status st) REQUIRES(mu_) {
    if (finished_) return;
    Hand(std::move(st));
  }

  // `done` runs on a loop, never under the caller's locks.
  void Hand(base::Result<std::unique_ptr<HijackedConn>> r) REQUIRES(mu_) {
    finished_ = true;
    if (timer_) timer_->Stop();
    CloseLocked();
    auto result = std::make_shared<base::Result<std::unique_ptr<HijackedConn>>>(std::move(r));
    net::post(Loops::Get().Next(), [done = std::move(done_), result] { done(std::move(*result)); });
  }

  const std::shared_ptr<Client::Impl> client_;
  const Target target_;
  const std::string what_;
  ssl::context* const tls_;
  std::string addr_;  // host:port
  std::optional<std::stop_callback<std::function<void()>>> on_cancel_;
  base::Mutex mu_;
  Done done_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point deadline_ GUARDED_BY(mu_);
  std::unique_ptr<base::clock::Timer> timer_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false;
  bool resolved_ GUARDED_BY(mu_) = false;
  bool handshaking_ GUARDED_BY(mu_) = false;
  std::vector<std::pair<int, std::string>> addrs_ GUARDED_BY(mu_);  // family, sockaddr
  size_t next_addr_ GUARDED_BY(mu_) = 0;
  base::Status last_ GUARDED_BY(mu_);
  std::unique_ptr<Stream> stream_ GUARDED_BY(mu_);
  std::string peer_ GUARDED_BY(mu_);
  std::shared_ptr<Watch> watch_ GUARDED_BY(mu_);
  uint64_t gen_ GUARDED_BY(mu_) = 0;  // of the socket watched
};

}  // namespace

bool OpensOnLoop(const Client& c, std::string_view url) {
  std::shared_ptr<Client::Impl> impl = StateOf(c);
  if (!impl || impl->opts_.dial) return false;
  auto target = ParseUrl(url);
  if (!target.ok() || !impl->opts_.proxy || !target->unix_path.empty()) return true;  // a bad URL fails on the loop
  auto chosen = impl->opts_.proxy(url);
  return !chosen.ok() || chosen->empty();
}

bool OpenOnLoop(Client& c, std::string_view url, Request req, std::stop_token cancel,
                std::chrono::milliseconds head_timeout, std::function<void(base::Result<Opened>)> done) {
  std::shared_ptr<Client::Impl> impl = StateOf(c);
  if (!impl || impl->opts_.dial) return false;
  if (req.method() == bh::verb::unknown && req.method_string().empty()) req.method(bh::verb::get);
  std::string what = std::string(req.method_string().data(), req.method_string().size()) + " " + std::string(url);
  auto target = ParseUrl(url);
  auto fail = [&](base::Status st) {
    net::post(Loops::Get().Next(), [done = std::move(done), st = std::move(st)] { done(st); });
    return true;
  };
  if (!target.ok()) return fail(target.status().WithContext(what));
  if (impl->opts_.proxy && target->unix_path.empty()) {
    auto chosen = impl->opts_.proxy(url);
    if (!chosen.ok()) return fail(chosen.status().WithContext(what));
    if (!chosen->empty()) return false;
  }
  if (cancel.stop_requested()) return fail(Cancelled(what + ": cancelled"));
  BeforeWait();  // the answer may need what this thread put off
  req.target(target->request_target);
  FrameRequest(req, target->authority);
  std::ostringstream wire;
  wire << req;
  const bool head = req.method() == bh::verb::head;
  auto open = std::make_shared<LoopOpen>(std::move(impl), std::move(target).value(), std::move(what), wire.str(), head,
                                         std::move(done));
  open->Start(std::move(cancel), head_timeout);
  return true;
}

bool DialOnLoop(Client& c, std::string_view url, std::stop_token cancel,
                std::function<void(base::Result<std::unique_ptr<HijackedConn>>)> done) {
  std::shared_ptr<Client::Impl> impl = StateOf(c);
  if (!impl || impl->opts_.dial) return false;
  std::string what = "dial " + std::string(url);
  auto fail = [&](base::Status st) {
    net::post(Loops::Get().Next(), [done = std::move(done), st = std::move(st)] { done(st); });
    return true;
  };
  auto target = ParseUrl(url);
  if (!target.ok()) return fail(target.status());
  if (!target->unix_path.empty()) return false;
  ssl::context* tls = nullptr;
  if (target->https) {
    // An https target behind a proxy is reached through its tunnel: DialRaw's.
    if (impl->opts_.proxy) {
      auto chosen = impl->opts_.proxy(url);
      if (!chosen.ok()) return fail(chosen.status().WithContext(what));
      if (!chosen->empty()) return false;
    }
    auto ctx = impl->Tls();
    if (!ctx.ok()) return fail(ctx.status().WithContext(what));
    tls = *ctx;
  }
  BeforeWait();  // the connection's first use may need what this thread put off
  auto dial = std::make_shared<LoopDial>(std::move(impl), std::move(target).value(), std::move(what), tls,
                                         std::move(done));
  dial->Start(std::move(cancel));
  return true;
}

}  // namespace unicorv::base::http
