// The server: one thread per connection, reading requests one after another
// (so pipelined requests are answered in order), each answered by the
// handler before the next is read.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/string.hpp>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <list>
#include <thread>

#include "base/http/body.h"
#include "base/http/body_budget.h"
#include "base/http/bounded_parser.h"
#include "base/http/conn.h"
#include "base/http/h2_server.h"
#include "base/http/http.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/stop.h"

namespace unicorv::base::http {

using namespace internal;  // NOLINT: the shared pieces of this folder

namespace {

bool BodylessStatus(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The handler's answer says "Connection: close".
bool AsksToClose(const bh::fields& f) {
  auto it = f.find(bh::field::connection);
  return it != f.end() && bh::token_list{it->value()}.exists("close");
}

// How long a server lingers reading what a client still sends after an error
// answer, so closing does not reset the connection before the answer arrives.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// Waits until `fd` is readable, hung up or failed (true), or `limit` passes
// with nothing (false).
bool WaitReadable(int fd, std::chrono::milliseconds limit, base::clock::Clock& clock) {
  const auto end = clock.SteadyNow() + limit;
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - clock.SteadyNow()).count();
    if (left <= 0) return false;
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the read reports the error
  }
}
constexpr size_t kLingerBytes = 256 << 10;

// The body of one request after its header: read before the handler runs,
// or when the handler asks (a deferring BodyPolicy). The reading and the answer's
// writes of a deferred body hold `mu`, so a handler thread reading while
// another thread answers (a time-out's) never drives the connection, or its
// TLS session, from two threads at once.
class BodyReader {
 public:
  BodyReader(Stream& s, beast::flat_buffer& buf, BoundedRequestParser& parser, BodyBudget::Hold& hold,
             SocketDeadline& deadline, bool send_continue, std::optional<std::chrono::steady_clock::time_point> until,
             base::clock::Clock& clock)
      : s_(s), buf_(buf), parser_(parser), hold_(hold), deadline_(deadline), send_continue_(send_continue),
        until_(until), clock_(clock) {}

  // 0 once the whole body is in; otherwise the status to answer (413, 429,
  // 400), or -1 when the connection failed or timed out.
  int Read() {
    if (!read_) {
      read_ = true;
      result_ = ReadNow();
    }
    return result_;
  }
  bool complete() const { return parser_.is_done() && result_ == 0; }
  std::string TakeBody() { return std::move(parser_.get().body()); }

  base::Mutex mu;
  bool open GUARDED_BY(mu) = true;  // the handler call runs

 private:
  int ReadNow() {
    if (parser_.is_done()) return 0;
    beast::error_code ec;
    if (until_) {
      // Spent already: the smallest limit still closes the connection.
      deadline_.Arm(s_.fd(), std::max<std::chrono::steady_clock::duration>(*until_ - clock_.SteadyNow(),
                                                                            std::chrono::nanoseconds(1)));
    }
    struct Disarm {
      SocketDeadline& d;
      ~Disarm() { d.Cancel(); }
    } disarm{deadline_};
    if (auto n = parser_.content_length(); n && !hold_.Reserve(*n, kBodyBudgetWait)) return 429;
    if (send_continue_) {
      net::write(s_, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      if (ec) return -1;
    }
    while (!parser_.is_done()) {
      if (!parser_.content_length() &&
          !hold_.Reserve(parser_.get().body().size() + kBodyBudgetStep, kBodyBudgetWait)) {
        return 429;
      }
      bh::read_some(s_, buf_, parser_, ec);
      if (ec) break;
    }
    if (!ec) return 0;
    if (deadline_.fired()) return -1;
    if (ec == bh::error::body_limit) return 413;
    if (ec == bh::error::end_of_stream || ec == net::error::eof || ec == bh::error::partial_message ||
        ec.category() == net::error::get_system_category() || ec.category() == net::error::get_ssl_category() ||
        ec == ssl::error::stream_truncated) {
      return -1;
    }
    return 400;
  }

  Stream& s_;
  beast::flat_buffer& buf_;
  BoundedRequestParser& parser_;
  BodyBudget::Hold& hold_;
  SocketDeadline& deadline_;
  const bool send_continue_;
  const std::optional<std::chrono::steady_clock::time_point> until_;
  base::clock::Clock& clock_;
  bool read_ = false;
  int result_ = 0;
};

// The ResponseWriter of one request on a server connection.
class ConnWriter final : public ResponseWriter {
 public:
  // `body`: the request's deferred body, or null.
  ConnWriter(Stream& s, const Request& req, bool keep_alive, const std::string& peer, BodyReader* body)
      : s_(s), version_(req.version() == 10 ? 10 : 11), head_(req.method() == bh::verb::head),
        keep_alive_(keep_alive), peer_(peer), body_(body) {}

  base::Status Send(Response res) override {
    BodyLock io(body_, keep_alive_);
    if (started_) return FailedPrecondition("http: answer already started");
    started_ = true;
    if (AsksToClose(res)) keep_alive_ = false;
    res.version(version_);
    res.keep_alive(keep_alive_);
    if (BodylessStatus(res.result_int())) {
      res.body().clear();
      res.erase(bh::field::transfer_encoding);
    } else {
      res.erase(bh::field::transfer_encoding);
      // A HEAD answer may announce the length of the GET answer it stands for.
      if (!(head_ && res.body().empty() && res.find(bh::field::content_length) != res.end())) {
        res.content_length(res.body().size());
      }
    }
    beast::error_code ec;
    if (head_) {
      bh::response_serializer<bh::string_body> sr{res};
      bh::write_header(s_, sr, ec);
    } else {
      bh::write(s_, res, ec);
    }
    return Check(ec);
  }

  base::Status StartStream(int status, bh::fields headers) override {
    BodyLock io(body_, keep_alive_);
    if (started_) return FailedPrecondition("http: answer already started");
    started_ = true;
    bh::response<bh::empty_body> msg;
    static_cast<bh::fields&>(msg) = std::move(headers);
    msg.result(status);
    msg.version(version_);
    if (AsksToClose(msg)) keep_alive_ = false;
    msg.erase(bh::field::content_length);
    msg.erase(bh::field::transfer_encoding);
    bodyless_ = head_ || BodylessStatus(msg.result_int());
    if (version_ == 11 && !bodyless_) {
      chunked_ = true;
      msg.set(bh::field::transfer_encoding, "chunked");
    } else if (!bodyless_) {
      keep_alive_ = false;  // an HTTP/1.0 body ends when the connection does
    }
    msg.keep_alive(keep_alive_);
    streaming_ = true;
    bh::response_serializer<bh::empty_body> sr{msg};
    beast::error_code ec;
    bh::write_header(s_, sr, ec);
    return Check(ec);
  }

  base::Status WriteChunk(std::string_view data) override {
    if (!streaming_) return FailedPrecondition("http: WriteChunk without StartStream");
    if (!failed_.ok()) return failed_;
    if (data.empty() || bodyless_) return OkStatus();
    BodyLock io(body_, keep_alive_);
    beast::error_code ec;
    if (chunked_) {
      // One write per chunk: size line, data and CRLF leave together.
      char size[20];
      auto [end, _] = std::to_chars(size, size + sizeof(size), data.size(), 16);
      frame_.clear();
      frame_.append(size, end);
      frame_.append("\r\n");
      frame_.append(data);
      frame_.append("\r\n");
      net::write(s_, net::buffer(frame_), ec);
    } else {
      net::write(s_, net::buffer(data.data(), data.size()), ec);
    }
    return Check(ec);
  }

  bool Started() const override { return started_; }

  base::Result<std::unique_ptr<HijackedConn>> Hijack() override {
    if (started_) return FailedPrecondition("http: hijack after the answer started");
    if (!hijack_) return FailedPrecondition("http: this connection cannot be taken over");
    auto conn = hijack_();
    hijack_ = nullptr;
    if (conn.ok()) started_ = hijacked_ = true;
    return conn;
  }
  void set_hijack(std::function<base::Result<std::unique_ptr<HijackedConn>>()> f) { hijack_ = std::move(f); }
  bool hijacked() const { return hijacked_; }

  // Ends a stream; false when the connection cannot carry another request.
  bool Finish() {
    BodyLock io(body_, keep_alive_);
    if (streaming_ && chunked_ && failed_.ok()) {
      beast::error_code ec;
      net::write(s_, net::buffer(std::string_view("0\r\n\r\n")), ec);
      (void)Check(ec);
    }
    return keep_alive_ && failed_.ok();
  }

 private:
  // Holds the deferred body's lock, if there is one; an answer that starts
  // while the body is unread closes the connection after it.
  struct BodyLock {
    BodyReader* b;
    BodyLock(BodyReader* b, bool& keep_alive) NO_THREAD_SAFETY_ANALYSIS : b(b) {
      if (!b) return;
      b->mu.Lock();
      if (!b->complete()) keep_alive = false;
    }
    ~BodyLock() NO_THREAD_SAFETY_ANALYSIS {
      if (b) b->mu.Unlock();
    }
  };

  base::Status Check(const beast::error_code& ec) {
    if (ec) failed_ = Unavailable("http: write answer to " + peer_ + ": " + ec.message());
    return failed_;
  }

  Stream& s_;
  unsigned version_;
  bool head_;
  bool keep_alive_;
  const std::string& peer_;
  BodyReader* const body_;
  bool started_ = false, streaming_ = false, chunked_ = false, bodyless_ = false, hijacked_ = false;
  base::Status failed_;
  std::string frame_;
  std::function<base::Result<std::unique_ptr<HijackedConn>>()> hijack_;
};

}  // namespace

class Server::Impl {
 public:
  // Takes `wake_fd`, an eventfd that wakes the Serve loops.
  Impl(Handler h, BodyPolicy policy, ServerOptions o, std::unique_ptr<ssl::context> tls, int wake_fd)
      : handler_(std::move(h)), policy_(policy), opts_(std::move(o)), tls_(std::move(tls)), wake_fd_(wake_fd),
        budget_(std::max(policy_.max_bytes_in_flight, opts_.max_body_bytes)) {}
  ~Impl() {
    BeginShutdown();
    AwaitShutdown();
    ::close(wake_fd_);
  }

  void ServeConn(int fd, std::function<void()> on_close);
  base::Status Serve(int listen_fd);
  // Refuses new connections, wakes the Serve loops, closes every connection
  // and fires its requests' `gone`; does not wait.
  void BeginShutdown();
  // Waits for every connection thread and Serve loop.
  void AwaitShutdown();

 private:
  struct Conn {
    int fd;  // -1 once the thread closes it
    std::stop_source stop;
    std::thread thread;
    bool done = false;
  };

  void Run(Conn* c, int fd, std::function<void()> on_close);
  // Serves HTTP/1.1 until the connection ends. A handler that takes the
  // connection over gets its descriptor out of `sp`, and `on_close` to run
  // when it closes it.
  void ServeRequests(Conn* c, std::unique_ptr<Stream>& sp, ConnInfo& info, std::stop_source stop,
                     std::function<void()>& on_close);
  // What one connection's requests share.
  struct ConnState {
    Conn* c;
    std::unique_ptr<Stream>& sp;
    ConnInfo& info;
    std::stop_source stop;
    std::function<void()>& on_close;
    beast::flat_buffer& buf;
    SocketDeadline& deadline;
    std::stop_source& gone;
    Watcher::Id& watch;
    bool hijacked = false;
  };
  // Reads and answers one request; false when the connection is done.
  // `answered` tells whether an answer was attempted, so an exception out
  // of it knows whether a 500 may still go out.
  bool ServeOne(ConnState& cs, bool& answered);
  // Answers a request that cannot be read, then lingers before closing.
  void Reject(Stream& s, Response res);
  // Shuts the sending side and reads what the client still sends for a
  // moment, so the close does not reset the connection before the client
  // read the answer.
  void Linger(Stream& s);
  void ReapLocked(std::vector<std::thread>& out) REQUIRES(mu_);

  const Handler handler_;
  const BodyPolicy policy_;
  const ServerOptions opts_;
  base::clock::Clock& clock_ = opts_.clock ? *opts_.clock : base::clock::RealClock::Get();
  const std::unique_ptr<ssl::context> tls_;
  net::io_context ioc_;  // never run: owns the sockets, all I/O is synchronous
  int wake_fd_ = -1;
  BodyBudget budget_;

  base::Mutex mu_;
  base::CondVar cv_;
  bool shutting_down_ GUARDED_BY(mu_) = false;
  int serving_ GUARDED_BY(mu_) = 0;  // Serve loops running
  size_t live_ GUARDED_BY(mu_) = 0;  // connection threads not done
  std::list<Conn> conns_ GUARDED_BY(mu_);
};

void Server::Impl::ReapLocked(std::vector<std::thread>& out) {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->done) {
      out.push_back(std::move(it->thread));
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::Impl::ServeConn(int fd, std::function<void()> on_close) {
  std::vector<std::thread> finished;
  {
    base::MutexLock lock(mu_);
    if (shutting_down_) {
      lock.Unlock();
      ::close(fd);
      if (on_close) on_close();
      return;
    }
    ReapLocked(finished);
    Conn& c = conns_.emplace_back();
    c.fd = fd;
    ++live_;
    c.thread = std::thread([this, cp = &c, fd, on_close = std::move(on_close)]() mutable { Run(cp, fd, std::move(on_close)); });
  }
  for (auto& t : finished) t.join();
}

void Server::Impl::Run(Conn* c, int fd, std::function<void()> on_close) {
  std::stop_source stop;
  {
    base::MutexLock lock(mu_);
    stop = c->stop;
  }
  {
    SetBlocking(fd);
    SetNoDelay(fd);
    auto sp = std::make_unique<Stream>(ioc_, fd, tls_.get());
    Stream& s = *sp;
    s.set_write_timeout(opts_.write_timeout, clock_);
    ConnInfo info;
    info.remote_addr = PeerAddress(fd);
    info.local_addr = LocalAddress(fd);
    info.tls = tls_ != nullptr;
    // The last guard of the connection: whatever escapes its serving ends
    // this connection, never the process.
    try {
      bool ok = true;
      if (tls_) {
        auto limit = opts_.read_timeout.count() > 0 ? opts_.read_timeout : opts_.idle_timeout;
        SocketDeadline deadline(fd, limit, clock_);
        beast::error_code ec = s.Handshake(ssl::stream_base::server);
        if (ec) {
          UNICORV_V(2)("http: TLS handshake with {}: {}", info.remote_addr, ec.message());
          ok = false;
        } else {
          FillPeerCerts(s.ssl_handle(), opts_.tls->client_cert_auth || opts_.tls->request_client_cert, info);
        }
      }
      if (ok && opts_.http2 && s.AlpnProtocol() == "h2") {
        ServeHttp2(s, info, stop, handler_, opts_, clock_, budget_, policy_.defer);
      } else if (ok) {
        ServeRequests(c, sp, info, stop, on_close);
      }
    } catch (const std::exception& e) {
      LogError("http: connection from {}: {}", info.remote_addr, e.what());
    } catch (...) {
      LogError("http: connection from {}: an exception of unknown type", info.remote_addr);
    }
    // Keep Shutdown off the descriptor before the stream closes it.
    base::MutexLock lock(mu_);
    c->fd = -1;
  }
  if (on_close) on_close();
  // Join the threads that ended before this one, so a quiet server keeps at
  // most one ended thread unjoined.
  std::vector<std::thread> finished;
  {
    base::MutexLock lock(mu_);
    ReapLocked(finished);
    c->done = true;
    if (--live_ == 0) cv_.NotifyAll();
  }
  for (auto& t : finished) t.join();
}

void Server::Impl::Reject(Stream& s, Response res) {
  res.keep_alive(false);
  beast::error_code ec;
  bh::write(s, res, ec);
  if (!ec) Linger(s);
}

void Server::Impl::Linger(Stream& s) {
  ::shutdown(s.fd(), SHUT_WR);
  SocketDeadline linger(s.fd(), kLingerTime, clock_);
  std::array<char, 16 << 10> sink;
  beast::error_code ec;
  for (size_t total = 0; total < kLingerBytes;) {
    size_t n = s.read_some(net::buffer(sink), ec);
    if (ec) break;
    total += n;
  }
}

void Server::Impl::ServeRequests(Conn* c, std::unique_ptr<Stream>& sp, ConnInfo& info, std::stop_source stop,
                                 std::function<void()>& on_close) {
  Stream& s = *sp;
  const int fd = s.fd();
  beast::flat_buffer buf;
  SocketDeadline deadline(clock_);
  // One hang-up watch for the connection's life rather than one per request
  // (two epoll calls and the watcher's lock each). A hang-up ends the
  // requests' contexts (`gone`), not the serving of what the client sent: a
  // client that half-closes after its request still gets the answer, and one
  // that went away ends the connection at its next read.
  std::stop_source gone;
  std::stop_callback server_stop(stop.get_token(), [&gone] { gone.request_stop(); });
  auto watch = Watcher::Get().WatchHangup(fd, gone);
  struct Unwatch {
    const int fd;
    Watcher::Id& id;
    ~Unwatch() { Watcher::Get().Unwatch(fd, id); }
  } unwatch{fd, watch};
  ConnState cs{c, sp, info, stop, on_close, buf, deadline, gone, watch};
  for (;;) {
    bool answered = false;
    try {
      if (!ServeOne(cs, answered)) return;
    } catch (const std::exception& e) {
      // Reading or parsing the request threw: that request fails, not the
      // process.
      LogError("http: serving a request from {}: {}", info.remote_addr, e.what());
      if (!answered && !cs.hijacked) Reject(s, Refusal(500));
      return;
    } catch (...) {
      LogError("http: serving a request from {}: an exception of unknown type", info.remote_addr);
      if (!answered && !cs.hijacked) Reject(s, Refusal(500));
      return;
    }
  }
}

bool Server::Impl::ServeOne(ConnState& cs, bool& answered) {
  Stream& s = *cs.sp;
  const int fd = s.fd();
  const std::string& peer = cs.info.remote_addr;
  beast::flat_buffer& buf = cs.buf;
  SocketDeadline& deadline = cs.deadline;
  const bool real_clock = &clock_ == &base::clock::RealClock::Get();
  if (cs.stop.stop_requested()) return false;
  if (buf.size() == 0) {
    // Idle until the next request's first bytes. On the real clock the
    // kernel keeps the idle limit (poll), sparing each request a timer
    // armed and cancelled on the process's one timer queue, whose lock
    // every connection thread then queued on.
    if (real_clock && opts_.idle_timeout.count() > 0 && !(s.tls() && SSL_has_pending(s.ssl_handle()))) {
      if (!WaitReadable(fd, opts_.idle_timeout, clock_)) return false;
    } else {
      deadline.Arm(fd, opts_.idle_timeout);
    }
    beast::error_code ec;
    size_t n = s.read_some(buf.prepare(4096), ec);
    deadline.Cancel();
    if (ec) {
      if (ec != net::error::eof && ec != ssl::error::stream_truncated && !deadline.fired()) {
        UNICORV_V(4)("http: read from {}: {}", peer, ec.message());
      }
      return false;
    }
    buf.commit(n);
  }
  // The header's limit is the sooner of the two; the body gets what is
  // left of the whole request's.
  const auto started = clock_.SteadyNow();
  auto header_limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts_.read_timeout);
  if (opts_.read_header_timeout.count() > 0 &&
      (header_limit.count() <= 0 || opts_.read_header_timeout < header_limit)) {
    header_limit = opts_.read_header_timeout;
  }
  deadline.Arm(fd, header_limit);
  BoundedRequestParser parser;
  parser.header_limit(static_cast<uint32_t>(std::min<size_t>(opts_.max_header_bytes, UINT32_MAX)));
  parser.body_limit(opts_.max_body_bytes);
  beast::error_code ec;
  bh::read_header(s, buf, parser, ec);
  deadline.Cancel();
  if (ec) {
    answered = true;
    if (deadline.fired() || cs.stop.stop_requested()) return false;
    if (ec == bh::error::header_limit) {
      Reject(s, Refusal(431));
    } else if (ec == bh::error::body_limit) {
      Reject(s, Refusal(413));
    } else if (ec == bh::error::end_of_stream || ec == net::error::eof || ec == bh::error::partial_message ||
               ec.category() == net::error::get_system_category() || ec.category() == net::error::get_ssl_category() ||
               ec == ssl::error::stream_truncated) {
      UNICORV_V(4)("http: read request from {}: {}", peer, ec.message());
    } else {
      Reject(s, Refusal(400));
    }
    return false;
  }
  auto& head = parser.get();
  if (head.version() >= 11 && head.find(bh::field::host) == head.end()) {
    answered = true;
    Reject(s, PlainError(400, "400 Bad Request: missing required Host header"));
    return false;
  }
  if (head.find(bh::field::transfer_encoding) != head.end() && !parser.chunked()) {
    // A request body whose end cannot be found: its bytes would be read as
    // the next request.
    answered = true;
    Reject(s, Refusal(400));
    return false;
  }
  bool send_continue = false;
  if (auto expect = head.find(bh::field::expect); expect != head.end()) {
    if (!beast::iequals(expect->value(), "100-continue")) {
      answered = true;
      Reject(s, PlainError(417, "417 Expectation Failed"));
      return false;
    }
    send_continue = head.version() >= 11 && !parser.is_done();
  }
  std::optional<std::chrono::steady_clock::time_point> until;
  if (opts_.read_timeout.count() > 0) until = started + opts_.read_timeout;
  // The body's share of the budget is held until its handler returns.
  BodyBudget::Hold hold(budget_);
  BodyReader body(s, buf, parser, hold, deadline, send_continue, until, clock_);
  const bool deferred = policy_.defer && !parser.is_done();
  Request msg;
  if (deferred) {
    msg.base() = head.base();
  } else {
    if (int refused = body.Read(); refused != 0) {
      answered = true;
      if (refused > 0 && !deadline.fired() && !cs.stop.stop_requested()) Reject(s, Refusal(refused));
      return false;
    }
    msg = parser.release();
  }
  bool keep_alive = msg.keep_alive();
  auto sr = MakeServerRequest(std::move(msg), cs.info);
  if (!sr.ok()) {
    answered = true;
    Reject(s, Refusal(400));
    return false;
  }
  sr->gone = cs.gone.get_token();
  if (deferred) {
    RegisterBody(&*sr, [&body](ServerRequest& r, ResponseWriter& w) {
      int refused;
      {
        base::MutexLock l(body.mu);
        if (!body.open) return false;  // the handler call this body belongs to is over
        bool first = !body.complete();
        refused = body.Read();
        if (refused == 0) {
          if (first) r.msg.body() = body.TakeBody();
          return true;
        }
      }
      if (refused > 0 && !w.Started()) (void)w.Send(Refusal(refused));
      return false;
    });
  }
  ConnWriter w(s, sr->msg, keep_alive, peer, deferred ? &body : nullptr);
  w.set_hijack([&]() -> base::Result<std::unique_ptr<HijackedConn>> {
    // The server lets go of the descriptor: no watch, no shutdown.
    Watcher::Get().Unwatch(fd, cs.watch);
    cs.watch = 0;
    {
      base::MutexLock lock(mu_);
      cs.c->fd = -1;
    }
    cs.hijacked = true;
    std::string ahead(static_cast<const char*>(buf.data().data()), buf.size());
    buf.consume(buf.size());
    return NewHijackedConn(cs.sp->Detach(), std::move(ahead), cs.info, clock_, std::move(cs.on_close));
  });
  answered = true;
  bool threw = false;
  try {
    handler_(*sr, w);
  } catch (const std::exception& e) {
    // A thrown handler must not take the process down with it; its
    // connection is not trusted with another request.
    LogError("http: handler for {} {} from {} threw: {}", std::string(sr->msg.method_string()), sr->path, peer,
             e.what());
    threw = true;
  } catch (...) {
    LogError("http: handler for {} {} from {} threw an exception of unknown type",
             std::string(sr->msg.method_string()), sr->path, peer);
    threw = true;
  }
  // A handler thread that outlives the call (a time-out's) finds the body
  // gone; one still reading holds the lock until its read ends.
  bool body_left = false;
  if (deferred) {
    UnregisterBody(&*sr);
    base::MutexLock l(body.mu);
    body.open = false;
    body_left = !body.complete();
  }
  if (w.hijacked()) return false;
  if (!w.Started()) (void)w.Send(Refusal(500));
  // A stream cut by a throw ends without its last chunk, so the client
  // sees it incomplete.
  if (threw || !w.Finish()) {
    // The answer went out over a body still arriving: let the client read
    // it before the close resets the connection.
    if (body_left && !threw) Linger(s);
    return false;
  }
  return true;
}

base::Status Server::Impl::Serve(int listen_fd) {
  {
    base::MutexLock lock(mu_);
    if (shutting_down_) return OkStatus();
    ++serving_;
  }
  base::Status result;
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = ErrnoStatus(errno, "http: poll listener");
      break;
    }
    if (fds[1].revents) break;
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      result = Unavailable("http: listener " + LocalAddress(listen_fd) + " failed");
      break;
    }
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        LogWarning("http: accept on {}: {}; retrying in {}ms", LocalAddress(listen_fd), std::strerror(err),
                   backoff.count());
        pollfd wake = {wake_fd_, POLLIN, 0};
        if (::poll(&wake, 1, static_cast<int>(backoff.count())) > 0) break;
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      result = ErrnoStatus(err, "http: accept on " + LocalAddress(listen_fd));
      break;
    }
    backoff = std::chrono::milliseconds(5);
    ServeConn(fd, {});
  }
  base::MutexLock lock(mu_);
  if (--serving_ == 0) cv_.NotifyAll();
  return result;
}

void Server::Impl::BeginShutdown() {
  std::vector<std::stop_source> stops;
  {
    base::MutexLock lock(mu_);
    if (!shutting_down_) {
      shutting_down_ = true;
      uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof(one));
    }
    for (auto& c : conns_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
      stops.push_back(c.stop);
    }
  }
  // Outside the lock: stop callbacks are handler code.
  for (auto& s : stops) s.request_stop();
}

void Server::Impl::AwaitShutdown() {
  std::vector<std::thread> threads;
  {
    base::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return live_ == 0 && serving_ == 0; });
    ReapLocked(threads);
  }
  for (auto& t : threads) t.join();
}

base::Result<std::unique_ptr<Server>> Server::New(Handler h, ServerOptions o) {
  if (!h) return InvalidArgument("http: server without a handler");
  BodyPolicy policy;
  if (const auto* p = h.target<PolicyHandler>()) policy = p->policy;
  UNICORV_RETURN_IF_ERROR(Watcher::Start());
  std::unique_ptr<ssl::context> tls;
  if (o.tls) {
    UNICORV_ASSIGN_OR_RETURN(tls, ServerTlsContext(o));
  }
  // Out of descriptors is the caller's to handle, not a reason to end the
  // process.
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return ErrnoStatus(errno, "http: eventfd");
  std::unique_ptr<Server> s(
      new Server(std::make_unique<Impl>(std::move(h), policy, std::move(o), std::move(tls), wake_fd)));
  UNICORV_RETURN_IF_ERROR(s->Start());
  return s;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { StopAndJoin(); }

void Server::ServeConn(int fd, std::function<void()> on_close) {
  // The pass covers the hand-over only: the connection thread is the
  // impl's, which a stop closes and joins.
  base::Gate::Pass pass = gate().Enter();
  if (!pass) {
    ::close(fd);
    if (on_close) on_close();
    return;
  }
  impl_->ServeConn(fd, std::move(on_close));
}

base::Status Server::Serve(int listen_fd) {
  base::Gate::Pass pass = gate().Enter();
  if (!pass) return OkStatus();
  return impl_->Serve(listen_fd);
}

void Server::OnStopRequested() { impl_->BeginShutdown(); }

base::Status Server::OnStop() {
  impl_->AwaitShutdown();
  return OkStatus();
}

}  // namespace unicorv::base::http
