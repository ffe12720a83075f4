#include "base/mutex.h"
#include "base/clock/clock.h"
#include "client/rest/http2_transport.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include "base/http/conn.h"
#include "base/log.h"
#include "base/lookup.h"
#include "client/rest/http2_conn.h"
#include "machinery/util/framer/ready.h"

namespace unicorv::client::rest {
namespace {

namespace framer = machinery::util::framer;

// A stream the server refused unprocessed (GOAWAY before it, or
// REFUSED_STREAM): safe to send again.
inline constexpr base::ErrorKind kErrStreamRefused{base::Code::kUnavailable, "http2: stream refused by the server"};

constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnWindow = 16 << 20;

struct Target {
  std::string host, port, authority, path;
};

base::Result<Target> ParseURL(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (url.rfind(kScheme, 0) != 0) return base::InvalidArgument("http2: not an https URL: " + url);
  std::string rest = url.substr(kScheme.size());
  size_t slash = rest.find_first_of("/?");
  Target t;
  t.authority = rest.substr(0, slash);
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (t.path[0] == '?') t.path = "/" + t.path;
  std::string_view hp = t.authority;
  if (hp.starts_with('[')) {
    size_t close = hp.find(']');
    if (close == hp.npos) return base::InvalidArgument("http2: bad host in " + url);
    t.host = std::string(hp.substr(1, close - 1));
    if (close + 1 < hp.size() && hp[close + 1] == ':') t.port = std::string(hp.substr(close + 2));
  } else if (size_t colon = hp.rfind(':'); colon != hp.npos) {
    t.host = std::string(hp.substr(0, colon));
    t.port = std::string(hp.substr(colon + 1));
  } else {
    t.host = std::string(hp);
  }
  if (t.port.empty()) t.port = "443";
  if (t.host.empty()) return base::InvalidArgument("http2: no host in " + url);
  return t;
}

bool IsIPLiteral(const std::string& s) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

// Connection-level fields that HTTP/2 forbids.
bool Hop(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "host" || lower == "te";
}

constexpr size_t kMaxAnswerHeaderBytes = 1 << 20;

struct Stream {
  int32_t id = -1;
  int status = 0;
  Header header;
  size_t header_bytes = 0;  // as the server's limit counts them
  bool headers_done = false;
  std::deque<std::string> chunks;
  size_t unread = 0;  // bytes in chunks, not yet handed back to flow control
  bool eof = false;
  bool sent_any_frame = false;
  base::Status err;
  std::shared_ptr<const std::string> body;
  size_t body_off = 0;
  // The body's readiness callback: runs under the connection's mu when
  // bytes, the end or an error arrive.
  std::function<void()> ready;

  void Ready() {
    if (ready) ready();
  }
};

class ClientConn final : public h2::Conn {
 public:
  using h2::Conn::Conn;
  ~ClientConn() override { Stop(); }

  // Under mu: whether a new stream may go on this connection.
  bool Usable() REQUIRES(mu) {
    return !ended && !goaway && session && nghttp2_session_check_request_allowed(session) != 0;
  }

  static base::Result<std::shared_ptr<ClientConn>> Make(int fd, SSL* ssl);

  // Under mu: ends the stream from our side (the reader left, or the request
  // was cancelled) and hands its unread bytes back to flow control.
  // `drop`: the reader is gone, so bytes already received go too.
  void Abandon(Stream& s, base::Status why, bool drop) REQUIRES(mu) {
    bool finished = s.eof || !s.err.ok();
    if (finished && !drop) return;
    if (s.unread > 0 && session && !ended) nghttp2_session_consume_connection(session, s.unread);
    s.unread = 0;
    s.chunks.clear();
    if (finished) return;
    s.err = std::move(why);
    if (s.id > 0 && session && !ended) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
    s.Ready();
    cv.NotifyAll();
    Wake();
  }

  bool goaway GUARDED_BY(mu) = false;
  std::map<int32_t, std::shared_ptr<Stream>> streams GUARDED_BY(mu);

 protected:
  void OnEnded(const base::Status& st) override REQUIRES(mu) {
    goaway = true;
    for (auto& [id, s] : streams) {
      if (s->eof || !s->err.ok()) continue;
      s->err = base::Status(kErrConnectionReset, st.message());
      s->Ready();
    }
    streams.clear();
  }
};

Stream* Find(ClientConn* c, int32_t id) REQUIRES(c->mu) {
  auto it = c->streams.find(id);
  return it == c->streams.end() ? nullptr : it->second.get();
}

// The session callbacks below run inside nghttp2 calls, which are only made
// under the connection's mu; the analysis cannot follow the callback.
int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
             size_t valuelen, uint8_t, void* user) NO_THREAD_SAFETY_ANALYSIS {
  auto* c = static_cast<ClientConn*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* s = Find(c, frame->hd.stream_id);
  if (!s || s->headers_done) return 0;  // trailers are dropped
  // A server's answer header is bounded as a request's is: past it the
  // stream is reset and the request fails, not the client's memory.
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > kMaxAnswerHeaderBytes) {
    if (s->err.ok()) s->err = base::ResourceExhausted("http2: answer header larger than 1 MiB");
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    s->status = std::atoi(v.c_str());
  } else if (!n.starts_with(':')) {
    s->header.Add(n, std::move(v));
  }
  return 0;
}

int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) NO_THREAD_SAFETY_ANALYSIS {
  auto* c = static_cast<ClientConn*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    c->goaway = true;
    return 0;
  }
  Stream* s = Find(c, frame->hd.stream_id);
  if (!s) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !s->headers_done) {
    if (s->status >= 100 && s->status < 200) {
      s->status = 0;  // an interim answer; the real one follows
      s->header = Header();
      s->header_bytes = 0;
    } else {
      s->headers_done = true;
    }
  }
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    s->eof = true;
    s->Ready();
  }
  return 0;
}

int OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) NO_THREAD_SAFETY_ANALYSIS {
  auto* c = static_cast<ClientConn*>(user);
  Stream* s = Find(c, id);
  if (!s || !s->err.ok()) {
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  s->chunks.emplace_back(reinterpret_cast<const char*>(data), len);
  s->unread += len;
  s->Ready();
  return 0;
}

int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) NO_THREAD_SAFETY_ANALYSIS {
  auto* c = static_cast<ClientConn*>(user);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  Stream& s = *it->second;
  if (!s.eof && s.err.ok()) {
    // Streams above a GOAWAY's last id are closed as refused too; any other
    // stream may have been processed, so it is never sent again.
    if (code == NGHTTP2_REFUSED_STREAM) {
      s.err = base::Status(kErrStreamRefused);
    } else {
      s.err = base::Status(kErrConnectionReset, std::string("http2: stream reset by the server: ") +
                                                    nghttp2_http2_strerror(code));
    }
    s.Ready();
  }
  c->streams.erase(it);
  return 0;
}

ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source* src,
                 void*) NO_THREAD_SAFETY_ANALYSIS {
  auto* s = static_cast<Stream*>(src->ptr);
  size_t n = std::min(len, s->body->size() - s->body_off);
  std::memcpy(buf, s->body->data() + s->body_off, n);
  s->body_off += n;
  if (s->body_off == s->body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

nghttp2_session_callbacks* Callbacks() {
  static nghttp2_session_callbacks* cbs = [] {
    nghttp2_session_callbacks* c;
    nghttp2_session_callbacks_new(&c);
    nghttp2_session_callbacks_set_on_header_callback(c, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, OnStreamClose);
    return c;
  }();
  return cbs;
}

base::Result<std::shared_ptr<ClientConn>> ClientConn::Make(int fd, SSL* ssl) {
  auto c = std::make_shared<ClientConn>(fd, ssl);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Windows open as the reader takes bytes, so a slow watch reader holds
  // its stream back instead of filling memory.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session* session = nullptr;
  int rv = nghttp2_session_client_new2(&session, Callbacks(), c.get(), opt);
  nghttp2_option_del(opt);
  if (rv != 0) return base::Internal(std::string("http2: ") + nghttp2_strerror(rv));
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2);
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  c->Start(session);
  return c;
}

// A response body: the stream's DATA as it arrives. The stream's window
// opens by what is read, so bytes no one reads hold the server back.
class H2Body final : public BodyReader, public framer::ReadyReader {
 public:
  H2Body(std::shared_ptr<ClientConn> c, std::shared_ptr<Stream> s,
         std::unique_ptr<std::stop_callback<std::function<void()>>> cancel, std::unique_ptr<base::clock::Timer> timer)
      : c_(std::move(c)), s_(std::move(s)), cancel_(std::move(cancel)), timer_(std::move(timer)) {}
  ~H2Body() override {
    (void)Close();
    cancel_.reset();
    if (timer_) timer_->Stop();
  }

  framer::IoResult Read(std::span<char> buf) override {
    base::MutexLock l(c_->mu);
    if (closed_) return {0, base::FailedPrecondition("read on closed body")};
    c_->cv.Wait(l, [&] { return !s_->chunks.empty() || s_->eof || !s_->err.ok(); });
    return TakeLocked(buf);
  }

  void SetOnReady(std::function<void()> ready) override {
    base::MutexLock l(c_->mu);
    s_->ready = std::move(ready);
    if (!closed_ && (!s_->chunks.empty() || s_->eof || !s_->err.ok())) s_->Ready();
  }

  framer::IoResult TryRead(std::span<char> buf) override {
    base::MutexLock l(c_->mu);
    if (closed_) return {0, base::FailedPrecondition("read on closed body")};
    if (s_->chunks.empty() && !s_->eof && s_->err.ok()) return {0, {}};
    return TakeLocked(buf);
  }

  base::Status Close() override {
    base::MutexLock l(c_->mu);
    if (closed_) return base::OkStatus();
    closed_ = true;
    c_->Abandon(*s_, base::Cancelled("http2: response body closed"), /*drop=*/true);
    s_->ready = nullptr;
    return base::OkStatus();
  }

 private:
  // Under c_->mu, with bytes, the end or an error there.
  framer::IoResult TakeLocked(std::span<char> buf) REQUIRES(c_->mu) {
    if (!s_->chunks.empty()) {
      std::string& front = s_->chunks.front();
      size_t n = std::min(buf.size(), front.size());
      std::memcpy(buf.data(), front.data(), n);
      if (n == front.size()) {
        s_->chunks.pop_front();
      } else {
        front.erase(0, n);
      }
      s_->unread -= n;
      if (c_->session && !c_->ended) {
        nghttp2_session_consume(c_->session, s_->id, n);
        c_->Wake();
      }
      return {n, {}};
    }
    if (!s_->err.ok()) return {0, s_->err};
    if (timer_) timer_->Stop();
    return {0, framer::Eof()};
  }

  std::shared_ptr<ClientConn> c_;
  std::shared_ptr<Stream> s_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> cancel_;
  std::unique_ptr<base::clock::Timer> timer_;
  bool closed_ = false;  // under c_->mu
};

constexpr auto kDialTimeout = std::chrono::seconds(30);

// Waits on one socket while dialling, until a deadline or the caller's stop.
class DialWait {
 public:
  explicit DialWait(std::stop_token stop)
      : efd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), cb_(std::in_place, stop, std::function<void()>([this] {
                                                           uint64_t one = 1;
                                                           (void)!::write(efd_, &one, sizeof one);
                                                         })) {}
  ~DialWait() {
    cb_.reset();
    ::close(efd_);
  }

  base::Status Wait(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::clock::RealClock::Get().SteadyNow());
    pollfd p[2] = {{fd, events, 0}, {efd_, POLLIN, 0}};
    int n = left.count() > 0 ? ::poll(p, 2, static_cast<int>(left.count())) : 0;
    if (p[1].revents & POLLIN) return base::Cancelled("cancelled");
    if (n == 0) return base::DeadlineExceeded("i/o timeout");
    if (n < 0 && errno != EINTR) return base::Unavailable(std::strerror(errno));
    return base::OkStatus();
  }

 private:
  int efd_;
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

// Concurrent callers share one connection: one of them dials while the
// others wait for it, each only as long as its own request is not cancelled.
struct Host {
  base::Mutex mu;
  base::CondVar cv;
  std::shared_ptr<ClientConn> conn GUARDED_BY(mu);
  bool http1 GUARDED_BY(mu) = false;     // the server did not pick h2
  bool dialling GUARDED_BY(mu) = false;  // a caller is dialling
};

class H2Transport final : public HTTPClient {
 public:
  explicit H2Transport(HTTPClientOptions o) : o_(o), h1_(NewHTTPClient(o)) {
    if (!o_.clock) o_.clock = &base::clock::RealClock::Get();
  }

  base::Result<HTTPResponse> Do(const HTTPRequest& req) override {
    base::BeforeWait();  // the answer may need what this thread put off
    if (req.url.rfind("https://", 0) != 0) return h1_->Do(req);
    if (o_.proxy) {
      UNICORV_ASSIGN_OR_RETURN(std::string proxy, o_.proxy(req.url));
      if (!proxy.empty()) return h1_->Do(req);  // tunnelled, over HTTP/1.1
    }
    UNICORV_ASSIGN_OR_RETURN(Target t, ParseURL(req.url));
    // A stream refused unprocessed goes once more, on a fresh connection.
    for (int attempt = 0;; ++attempt) {
      UNICORV_ASSIGN_OR_RETURN(std::shared_ptr<ClientConn> c, HostConn(t, req));
      if (!c) return h1_->Do(req);
      auto res = Exchange(c, t, req);
      if (res.ok() || !base::Is(res.status(), kErrStreamRefused)) return res;
      if (attempt > 0) {
        return base::Status(kErrConnectionReset, req.method + " " + req.url + ": " + res.status().message());
      }
    }
  }

 private:
  // The host's usable connection, dialled when there is none; null when the
  // host speaks only HTTP/1.1.
  base::Result<std::shared_ptr<ClientConn>> HostConn(const Target& t, const HTTPRequest& req) {
    std::shared_ptr<Host> h;
    {
      base::MutexLock l(mu_);
      auto& slot = hosts_[t.host + ":" + t.port];
      if (!slot) slot = std::make_shared<Host>();
      h = slot;
    }
    base::MutexLock l(h->mu);
    while (true) {
      if (h->http1) return std::shared_ptr<ClientConn>();
      if (h->conn) {
        base::MutexLock cl(h->conn->mu);
        if (h->conn->Usable()) return h->conn;
      }
      if (!h->dialling) break;
      if (!h->cv.Wait(l, req.cancel, [&]() REQUIRES(h->mu) { return !h->dialling; })) {
        return base::Cancelled(req.method + " " + req.url + ": cancelled while waiting for a connection");
      }
    }
    h->conn.reset();
    h->dialling = true;
    l.Unlock();
    auto dialled = Dial(t, req);
    l.Lock();
    h->dialling = false;
    h->cv.NotifyAll();
    if (!dialled.ok()) return dialled.status();
    if (!*dialled) {
      h->http1 = true;
      return std::shared_ptr<ClientConn>();
    }
    h->conn = *dialled;
    return h->conn;
  }

  base::Status TLSContext() {
    base::MutexLock l(mu_);
    if (ctx_) return base::OkStatus();
    const base::http::TlsFiles* files = o_.tls ? &*o_.tls : nullptr;
    auto ctx = base::http::internal::ClientTlsContext(files);
    if (!ctx.ok()) return ctx.status();
    static const unsigned char kALPN[] = "\x02h2\x08http/1.1";
    SSL_CTX_set_alpn_protos((*ctx)->native_handle(), kALPN, sizeof kALPN - 1);
    ctx_ = std::move(ctx).value();
    return base::OkStatus();
  }

  // A TLS connection offering h2; null when the server picked HTTP/1.1.
  base::Result<std::shared_ptr<ClientConn>> Dial(const Target& t, const HTTPRequest& req) {
    UNICORV_RETURN_IF_ERROR(TLSContext());
    std::string what = req.method + " " + req.url;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Lookup, connect and handshake share one limit and end at once on the stop.
    auto deadline = base::clock::RealClock::Get().SteadyNow() + kDialTimeout;
    base::LookupResult found = base::Lookup(t.host, t.port, hints, deadline, req.cancel);
    if (found.timed_out()) return base::DeadlineExceeded(what + ": lookup " + t.host + ": i/o timeout");
    if (found.rc == EAI_CANCELED) return base::Cancelled(what + ": lookup " + t.host + ": cancelled");
    if (!found.ok()) return base::Unavailable(what + ": lookup " + t.host + ": " + found.error());
    addrinfo* ais = found.list.get();
    DialWait wait(req.cancel);
    int fd = -1;
    base::Status last = base::Unavailable(what + ": no address for " + t.host);
    for (addrinfo* ai = ais; ai; ai = ai->ai_next) {
      fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
      if (fd < 0) continue;
      int err = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
      if (err == EINPROGRESS) {
        base::Status st = wait.Wait(fd, POLLOUT, deadline);
        if (!st.ok()) {
          ::close(fd);
          return base::Status(st.code(), what + ": dial tcp " + t.authority + ": " + st.message());
        }
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
      if (err == 0) break;
      std::string text = what + ": dial tcp " + t.authority + ": " + std::strerror(err);
      last = err == ECONNREFUSED ? base::Status(base::http::kErrConnectionRefused, std::move(text))
                                 : base::Unavailable(std::move(text));
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) return last;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)base::http::SetKeepAlive(fd, base::http::internal::kClientKeepAlive);
    SSL_CTX* native = nullptr;
    {
      base::MutexLock l(mu_);  // made once by TLSContext, before any dial
      native = ctx_->native_handle();
    }
    SSL* ssl = SSL_new(native);
    h2::SetSocket(ssl, fd);
    const std::string& name = o_.tls && !o_.tls->server_name.empty() ? o_.tls->server_name : t.host;
    bool ip = IsIPLiteral(name);
    if (!ip) SSL_set_tlsext_host_name(ssl, name.c_str());
    if (!(o_.tls && o_.tls->insecure_skip_verify)) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (ip) {
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
      } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
      }
    }
    // The handshake never gets more than its own limit of what is left.
    deadline = std::min(deadline,
                        base::clock::RealClock::Get().SteadyNow() + base::http::internal::kClientTlsHandshakeTimeout);
    for (;;) {
      int r = SSL_connect(ssl);
      if (r == 1) break;
      int e = SSL_get_error(ssl, r);
      base::Status st;
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        st = wait.Wait(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (st.ok()) continue;
      } else {
        std::string text = "handshake failed";
        if (long v = SSL_get_verify_result(ssl); v != X509_V_OK) {
          text += std::string(" (") + X509_verify_cert_error_string(v) + ")";
        }
        st = base::Unavailable(text);
      }
      ERR_clear_error();
      SSL_free(ssl);
      ::close(fd);
      return base::Status(st.code(), what + ": TLS handshake with " + t.authority + ": " + st.message());
    }
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    if (std::string_view(reinterpret_cast<const char*>(proto), len) != "h2") {
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(fd);
      return std::shared_ptr<ClientConn>();
    }
    return ClientConn::Make(fd, ssl);
  }

  base::Result<HTTPResponse> Exchange(const std::shared_ptr<ClientConn>& c, const Target& t, const HTTPRequest& req) {
    auto s = std::make_shared<Stream>();
    s->body = req.body;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string authority = t.authority;
    for (const auto& [k, vs] : req.header.fields()) {
      std::string lower = k;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower == "host" && !vs.empty()) authority = vs.front();
      if (Hop(lower) || lower == "content-length") continue;
      for (const auto& v : vs) fields.emplace_back(lower, v);
    }
    if (req.body) fields.emplace_back("content-length", std::to_string(req.body->size()));
    const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority", kPath = ":path",
                      kHttps = "https";
    std::vector<nghttp2_nv> nva = {h2::NV(kMethod, req.method), h2::NV(kScheme, kHttps),
                                   h2::NV(kAuthority, authority), h2::NV(kPath, t.path)};
    for (const auto& [k, v] : fields) nva.push_back(h2::NV(k, v));

    // Time-out and cancellation both end the stream with RST_STREAM.
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<ClientConn> wc = c;
    std::weak_ptr<Stream> ws = s;
    auto abandon = [wc, ws](base::Status why) {
      auto conn = wc.lock();
      auto st = ws.lock();
      if (!conn || !st) return;
      base::MutexLock l(conn->mu);
      conn->Abandon(*st, std::move(why), /*drop=*/false);
    };
    std::unique_ptr<base::clock::Timer> timer;
    if (o_.timeout > std::chrono::nanoseconds::zero()) {
      timer = o_.clock->AfterFunc(o_.timeout, [abandon, timed_out] {
        *timed_out = true;
        abandon(base::DeadlineExceeded("request time-out passed"));
      });
    }
    {
      base::MutexLock l(c->mu);
      if (!c->Usable()) return base::Status(kErrStreamRefused);
      nghttp2_data_provider prd{};
      prd.source.ptr = s.get();
      prd.read_callback = ReadBody;
      int32_t id = nghttp2_submit_request(c->session, nullptr, nva.data(), nva.size(), req.body ? &prd : nullptr,
                                          nullptr);
      if (id < 0) return base::Unavailable(req.method + " " + req.url + ": http2: " + nghttp2_strerror(id));
      s->id = id;
      c->streams[id] = s;
    }
    c->Wake();
    auto cancel = std::make_unique<std::stop_callback<std::function<void()>>>(
        req.cancel, std::function<void()>([abandon] { abandon(base::Cancelled("request cancelled")); }));
    base::MutexLock l(c->mu);
    c->cv.Wait(l, [&] { return s->headers_done || !s->err.ok(); });
    if (!s->headers_done) {
      base::Status err = s->err;
      l.Unlock();
      cancel.reset();
      if (timer) timer->Stop();
      if (base::Is(err, kErrStreamRefused)) return err;
      return base::Status(err.code(), req.method + " " + req.url + ": " + err.message());
    }
    HTTPResponse res;
    res.status = s->status;
    res.header = s->header;
    if (auto cl = res.header.Get("Content-Length"); !cl.empty()) {
      char* end = nullptr;
      long long n = std::strtoll(cl.c_str(), &end, 10);
      if (end && *end == '\0' && n >= 0) res.content_length = n;
    }
    l.Unlock();
    res.body = std::make_unique<H2Body>(c, s, std::move(cancel), std::move(timer));
    return res;
  }

  HTTPClientOptions o_;
  std::shared_ptr<HTTPClient> h1_;
  base::Mutex mu_;
  std::unique_ptr<base::http::internal::ssl::context> ctx_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Host>> hosts_ GUARDED_BY(mu_);
};

}  // namespace

bool HTTP2Disabled() {
  const char* v = std::getenv("DISABLE_HTTP2");
  return v && *v;
}

std::shared_ptr<HTTPClient> NewTLSTransport(HTTPClientOptions o) {
  if (HTTP2Disabled()) {
    base::LogInfo("HTTP2 has been explicitly disabled");
    return NewHTTPClient(std::move(o));
  }
  return std::make_shared<H2Transport>(std::move(o));
}

}  // namespace unicorv::client::rest
