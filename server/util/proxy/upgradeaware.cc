#include "server/util/proxy/upgradeaware.h"

#include <boost/beast/http.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <sstream>
#include <stop_token>
#include <thread>
#include <tuple>

#include "base/http/answer_later.h"
#include "base/http/bounded_parser.h"
#include "base/http/conn_errors.h"
#include "base/http/detach.h"
#include "base/http/open_on_loop.h"
#include "base/http/ready_body.h"
#include "base/http/redirect.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/text.h"
#include "base/strings/url.h"
#include "base/worker_pool.h"
#include "machinery/util/net/redirect.h"
#include "machinery/util/runtime/runtime.h"
#include "server/util/feature/feature_gate.h"
#include "server/util/proxy/html.h"
#include "server/util/proxy/relayed_for.h"
#include "server/util/proxy/splice.h"

namespace unicorv::server::util::proxy {

namespace http = base::http;
namespace bh = http::bh;

namespace {

// Longest backend answer header an upgrade reads before giving up.
constexpr size_t kMaxHead = 64 << 10;

bool HasToken(const bh::fields& f, bh::field name, std::string_view token) {
  for (auto [it, end] = f.equal_range(name); it != end; ++it) {
    for (auto part : base::strings::Split(std::string_view(it->value().data(), it->value().size()), ',')) {
      if (base::strings::ToLower(base::strings::TrimSpace(part)) == token) return true;
    }
  }
  return false;
}

bool IsHopByHop(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" || lower == "te" ||
         lower == "trailer" || lower == "transfer-encoding" || lower == "upgrade" || lower == "proxy-authenticate" ||
         lower == "proxy-authorization";
}

// The client's own credentials, and what only the proxy may say for it:
// never for the backend.
bool IsCredential(std::string_view lower) {
  return lower == "authorization" || lower.starts_with("impersonate-") || base::strings::EqualFold(lower, kRelayedForHeader);
}

// Path joined and cleaned as base::strings::JoinPath does, but keeping a
// trailing "/": a backend may answer "dir/" and "dir" differently.
std::string JoinPath(std::string_view prefix, std::string_view path) {
  std::string joined = base::strings::CleanPath(std::string(prefix) + "/" + std::string(path));
  if (!path.empty() && path.back() == '/' && joined.back() != '/') joined += '/';
  return joined;
}

std::string RemoteHost(const std::string& addr) {
  if (!addr.empty() && addr[0] == '[') return addr.substr(1, addr.find(']') - 1);
  size_t colon = addr.rfind(':');
  return colon == std::string::npos ? addr : addr.substr(0, colon);
}

// Copies `from` to `to` until the end or an error, at most `rate` bytes a
// second when rate > 0; then ends `to`'s sending side. With `streams`,
// every read is counted first: a stream past its share ends both
// connections, the read not passed on.
void Pump(http::HijackedConn& from, http::HijackedConn& to, int64_t rate, const char* what,
          SpdyStreamBudget::Session* streams = nullptr,
          SpdyStreamBudget::Session::From side = SpdyStreamBudget::Session::From::kClient) {
  char buf[32 << 10];
  auto& clock = base::clock::RealClock::Get();
  const auto start = clock.SteadyNow();
  int64_t total = 0;
  for (;;) {
    auto n = from.Read(buf, rate > 0 ? std::min<size_t>(sizeof(buf), static_cast<size_t>(std::max<int64_t>(rate, 1)))
                                     : sizeof(buf));
    if (!n.ok() || *n == 0) {
      if (!n.ok() && !base::Is(n.status(), http::kErrClosedConnection)) {
        base::LogInfo("Error proxying data from {}: {}", what, n.status().message());
      }
      break;
    }
    if (streams) {
      if (base::Status st = streams->Scan(side, std::string_view(buf, *n)); !st.ok()) {
        UNICORV_V(1)("Ending a streaming session: {}", st.message());
        from.Close();
        to.Close();
        return;
      }
    }
    if (base::Status st = to.Write(std::string_view(buf, *n)); !st.ok()) {
      if (!base::Is(st, http::kErrClosedConnection)) {
        base::LogInfo("Error proxying data from {}: {}", what, st.message());
      }
      break;
    }
    total += static_cast<int64_t>(*n);
    if (rate > 0) {
      auto due = start + std::chrono::microseconds(total * 1000000 / rate);
      auto now = clock.SteadyNow();
      if (due > now) clock.Sleep(due - now);
    }
  }
  to.CloseWrite();
}

// A link into the backend, put back under the proxy path; any other link
// (another host, a relative path) unchanged.
std::string RewriteLink(std::string_view link, const std::string& backend_host, const std::string& prepend) {
  std::string_view rest = link;
  for (std::string_view scheme : {"http://", "https://", "//"}) {
    if (base::strings::ToLower(link.substr(0, scheme.size())) == scheme) {
      std::string_view after = link.substr(scheme.size());
      size_t slash = after.find_first_of("/?#");
      std::string_view host = after.substr(0, slash);
      if (base::strings::ToLower(host) != base::strings::ToLower(backend_host)) return std::string(link);
      rest = slash == std::string_view::npos ? std::string_view("/") : after.substr(slash);
      break;
    }
  }
  if (rest.empty() || rest[0] != '/' || rest.substr(0, 2) == "//") return std::string(link);
  size_t tail = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, tail);
  std::string_view suffix = tail == std::string_view::npos ? std::string_view() : rest.substr(tail);
  if (!prepend.empty() && (path == prepend || path.starts_with(prepend + "/"))) return std::string(rest);
  return JoinPath(prepend, path) + std::string(suffix);
}

}  // namespace

std::string Location::String() const {
  return scheme + "://" + host + path + (raw_query.empty() ? "" : "?" + raw_query);
}

bool IsUpgradeRequest(const http::ServerRequest& r) { return HasToken(r.msg, bh::field::connection, "upgrade"); }

bh::fields BackendHeader(const http::ServerRequest& r, bool keep_upgrade) {
  bh::fields out;
  std::vector<std::string> named;  // fields Connection names are hop-by-hop too
  for (auto [it, end] = r.msg.equal_range(bh::field::connection); it != end; ++it) {
    for (auto part : base::strings::Split(std::string_view(it->value().data(), it->value().size()), ',')) {
      named.push_back(base::strings::ToLower(base::strings::TrimSpace(part)));
    }
  }
  for (const auto& f : r.msg) {
    std::string lower = base::strings::ToLower(std::string_view(f.name_string().data(), f.name_string().size()));
    bool upgrade_field = lower == "connection" || lower == "upgrade";
    if (IsCredential(lower)) continue;
    if (keep_upgrade && upgrade_field) {
      out.insert(f.name_string(), f.value());
      continue;
    }
    if (IsHopByHop(lower) || std::find(named.begin(), named.end(), lower) != named.end()) continue;
    if (lower == "x-forwarded-for") continue;  // appended to below
    out.insert(f.name_string(), f.value());
  }
  if (std::string forwarded = ForwardedFor(r); !forwarded.empty()) out.set("X-Forwarded-For", forwarded);
  return out;
}

std::string ForwardedFor(const http::ServerRequest& r) {
  std::string forwarded;
  for (auto [it, end] = r.msg.equal_range("X-Forwarded-For"); it != end; ++it) {
    if (!forwarded.empty()) forwarded += ", ";
    forwarded += std::string(it->value());
  }
  std::string client = RemoteHost(r.conn.remote_addr);
  if (!client.empty()) forwarded += (forwarded.empty() ? "" : ", ") + client;
  return forwarded;
}

namespace {

// A field the proxy makes from the client's too long to send (setting it
// would throw): the request is not sent.
base::Status FitsAField(std::string_view name, std::string_view value) {
  if (!http::FieldTooLarge(name.size(), value.size())) return base::OkStatus();
  return base::Unavailable("error sending request: the " + std::string(name) + " field is too long");
}

}  // namespace

UpgradeAwareHandler::UpgradeAwareHandler(Location location, std::shared_ptr<http::Client> client,
                                         ErrorResponder& responder)
    : location_(std::move(location)), client_(std::move(client)), responder_(responder) {
  if (!client_) client_ = std::make_shared<http::Client>();
  if (location_.scheme.empty()) location_.scheme = "http";
}

void UpgradeAwareHandler::Serve(http::ServerRequest& r, http::ResponseWriter& w) {
  // A proxied request waits on its backend, which may be this server, for
  // as long as its session lasts: its thread is out of the handlers' count.
  base::WorkerPool::Session serving;
  if (TryUpgrade(r, w)) return;
  if (upgrade_required) {
    responder_.Error(w, base::InvalidArgument("Upgrade request required"));
    return;
  }
  Forward(r, w);
}

std::string UpgradeAwareHandler::BackendRequest(const http::ServerRequest& r) const {
  // The request as the backend gets it: the location's path and query.
  http::Request req;
  // The fields first: Beast keeps the request line with them.
  static_cast<bh::fields&>(req) = BackendHeader(r, /*keep_upgrade=*/true);
  if (!bearer_token.empty()) req.set(bh::field::authorization, "Bearer " + bearer_token);
  if (!relayed_for.empty()) req.set(kRelayedForHeader, relayed_for);
  req.version(11);
  req.method_string(r.msg.method_string());
  req.target((location_.path.empty() ? "/" : location_.path) +
             (location_.raw_query.empty() ? "" : "?" + location_.raw_query));
  req.set(bh::field::host, location_.host);
  req.body() = r.msg.body();
  if (!req.body().empty()) req.prepare_payload();
  std::ostringstream wire;
  wire << req;
  return wire.str();
}

namespace {

namespace mnet = ::unicorv::machinery::util::net;

// A backend connection as the redirect follower sees it; the proxy takes
// the raw connection back for the join.
class RawBackend final : public mnet::Connection {
 public:
  // Its answers are waited for at most `answer_timeout`, and not past the
  // client's leaving (`gone`).
  RawBackend(std::unique_ptr<http::HijackedConn> c, std::chrono::milliseconds answer_timeout, std::stop_token gone)
      : c_(std::move(c)) {
    c_->SetReadTimeout(answer_timeout);
    on_gone_.emplace(std::move(gone), [c = c_.get()] { c->Close(); });
  }
  base::Result<size_t> Read(std::span<char> buf) override { return c_->Read(buf.data(), buf.size()); }
  base::Result<size_t> Write(std::string_view data) override {
    UNICORV_RETURN_IF_ERROR(c_->Write(data));
    return data.size();
  }
  base::Status Close() override {
    c_->Close();
    return base::OkStatus();
  }
  std::unique_ptr<http::HijackedConn> Release() {
    on_gone_.reset();
    return std::move(c_);
  }

 private:
  std::unique_ptr<http::HijackedConn> c_;
  std::optional<std::stop_callback<std::function<void()>>> on_gone_;
};

class BackendDialer final : public mnet::Dialer {
 public:
  BackendDialer(http::Client& client, std::chrono::milliseconds answer_timeout, std::stop_token gone)
      : client_(client), answer_timeout_(answer_timeout), gone_(std::move(gone)) {}
  base::Result<std::unique_ptr<mnet::Connection>> Dial(const mnet::Request& req) override {
    if (req.url.scheme != "http" && req.url.scheme != "https") {
      return base::Unavailable("error dialing backend: redirect to an unsupported scheme " + req.url.scheme);
    }
    auto conn = client_.DialRaw(req.url.scheme + "://" + req.url.host, gone_);
    if (!conn.ok()) return base::Unavailable("error dialing backend: " + conn.status().message());
    if (base::Status st = (*conn)->Write(mnet::SerializeRequest(req)); !st.ok()) {
      (*conn)->Close();
      return base::Unavailable("error sending request: " + st.message());
    }
    return std::unique_ptr<mnet::Connection>(std::make_unique<RawBackend>(std::move(*conn), answer_timeout_, gone_));
  }

 private:
  http::Client& client_;
  const std::chrono::milliseconds answer_timeout_;
  std::stop_token gone_;
};

}  // namespace

std::tuple<mnet::Url, mnet::Header, std::shared_ptr<const std::string>> UpgradeAwareHandler::RedirectStart(
    const http::ServerRequest& r) const {
  mnet::Header header;
  for (const auto& f : BackendHeader(r, /*keep_upgrade=*/true)) {
    std::string name(f.name_string());
    if (base::strings::ToLower(name) == "host" || base::strings::ToLower(name) == "content-length") continue;
    header.Add(name, std::string(f.value()));
  }
  if (!bearer_token.empty()) header.Set("Authorization", "Bearer " + bearer_token);
  if (!relayed_for.empty()) header.Set(kRelayedForHeader, relayed_for);
  mnet::Url url;
  url.scheme = location_.scheme;
  url.host = location_.host;
  url.path = location_.path.empty() ? "/" : location_.path;
  url.raw_query = location_.raw_query;
  std::shared_ptr<const std::string> body;
  if (!r.msg.body().empty()) body = std::make_shared<const std::string>(r.msg.body());
  return {std::move(url), std::move(header), std::move(body)};
}

base::Result<std::pair<std::unique_ptr<http::HijackedConn>, std::string>> UpgradeAwareHandler::DialFollowingRedirects(
    const http::ServerRequest& r) {
  auto [url, header, body] = RedirectStart(r);
  BackendDialer dialer(*client_, upgrade_answer_timeout, r.gone);
  UNICORV_ASSIGN_OR_RETURN(mnet::UpgradeConnection uc,
                           mnet::ConnectWithRedirects(std::string_view(r.msg.method_string().data(), r.msg.method_string().size()), url, header, body, dialer));
  auto* raw = dynamic_cast<RawBackend*>(uc.conn.get());
  if (!raw) return base::Internal("unexpected backend connection");
  return std::make_pair(raw->Release(), std::move(uc.raw));
}

namespace {

// Two connections joined by a splice on the loops, with the stream budget
// of their session, closed together when the last copier lets go.
struct Joined {
  std::unique_ptr<http::HijackedConn> client, backend;
  std::unique_ptr<SpdyStreamBudget::Session> streams;
  std::optional<std::stop_callback<std::function<void()>>> on_gone;  // goes first
  ~Joined() {
    client->Close();
    backend->Close();
  }
};

// An upgrade whose backend is waited for on the loops: each hop is dialled
// there (the connect and the TLS handshake within the client's dial
// limits), its request written and its answer read from the backend
// connection's loop, the write at most `answer_timeout` and the head (and
// a refusal's body) at most `answer_timeout` after the request went, and
// none past the client's leaving; then the refusal goes back whole, or the
// client's connection is taken over and joined to the backend's on the
// loops.
class LaterUpgrade final : public std::enable_shared_from_this<LaterUpgrade> {
 public:
  struct Settings {
    std::shared_ptr<http::Client> client;
    std::shared_ptr<ErrorResponder> responder;
    std::chrono::milliseconds answer_timeout;
    size_t max_refusal_bytes;
    std::shared_ptr<SpdyStreamBudget> stream_budget;
    std::string user;
    int64_t max_bytes_per_sec;  // each direction of the joined session; 0: no limit
  };

  LaterUpgrade(Settings settings, std::shared_ptr<http::LaterAnswer> later, std::stop_token gone)
      : s_(std::move(settings)), later_(std::move(later)), gone_(std::move(gone)) {}

  // Without redirects followed: `url` dialled, `request` written.
  void Start(std::string url, std::string request) { Dial(url, std::move(request), false); }

  // Following the backend's 302 answers, as mnet::ConnectWithRedirects does.
  void Follow(std::unique_ptr<mnet::RedirectFollower> follower) {
    follower_ = std::move(follower);
    Hop();
  }

 private:
  static constexpr size_t kReadChunk = 4096;  // a hop's head, as the follower reads it

  // The next hop dialled and its request written.
  void Hop() {
    auto req = follower_->Next();
    if (!req.ok()) return Fail(base::Unavailable(req.status().message()));
    if (req->url.scheme != "http" && req->url.scheme != "https") {
      return Fail(base::Unavailable("error dialing backend: redirect to an unsupported scheme " + req->url.scheme));
    }
    Dial(req->url.scheme + "://" + req->url.host, mnet::SerializeRequest(*req), true);
  }

  // `url` dialled on the loops (on this thread where the client cannot),
  // then `request` written; then a hop's answer or the answer read.
  void Dial(const std::string& url, std::string request, bool hop) {
    auto dialed = [self = shared_from_this(), request = std::move(request),
                   hop](base::Result<std::unique_ptr<http::HijackedConn>> conn) mutable {
      if (!conn.ok()) return self->Fail(base::Unavailable("error dialing backend: " + conn.status().message()));
      if (!self->Take(std::move(*conn))) return;
      self->request_ = std::move(request);
      self->hop_ = hop;
      self->Due();
      self->WriteRequest();
    };
    if (http::DialOnLoop(*s_.client, url, gone_, dialed)) return;
    dialed(s_.client->DialRaw(url, gone_));
  }

  // The request written without waiting; its answer is due once it went.
  void WriteRequest() {
    while (!request_.empty()) {
      auto n = ready_->TryWrite(request_);
      if (n.ok()) {
        request_.erase(0, *n);
        continue;
      }
      if (base::Is(n.status(), http::kErrWouldBlock)) {
        return Wait(
            [self = shared_from_this()](base::Status st) {
              if (!st.ok()) {
                return self->Fail(base::Unavailable("error sending request: http: write to " +
                                                    self->backend_->Info().remote_addr + ": i/o timeout"));
              }
              self->WriteRequest();
            },
            /*write=*/true);
      }
      return Fail(base::Unavailable("error sending request: " + n.status().message()));
    }
    Due();
    if (!hop_) return ReadHead();
    raw_.clear();
    ReadHop();
  }

  bool Take(std::unique_ptr<http::HijackedConn> conn) {
    ready_ = http::AsReady(*conn);
    if (!ready_) {
      Fail(base::Internal("unexpected backend connection"));
      return false;
    }
    backend_ = std::move(conn);
    on_gone_.emplace(gone_, [c = backend_.get()] { c->Close(); });
    {
      base::MutexLock l(mu_);
      ++conn_gen_;
      read_armed_ = false;
    }
    return true;
  }

  // A hop's head read as the follower reads it, without waiting: first
  // on the hop's thread, then from the backend connection's loop.
  void ReadHop() {
    char buf[kReadChunk];
    for (;;) {
      base::Status read_error;
      if (raw_.size() >= mnet::kMaxResponseHeadBytes) {
        read_error = base::ResourceExhausted("response head larger than 16384 bytes");
      } else {
        auto n = ready_->TryRead(buf, std::min(kReadChunk, mnet::kMaxResponseHeadBytes - raw_.size()));
        if (!n.ok() && base::Is(n.status(), http::kErrWouldBlock)) {
          return Wait([self = shared_from_this()](base::Status st) {
            if (!st.ok()) return self->HopFailed(st);
            self->ReadHop();
          });
        }
        if (!n.ok()) {
          read_error = n.status();
        } else if (*n == 0) {
          read_error = raw_.empty() ? mnet::ErrEOF() : base::Unavailable("unexpected EOF");
        } else {
          raw_.append(buf, *n);
          auto head = mnet::ParseResponseHead(raw_);
          if (!head.ok()) {
            read_error = head.status();
          } else if (head->has_value()) {
            return HopAnswered((*head)->first);
          } else {
            continue;
          }
        }
      }
      return HopFailed(read_error);
    }
  }

  // A hop's head that cannot be read: the answer is read on as it is,
  // unless its deadline passed.
  void HopFailed(const base::Status& st) {
    base::LogWarning("Error reading backend response: {}", st.message());
    if (st.code() == base::Code::kDeadlineExceeded) return Late(st);
    head_ = std::move(raw_);
    ReadHead();
  }

  void Late(const base::Status& st) { Fail(base::DeadlineExceeded("error reading backend answer: " + st.message())); }

  void HopAnswered(const mnet::Response& resp) {
    auto followed = follower_->Answered(resp);
    if (!followed.ok()) {
      backend_->Close();
      return Fail(base::Unavailable(followed.status().message()));
    }
    if (!*followed) {
      head_ = std::move(raw_);
      return ReadHead();
    }
    on_gone_.reset();
    backend_->Close();  // a redirect's body is never read
    if (timer_) timer_->Stop();
    {
      base::MutexLock l(mu_);
      then_ = nullptr;
    }
    backend_.reset();
    ready_ = nullptr;
    later_->Post([self = shared_from_this()] { self->Hop(); });
  }

  // The answer head read whole, as ReadHop reads; only a 101 joins the
  // connections.
  void ReadHead() {
    char buf[16 << 10];
    size_t end;
    while ((end = head_.find("\r\n\r\n")) == std::string::npos) {
      if (head_.size() > kMaxHead) return Fail(base::Unavailable("error reading backend answer: header too large"));
      auto n = ready_->TryRead(buf, sizeof(buf));
      if (!n.ok() && base::Is(n.status(), http::kErrWouldBlock)) {
        return Wait([self = shared_from_this()](base::Status st) {
          if (!st.ok()) return self->Late(st);
          self->ReadHead();
        });
      }
      if (!n.ok() || *n == 0) {
        return Fail(base::Unavailable("error reading backend answer: " +
                                      (n.ok() ? std::string("connection closed") : n.status().message())));
      }
      head_.append(buf, *n);
    }
    rest_ = head_.substr(end + 4);
    head_.resize(end + 4);
    parser_ = std::make_unique<http::BoundedResponseParser>();
    parser_->eager(false);
    parser_->body_limit(s_.max_refusal_bytes);
    boost::beast::error_code ec;
    parser_->put(boost::asio::buffer(head_), ec);
    if (ec || !parser_->is_header_done()) {
      return Fail(base::Unavailable("error reading backend answer: malformed header"));
    }
    if (parser_->get().result_int() != 101) {
      parser_->eager(true);
      return ReadRefusal();
    }
    Join();
  }

  // Refused: its answer goes back (body bounded), and neither connection
  // is used again.
  void ReadRefusal() {
    boost::beast::error_code ec;
    char buf[16 << 10];
    for (;;) {
      while (!rest_.empty() && !parser_->is_done()) {
        size_t used = parser_->put(boost::asio::buffer(rest_), ec);
        if (ec == bh::error::need_more) ec = {};
        if (ec) break;
        rest_.erase(0, used);
        if (used == 0) break;
      }
      if (ec || parser_->is_done()) break;
      auto n = ready_->TryRead(buf, sizeof(buf));
      if (!n.ok() && base::Is(n.status(), http::kErrWouldBlock)) {
        return Wait([self = shared_from_this()](base::Status st) {
          if (!st.ok()) return self->Refused(true);
          self->ReadRefusal();
        });
      }
      if (!n.ok() || *n == 0) return Refused(true);
      rest_.append(buf, *n);
    }
    Refused(false);
  }

  void Refused(bool at_eof) {
    if (at_eof) {
      boost::beast::error_code ec;
      parser_->put_eof(ec);
    }
    on_gone_.reset();
    backend_->Close();
    const auto& answer = parser_->get();
    auto res = std::make_shared<http::Response>(answer.result(), 11);
    for (const auto& f : answer) {
      std::string lower = base::strings::ToLower(std::string_view(f.name_string().data(), f.name_string().size()));
      if (!IsHopByHop(lower) && lower != "content-length") res->insert(f.name_string(), f.value());
    }
    res->body() = answer.body();
    res->set(bh::field::connection, "close");
    later_->Post([later = later_, res] { (void)later->Send(std::move(*res)); });
  }

  // A 101: the client's connection taken over and joined to the backend's.
  void Join() {
    later_->Hijack([self = shared_from_this()](base::Result<std::unique_ptr<http::HijackedConn>> client) {
      if (!client.ok()) {
        // The client went, or its answer cannot take its connection over.
        return self->Fail(base::Internal("error hijacking request connection: " + client.status().message()));
      }
      self->client_ = std::move(*client);
      self->client_ready_ = http::AsReady(*self->client_);
      if (self->s_.stream_budget && HasToken(self->parser_->get(), bh::field::upgrade, "spdy/3.1")) {
        self->streams_ = self->s_.stream_budget->Open(self->s_.user);
        if (base::Status st = self->streams_->Scan(SpdyStreamBudget::Session::From::kBackend, self->rest_);
            !st.ok()) {
          self->client_->Close();
          self->backend_->Close();
          return;
        }
      }
      self->out_ = self->head_ + self->rest_;
      self->WriteAhead();
    });
  }

  // The backend's first bytes to the client without waiting; the copying
  // starts all the same when that fails: the client may still read.
  void WriteAhead() {
    while (client_ready_ && !out_.empty()) {
      auto n = client_ready_->TryWrite(out_);
      if (n.ok()) {
        out_.erase(0, *n);
        continue;
      }
      if (base::Is(n.status(), http::kErrWouldBlock)) {
        return client_ready_->WhenWritable([self = shared_from_this()] { self->WriteAhead(); });
      }
      machinery::util::runtime::HandleError(
          base::Status(n.status().code(), "Error proxying response from backend to client: " + n.status().message()));
      break;
    }
    JoinCopies();
  }

  void JoinCopies() {
    on_gone_.reset();
    auto joined = std::make_shared<Joined>();
    joined->client = std::move(client_);
    joined->backend = std::move(backend_);
    joined->streams = std::move(streams_);
    joined->on_gone.emplace(gone_, [c = joined->client.get(), b = joined->backend.get()] {
      c->Close();
      b->Close();
    });
    auto splice = Splice::New(*joined->client, *joined->backend, joined->streams.get(), s_.max_bytes_per_sec);
    if (!splice) {
      // Both are driven from loops by construction (Take, the server's own).
      base::LogError("Error proxying data: the connections cannot be joined on the loops");
      return;  // `joined` closes both
    }
    splice->Start([joined] {});
  }

  // The hop's answer is due `answer_timeout` from now.
  void Due() {
    if (s_.answer_timeout.count() > 0) due_ = base::clock::RealClock::Get().SteadyNow() + s_.answer_timeout;
  }

  // `then` once the backend has bytes (with `write`: room for more), or
  // with DeadlineExceeded once the hop's answer is past due (the connection
  // then stays usable).
  void Wait(std::function<void(base::Status)> then, bool write = false) {
    std::optional<std::chrono::nanoseconds> left;
    if (due_) {
      left = std::chrono::duration_cast<std::chrono::nanoseconds>(*due_ - base::clock::RealClock::Get().SteadyNow());
      if (left->count() <= 0) return then(TimedOut());
    }
    uint64_t gen, conn_gen;
    bool arm_read;
    {
      base::MutexLock l(mu_);
      then_ = std::move(then);
      gen = ++gen_;
      conn_gen = conn_gen_;
      arm_read = !write && !read_armed_;
      if (!write) read_armed_ = true;
    }
    if (left) {
      std::weak_ptr<LaterUpgrade> weak = weak_from_this();
      // The timer only hands its news on: it runs under the clock's lock.
      timer_ = base::clock::RealClock::Get().AfterFunc(*left, [weak, gen, later = later_] {
        later->Post([weak, gen] {
          if (auto self = weak.lock()) self->Expired(gen);
        });
      });
    }
    if (write) {
      ready_->WhenWritable([self = shared_from_this(), conn_gen] { self->Ready(conn_gen, true); });
    } else if (arm_read) {
      ready_->WhenReadable([self = shared_from_this(), conn_gen] { self->Ready(conn_gen, false); });
    }
  }

  void Ready(uint64_t conn_gen, bool write) {
    std::function<void(base::Status)> then;
    {
      base::MutexLock l(mu_);
      if (conn_gen != conn_gen_) return;  // a redirect's connection, closed
      if (!write) read_armed_ = false;
      then.swap(then_);
    }
    if (!then) return;
    if (timer_) timer_->Stop();
    then(base::OkStatus());
  }

  void Expired(uint64_t gen) {
    std::function<void(base::Status)> then;
    {
      base::MutexLock l(mu_);
      if (gen != gen_) return;
      then.swap(then_);
    }
    if (then) then(TimedOut());
  }

  base::Status TimedOut() const {
    return base::DeadlineExceeded("http: read from " + backend_->Info().remote_addr + ": i/o timeout");
  }

  // The failure in the responder's words, written on a handler thread.
  void Fail(base::Status st) {
    if (backend_) {
      on_gone_.reset();
      backend_->Close();
    }
    later_->Post([later = later_, responder = s_.responder, st = std::move(st)] {
      http::LaterWriter w(later);
      responder->Error(w, st);
    });
  }

  const Settings s_;
  const std::shared_ptr<http::LaterAnswer> later_;
  const std::stop_token gone_;
  std::unique_ptr<mnet::RedirectFollower> follower_;
  std::unique_ptr<http::HijackedConn> backend_;
  http::ReadyConn* ready_ = nullptr;
  std::optional<std::stop_callback<std::function<void()>>> on_gone_;  // closes backend_
  std::string request_;  // still to write
  bool hop_ = false;      // a hop whose redirect may be followed
  std::string raw_;   // a hop's bytes so far
  std::string head_;  // the answer's head, read whole
  std::string rest_;  // read past it
  std::unique_ptr<http::BoundedResponseParser> parser_;
  std::unique_ptr<http::HijackedConn> client_;
  http::ReadyConn* client_ready_ = nullptr;
  std::unique_ptr<SpdyStreamBudget::Session> streams_;
  std::string out_;  // to the client before the copying starts
  std::unique_ptr<base::clock::Timer> timer_;
  std::optional<base::clock::SteadyTime> due_;  // the hop's answer
  base::Mutex mu_;
  std::function<void(base::Status)> then_ GUARDED_BY(mu_);
  uint64_t gen_ GUARDED_BY(mu_) = 0;       // of the wait
  uint64_t conn_gen_ GUARDED_BY(mu_) = 0;  // of the backend connection
  bool read_armed_ GUARDED_BY(mu_) = false;
};

}  // namespace

bool UpgradeAwareHandler::UpgradeLater(http::ServerRequest& r, http::ResponseWriter& w) {
  auto responder = responder_.Keep();
  if (!responder) return false;
  auto later = http::AnswerLater(w);
  if (!later) return false;
  LaterUpgrade::Settings settings{client_, std::move(responder), upgrade_answer_timeout, max_refusal_bytes,
                                  stream_budget, user, max_bytes_per_sec};
  auto up = std::make_shared<LaterUpgrade>(std::move(settings), later, r.gone);
  if (intercept_redirects && feature::DefaultFeatureGate().Enabled(feature::kStreamingProxyRedirects)) {
    auto [url, header, body] = RedirectStart(r);
    up->Follow(std::make_unique<mnet::RedirectFollower>(
        std::string_view(r.msg.method_string().data(), r.msg.method_string().size()), url, header, std::move(body)));
  } else {
    up->Start(location_.String(), BackendRequest(r));
  }
  return true;
}

bool UpgradeAwareHandler::TryUpgrade(http::ServerRequest& r, http::ResponseWriter& w) {
  if (!IsUpgradeRequest(r)) return false;
  if (base::Status st = FitsAField("X-Forwarded-For", ForwardedFor(r)); !st.ok()) {
    responder_.Error(w, st);
    return true;
  }
  if (UpgradeLater(r, w)) return true;
  base::Result<std::unique_ptr<http::HijackedConn>> backend = base::Internal("not dialed");
  std::string head;
  // The gate lets an operator keep the proxy from following a backend's
  // redirects even where the caller asks for it.
  if (intercept_redirects &&
      feature::DefaultFeatureGate().Enabled(feature::kStreamingProxyRedirects)) {
    auto followed = DialFollowingRedirects(r);
    if (!followed.ok()) {
      // Dialling and sending name themselves (the dialer above); the
      // follower's own failures (a redirect loop, a malformed answer) are
      // passed on in its words.
      responder_.Error(w, base::Unavailable(followed.status().message()));
      return true;
    }
    backend = std::move(followed->first);
    head = std::move(followed->second);
  } else {
    backend = client_->DialRaw(location_.String(), r.gone);
    if (!backend.ok()) {
      responder_.Error(w, base::Unavailable("error dialing backend: " + backend.status().message()));
      return true;
    }
    if (base::Status st = (*backend)->Write(BackendRequest(r)); !st.ok()) {
      responder_.Error(w, base::Unavailable("error sending request: " + st.message()));
      return true;
    }
  }
  // The backend's answer is waited for at most upgrade_answer_timeout, and
  // not past the client's leaving; a joined session has no time-out.
  (*backend)->SetReadTimeout(upgrade_answer_timeout);
  std::optional<std::stop_callback<std::function<void()>>> answer_gone;
  answer_gone.emplace(r.gone, [c = backend->get()] { c->Close(); });
  // The backend's answer decides: only a 101 joins the connections.
  char buf[16 << 10];
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kMaxHead) {
      responder_.Error(w, base::Unavailable("error reading backend answer: header too large"));
      return true;
    }
    auto n = (*backend)->Read(buf, sizeof(buf));
    if (!n.ok() || *n == 0) {
      responder_.Error(w, base::Unavailable("error reading backend answer: " +
                                            (n.ok() ? std::string("connection closed") : n.status().message())));
      return true;
    }
    head.append(buf, *n);
  }
  std::string rest = head.substr(end + 4);
  head.resize(end + 4);
  base::http::BoundedResponseParser parser;
  parser.eager(false);
  parser.body_limit(max_refusal_bytes);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  if (ec || !parser.is_header_done()) {
    responder_.Error(w, base::Unavailable("error reading backend answer: malformed header"));
    return true;
  }
  if (parser.get().result_int() != 101) {
    // Refused: its answer goes back (body bounded), and neither connection
    // is used again.
    parser.eager(true);
    std::string more = std::move(rest);
    for (;;) {
      while (!more.empty() && !parser.is_done()) {
        size_t used = parser.put(boost::asio::buffer(more), ec);
        if (ec == bh::error::need_more) ec = {};
        if (ec) break;
        more.erase(0, used);
        if (used == 0) break;
      }
      if (ec || parser.is_done()) break;
      auto n = (*backend)->Read(buf, sizeof(buf));
      if (!n.ok() || *n == 0) {
        parser.put_eof(ec);
        break;
      }
      more.append(buf, *n);
    }
    const auto& answer = parser.get();
    http::Response res{answer.result(), 11};
    for (const auto& f : answer) {
      std::string lower = base::strings::ToLower(std::string_view(f.name_string().data(), f.name_string().size()));
      if (!IsHopByHop(lower) && lower != "content-length") res.insert(f.name_string(), f.value());
    }
    res.body() = answer.body();
    res.set(bh::field::connection, "close");
    (void)w.Send(std::move(res));
    return true;
  }
  answer_gone.reset();
  (*backend)->SetReadTimeout(std::chrono::milliseconds(0));
  auto client = w.Hijack();
  if (!client.ok()) {
    responder_.Error(w, base::Internal("error hijacking request connection: " + client.status().message()));
    return true;
  }
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  on_stop.emplace(r.gone, [&] {
    (*client)->Close();
    (*backend)->Close();
  });
  // SPDY sessions have their streams counted; other protocols pass as bytes.
  std::unique_ptr<SpdyStreamBudget::Session> streams;
  if (stream_budget && HasToken(parser.get(), bh::field::upgrade, "spdy/3.1")) {
    streams = stream_budget->Open(user);
    if (base::Status st = streams->Scan(SpdyStreamBudget::Session::From::kBackend, rest); !st.ok()) {
      (*client)->Close();
      (*backend)->Close();
      return true;
    }
  }
  // The copying starts all the same: the client may still read.
  if (base::Status st = (*client)->Write(head + rest); !st.ok()) {
    machinery::util::runtime::HandleError(
        base::Status(st.code(), "Error proxying response from backend to client: " + st.message()));
  }
  using From = SpdyStreamBudget::Session::From;
  // The copies run on the connections' loops (throttled by timers), which
  // own both connections from here on: this thread goes back to its pool.
  if (auto splice = Splice::New(**client, **backend, streams.get(), max_bytes_per_sec)) {
    on_stop.reset();  // a client gone from here on is seen when the callback below is made
    auto joined = std::make_shared<Joined>();
    joined->client = std::move(*client);
    joined->backend = std::move(*backend);
    joined->streams = std::move(streams);
    joined->on_gone.emplace(r.gone, [c = joined->client.get(), b = joined->backend.get()] {
      c->Close();
      b->Close();
    });
    splice->Start([joined = std::move(joined)] {});
    return true;
  } else {
    std::thread up(
        [&] { Pump(**client, **backend, max_bytes_per_sec, "client to backend", streams.get(), From::kClient); });
    Pump(**backend, **client, max_bytes_per_sec, "backend to client", streams.get(), From::kBackend);
    up.join();
  }
  (*client)->Close();
  (*backend)->Close();
  return true;
}

namespace {

// The answer's fields as the client gets them.
// An error where the backend's Location, put under the proxy path, is too
// long for a field (inserting it would throw).
base::Result<bh::fields> ClientFields(const http::Response& head, bool wrap, const std::string& host,
                                      const std::string& prepend) {
  bh::fields out;
  for (const auto& f : head) {
    std::string lower = base::strings::ToLower(std::string_view(f.name_string().data(), f.name_string().size()));
    if (IsHopByHop(lower) || lower == "content-length") continue;
    if (wrap && lower.starts_with("access-control-allow-")) continue;
    std::string value(f.value());
    if (wrap && lower == "location") {
      // A redirect into the backend comes back through the proxy path.
      value = RewriteLink(value, host, prepend);
      if (http::FieldTooLarge(lower.size(), value.size())) {
        return base::Unavailable("the Location field is too long under the proxy path");
      }
    }
    out.insert(f.name_string(), value);
  }
  return out;
}

// Whether the answer is HTML whose links the proxy rewrites.
bool Rewritten(const http::Response& head, bool wrap) {
  if (!wrap) return false;
  // A redirect's link is its Location, rewritten on its own; its body goes
  // as it came.
  if (head.find(bh::field::location) != head.end()) return false;
  std::string type(head[bh::field::content_type]);
  type = base::strings::ToLower(base::strings::TrimSpace(type.substr(0, type.find(';'))));
  if (type != "text/html") return false;
  std::string encoding = base::strings::ToLower(std::string(head[bh::field::content_encoding]));
  if (encoding != "" && encoding != "gzip") {
    UNICORV_V(2)("Proxy encountered encoding {} for text/html; can't understand this so not fixing links.", encoding);
    return false;
  }
  return true;
}

// The HTML body whole and rewritten (gzip kept), or, when `early` is not
// the whole body or cannot be unpacked within the bound, nullopt: it passes
// unchanged. An error: the gzip stream is broken (502).
base::Result<std::optional<std::string>> RewriteBody(const http::Response& head, const std::string& early, bool whole,
                                                     size_t max_bytes, const std::string& host,
                                                     const std::string& prepend) {
  if (!whole) return std::optional<std::string>();
  const bool gzip = base::strings::ToLower(std::string(head[bh::field::content_encoding])) == "gzip";
  std::string html = early;
  if (gzip) {
    auto plain = Gunzip(early, max_bytes);
    if (!plain.ok() && plain.status().code() == base::Code::kInvalidArgument) return plain.status();
    if (!plain.ok()) return std::optional<std::string>();
    html = std::move(plain).value();
  }
  std::string body = RewriteHTML(html, [&](std::string_view link) { return RewriteLink(link, host, prepend); });
  if (gzip) {
    auto packed = Gzip(body);
    if (!packed.ok()) return packed.status();
    body = std::move(packed).value();
  }
  return std::optional<std::string>(std::move(body));
}

// An answer's header read on this thread, waited for at most `timeout`
// (0: no deadline); the body then as long as the client stays, while what
// is returned with it is kept.
struct Opening {
  base::Result<std::unique_ptr<http::BodyStream>> stream = base::Internal("not opened");
  std::shared_ptr<void> keep;  // the client's leaving still cancels the stream
};

Opening OpenBlocking(http::Client& client, const std::string& url, http::Request req, std::stop_token gone,
                     std::chrono::milliseconds timeout) {
  struct Late {
    std::stop_source stop;
    std::atomic<bool> expired{false};
    std::optional<std::stop_callback<std::function<void()>>> on_gone;
  };
  auto late = std::make_shared<Late>();
  late->on_gone.emplace(std::move(gone), [l = late.get()] { l->stop.request_stop(); });
  std::unique_ptr<base::clock::Timer> timer;
  if (timeout.count() > 0) {
    timer = base::clock::RealClock::Get().AfterFunc(timeout, [late] {
      late->expired = true;
      late->stop.request_stop();
    });
  }
  const std::string what = std::string(req.method_string()) + " " + url;
  Opening out;
  out.stream = client.Open(url, std::move(req), late->stop.get_token());
  if (timer && !timer->Stop() && late->expired) {
    out.stream = base::DeadlineExceeded(what + ": timeout awaiting response headers");
  }
  out.keep = late;
  return out;
}

http::Response Unreachable(int code, const std::string& why, const std::string& target) {
  http::Response res{static_cast<bh::status>(code), 11};
  res.set(bh::field::content_type, "text/plain; charset=utf-8");
  res.body() = "Error: '" + why + "'\nTrying to reach: '" + target + "'";
  return res;
}

// The answer's body read on the loops up to the rewrite's bound, then `then`
// with what came and whether that is all of it (or the failure).
class Gather final : public std::enable_shared_from_this<Gather> {
 public:
  using Then = std::function<void(base::Status, std::unique_ptr<http::ReadyBody>, std::string early, bool whole)>;
  Gather(std::unique_ptr<http::ReadyBody> body, size_t max, Then then)
      : body_(std::move(body)), max_(max), then_(std::move(then)) {}
  void Go() {
    for (;;) {
      auto more = body_->TryNext(early_);
      if (more.ok() && !*more) return then_(base::OkStatus(), std::move(body_), std::move(early_), true);
      if (more.ok()) {
        if (early_.size() > max_) return then_(base::OkStatus(), std::move(body_), std::move(early_), false);
        continue;
      }
      if (base::Is(more.status(), http::kErrWouldBlock)) {
        return body_->WhenReadable([self = shared_from_this()] { self->Go(); });
      }
      return then_(more.status(), nullptr, "", false);
    }
  }

 private:
  std::unique_ptr<http::ReadyBody> body_;
  std::string early_;
  const size_t max_;
  const Then then_;
};

// The answer streamed to a later answer: `early` first, then the rest of
// `body` from the loops.
void StreamLater(const std::shared_ptr<http::LaterAnswer>& later, const http::Response& head, bh::fields out,
                 std::unique_ptr<http::ReadyBody> body, const std::string& early, bool head_only, std::stop_token gone) {
  auto stream = later->StartStream(head.result_int(), std::move(out));
  if (!stream.ok()) {
    if (body) body->Close();
    return;
  }
  const unsigned status = head.result_int();
  if (head_only || (status >= 100 && status < 200) || status == 204 || status == 304 || !body) {
    if (body) body->Close();
    (*stream)->Finish();
    return;
  }
  if (!early.empty()) (void)(*stream)->Write(early);
  http::RelayBody(std::move(body), std::move(*stream), std::move(gone));
}

}  // namespace

void UpgradeAwareHandler::Forward(http::ServerRequest& r, http::ResponseWriter& w) {
  Location target = location_;
  if (!use_location_query) target.raw_query = r.raw_query;
  // A request path's trailing slash is kept, also onto an empty location
  // path (the root of a pod, service or node reached as ".../proxy/").
  if ((target.path.empty() || target.path.back() != '/') && !r.path.empty() && r.path.back() == '/') {
    target.path += '/';
  }
  if (target.path.empty()) {
    (void)w.Send(http::RedirectTo(301, r.path + "/" + (r.raw_query.empty() ? "" : "?" + r.raw_query)));
    return;
  }
  // The proxy path in front of the backend path, for links pointing back.
  std::string suffix = location_.path;
  if (!r.path.empty() && r.path.back() == '/' && (suffix.empty() || suffix.back() != '/')) suffix += '/';
  std::string prepend = !path_prepend.empty()      ? path_prepend
                        : r.path.ends_with(suffix) ? r.path.substr(0, r.path.size() - suffix.size())
                                                   : r.path;

  const std::string url = target.String();
  const std::string forwarded_uri = wrap_transport ? JoinPath(prepend, target.path) : "";
  for (base::Status st : {FitsAField("X-Forwarded-For", ForwardedFor(r)), FitsAField("X-Forwarded-Uri", forwarded_uri)}) {
    if (!st.ok()) return (void)w.Send(Unreachable(503, st.message(), url));
  }
  http::Request req;
  static_cast<bh::fields&>(req) = BackendHeader(r, /*keep_upgrade=*/false);
  if (!bearer_token.empty()) req.set(bh::field::authorization, "Bearer " + bearer_token);
  if (!relayed_for.empty()) req.set(kRelayedForHeader, relayed_for);
  req.version(11);
  req.method_string(r.msg.method_string());
  req.target(target.path + (target.raw_query.empty() ? "" : "?" + target.raw_query));
  req.set(bh::field::host, target.host);
  req.body() = r.msg.body();
  if (wrap_transport) {
    req.set("X-Forwarded-Uri", forwarded_uri);
    if (auto host = r.msg.find(bh::field::host); host != r.msg.end()) req.set("X-Forwarded-Host", host->value());
    req.set("X-Forwarded-Proto", r.conn.tls ? "https" : "http");
  }
  const bool head_only = r.msg.method() == bh::verb::head;

  // The answer is made later where the writer lets it: the wait for the
  // backend's header, and its body, hold no thread.
  if (auto later = http::AnswerLater(w)) {
    auto answer = [later, url, host = target.host, prepend, wrap = wrap_transport, max = max_rewrite_bytes, head_only,
                   gone = r.gone](base::Result<http::Opened> got) mutable {
      if (!got.ok()) {
        const int code = got.status().code() == base::Code::kDeadlineExceeded ? 504 : 503;
        (void)later->Send(Unreachable(code, got.status().message(), url));
        return;
      }
      auto head = std::make_shared<const http::Response>(std::move(got->head));
      auto fields = ClientFields(*head, wrap, host, prepend);
      if (!fields.ok()) {
        if (got->body) got->body->Close();
        (void)later->Send(http::PlainError(502, "502 Bad Gateway: " + fields.status().message()));
        return;
      }
      bh::fields out = std::move(*fields);
      if (head_only || !Rewritten(*head, wrap) || !got->body) {
        return StreamLater(later, *head, std::move(out), std::move(got->body), "", head_only, gone);
      }
      auto out_ptr = std::make_shared<bh::fields>(std::move(out));
      auto gather = std::make_shared<Gather>(
          std::move(got->body), max,
          [later, head, out_ptr, host, prepend, max, gone](base::Status st, std::unique_ptr<http::ReadyBody> body,
                                                          std::string early, bool whole) {
            if (!st.ok()) {
              (void)later->Send(http::PlainError(502, "502 Bad Gateway: " + st.message()));
              return;
            }
            // The rewrite runs on a handler thread, not on the loop.
            auto rest = std::make_shared<std::unique_ptr<http::ReadyBody>>(std::move(body));
            later->Post([later, head, out_ptr, host, prepend, max, gone, rest, early = std::move(early), whole] {
              auto body = RewriteBody(*head, early, whole, max, host, prepend);
              if (!body.ok()) {
                if (*rest) (*rest)->Close();
                (void)later->Send(http::PlainError(502, "502 Bad Gateway: " + body.status().message()));
                return;
              }
              if (!*body) return StreamLater(later, *head, std::move(*out_ptr), std::move(*rest), early, false, gone);
              if (*rest) (*rest)->Close();
              http::Response res{static_cast<bh::status>(head->result_int()), 11};
              static_cast<bh::fields&>(res) = std::move(*out_ptr);
              res.result(head->result_int());
              res.body() = std::move(**body);
              (void)later->Send(std::move(res));
            });
          });
      gather->Go();
    };
    if (http::OpenOnLoop(*client_, url, std::move(req), r.gone, answer_head_timeout, answer)) return;
    // This client dials through a proxy or a hook: opened on this thread.
    answer([&]() -> base::Result<http::Opened> {
      Opening opening = OpenBlocking(*client_, url, std::move(req), r.gone, answer_head_timeout);
      if (!opening.stream.ok()) return opening.stream.status();
      http::Opened opened;
      opened.head = (*opening.stream)->Head();
      opened.body = http::TakeReadyBody(**opening.stream);
      return opened;
    }());
    return;
  }

  Opening opening = OpenBlocking(*client_, url, std::move(req), r.gone, answer_head_timeout);
  auto& stream = opening.stream;
  if (!stream.ok()) {
    const int code = stream.status().code() == base::Code::kDeadlineExceeded ? 504 : 503;
    (void)w.Send(Unreachable(code, stream.status().message(), url));
    return;
  }
  const http::Response& head = (*stream)->Head();
  auto fields = ClientFields(head, wrap_transport, target.host, prepend);
  if (!fields.ok()) return (void)w.Send(http::PlainError(502, "502 Bad Gateway: " + fields.status().message()));
  bh::fields out = std::move(*fields);
  std::string early;  // body read ahead for a rewrite that did not happen
  // A HEAD answer has no body to rewrite: its head goes on as it came.
  if (!head_only && Rewritten(head, wrap_transport)) {
    bool whole = false;
    while (early.size() <= max_rewrite_bytes) {
      auto part = (*stream)->Next();
      if (!part.ok()) return responder_.Error(w, part.status());
      if (part->empty()) {
        whole = true;
        break;
      }
      early += *part;
    }
    // Larger bodies pass unchanged: rewriting is bounded.
    auto body = RewriteBody(head, early, whole, max_rewrite_bytes, target.host, prepend);
    if (!body.ok()) {
      if (body.status().code() == base::Code::kInvalidArgument) {
        return (void)w.Send(http::PlainError(502, "502 Bad Gateway: " + body.status().message()));
      }
      return responder_.Error(w, body.status());
    }
    if (*body) {
      http::Response res{static_cast<bh::status>(head.result_int()), 11};
      static_cast<bh::fields&>(res) = std::move(out);
      res.result(head.result_int());
      res.body() = std::move(**body);
      (void)w.Send(std::move(res));
      return;
    }
  }
  if (!w.StartStream(head.result_int(), std::move(out)).ok()) return;
  // A streamed answer goes on from the connections' loops where the writer
  // lets it: a slow client holds the backend back, and no thread waits.
  if (auto detached = http::DetachStream(w)) {
    if (!early.empty()) (void)detached->Write(early);
    if (auto body = http::TakeReadyBody(**stream)) {
      http::RelayBody(std::move(body), std::move(detached), r.gone);
    } else {
      detached->Finish();
    }
    return;
  }
  if (!early.empty() && !w.WriteChunk(early).ok()) return;
  for (;;) {
    auto part = (*stream)->Next();
    if (!part.ok() || part->empty()) return;
    if (!w.WriteChunk(*part).ok()) return;
  }
}

}  // namespace unicorv::server::util::proxy
