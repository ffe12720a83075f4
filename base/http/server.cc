// The server: each connection reads its requests one after another (so
// pipelined requests are answered in order), each answered by its handler
// before the next is read; the waits between are the event loop's.
#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <list>
#include <optional>
#include <sstream>

#include "base/cores.h"
#include "base/http/answer_budget.h"
#include "base/http/answer_later.h"
#include "base/http/body.h"
#include "base/http/queue_growth.h"
#include "base/http/body_budget.h"
#include "base/http/body_shares.h"
#include "base/http/bounded_parser.h"
#include "base/http/conn.h"
#include "base/http/conn_share.h"
#include "base/http/handler_lines.h"
#include "base/http/detach.h"
#include "base/http/h2_server.h"
#include "base/http/handover.h"
#include "base/http/http.h"
#include "base/http/pool.h"
#include "base/http/whole_answer.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "base/worker_pool.h"

namespace unicorv::base::http {

using namespace internal;  // NOLINT: the shared pieces of this folder

namespace {

// HTTP/2 connections get their own idle time-out when one is set.
ServerOptions Http2Options(ServerOptions o) {
  if (o.http2_idle_timeout.count() > 0) o.idle_timeout = o.http2_idle_timeout;
  return o;
}

bool BodylessStatus(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Runs the handler of one request; a handler that throws must not take the
// process down with it, and its connection is not trusted with another
// request. true when it threw.
bool RunHandler(const Handler& h, ServerRequest& r, ResponseWriter& w, const std::string& peer) {
  try {
    h(r, w);
    return false;
  } catch (const std::exception& e) {
    LogError("http: handler for {} {} from {} threw: {}", std::string(r.msg.method_string()), r.path, peer, e.what());
  } catch (...) {
    LogError("http: handler for {} {} from {} threw an exception of unknown type", std::string(r.msg.method_string()),
             r.path, peer);
  }
  return true;
}

// The handler's answer says "Connection: close".
bool AsksToClose(const bh::fields& f) {
  auto it = f.find(bh::field::connection);
  return it != f.end() && bh::token_list{it->value()}.exists("close");
}

// The body of one request after its header: read before the handler runs,
// or when the handler asks (a deferring BodyPolicy). The reading and the answer's
// writes of a deferred body hold `mu`, so a handler thread reading while
// another thread answers (a time-out's) never drives the connection, or its
// TLS session, from two threads at once.
class BodyReader {
 public:
  BodyReader(Stream& s, beast::flat_buffer& buf, BoundedRequestParser& parser, BodyBudget::Hold& hold,
             SocketDeadline& deadline, bool send_continue, std::optional<std::chrono::steady_clock::time_point> until,
             std::chrono::milliseconds per_read, base::clock::Clock& clock)
      : s_(s), buf_(buf), parser_(parser), hold_(hold), deadline_(deadline), send_continue_(send_continue),
        until_(until), per_read_(per_read), clock_(clock) {}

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
    ArmDeadline();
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
      // Each read that brought bytes gives the next one its whole wait.
      if (per_read_.count() > 0 && !parser_.is_done()) {
        if (deadline_.fired()) return -1;
        ArmDeadline();
      }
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

  // The sooner of what is left of the whole request's time and the wait
  // for the next bytes.
  void ArmDeadline() {
    std::optional<std::chrono::steady_clock::duration> d;
    if (until_) d = *until_ - clock_.SteadyNow();
    if (per_read_.count() > 0 && (!d || per_read_ < *d)) d = per_read_;
    // Spent already: the smallest limit still closes the connection.
    if (d) deadline_.Arm(s_.fd(), std::max<std::chrono::steady_clock::duration>(*d, std::chrono::nanoseconds(1)));
  }

  Stream& s_;
  beast::flat_buffer& buf_;
  BoundedRequestParser& parser_;
  BodyBudget::Hold& hold_;
  SocketDeadline& deadline_;
  const bool send_continue_;
  const std::optional<std::chrono::steady_clock::time_point> until_;
  const std::chrono::milliseconds per_read_;
  base::clock::Clock& clock_;
  bool read_ = false;
  int result_ = 0;
};

// What an answer on the loop writes: kept in memory, for the loop to send
// without blocking. The same serializers write into it as into the socket.
struct Collect {
  std::string& out;
  template <class Buffers>
  size_t write_some(const Buffers& b, beast::error_code& ec) {
    ec = {};
    size_t n = 0;
    for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b); ++it) {
      net::const_buffer c(*it);
      out.append(static_cast<const char*>(c.data()), c.size());
      n += c.size();
    }
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    beast::error_code ec;
    return write_some(b, ec);
  }
};

// A whole answer made ready to write: its version, keep-alive and length;
// `keep_alive` turns false when the answer asks to close.
void PrepareWhole(Response& res, unsigned version, bool head, bool& keep_alive) {
  if (AsksToClose(res)) keep_alive = false;
  res.version(version);
  res.keep_alive(keep_alive);
  res.erase(bh::field::transfer_encoding);
  if (BodylessStatus(res.result_int())) {
    res.body().clear();
  } else if (!(head && res.body().empty() && res.find(bh::field::content_length) != res.end())) {
    // A HEAD answer may announce the length of the GET answer it stands for.
    res.content_length(res.body().size());
  }
}

// A prepared answer's bytes (a HEAD answer's head alone).
template <class Out>
void WriteWhole(Out& out, Response& res, bool head, beast::error_code& ec) {
  if (head) {
    bh::response_serializer<bh::string_body> sr{res};
    bh::write_header(out, sr, ec);
  } else {
    bh::write(out, res, ec);
  }
}

// On the loop the bytes are appended by hand (the same bytes).
void WriteWhole(Collect& out, Response& res, bool head, beast::error_code& ec) {
  ec = {};
  AppendWholeAnswer(out.out, res, head);
}

// The ResponseWriter of one request on a server connection, writing to the
// connection's stream (a pool thread's blocking writes) or to a Collect.
template <class Out>
class ConnWriter final : public ResponseWriter, public Detachable {
 public:
  Detachable* AsDetachable() override { return this; }
  // `body`: the request's deferred body, or null.
  ConnWriter(Out& s, const Request& req, bool keep_alive, const std::string& peer, BodyReader* body)
      : s_(s), version_(req.version() == 10 ? 10 : 11), head_(req.method() == bh::verb::head),
        keep_alive_(keep_alive), peer_(peer), body_(body) {}

  base::Status Send(Response res) override {
    BodyLock io(body_, keep_alive_);
    if (started_) return FailedPrecondition("http: answer already started");
    started_ = true;
    // The whole body takes room in the answer budget or the client is asked
    // to come back: the request waited for room before its answer was made,
    // and waiting here would hold the bytes the budget bounds.
    if (budget_ && !head_ && !res.body().empty()) {
      charge_.emplace(budget_, *owner_);
      if (!charge_->Take(res.body().size(), std::chrono::milliseconds(0))) {
        charge_.reset();
        res = BudgetFull();
      }
    }
    struct Release {
      ConnWriter& w;
      ~Release() {
        if (!kLoop) w.charge_.reset();
      }
    } release{*this};
    PrepareWhole(res, version_, head_, keep_alive_);
    if (queue_) return Enqueue(std::move(res));
    beast::error_code ec;
    WriteWhole(s_, res, head_, ec);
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
    // Counted while the chunk is held; it is written before the call returns.
    if (budget_) {
      if (!charge_) charge_.emplace(budget_, *owner_);
      charge_->Force(data.size());
    }
    struct Release {
      ConnWriter& w;
      size_t n;
      ~Release() {
        if (!kLoop && w.charge_) w.charge_->Give(n);
      }
    } release{*this, data.size()};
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

  // The answer budget and whom the answer is for (read when it is written).
  void set_budget(std::shared_ptr<AnswerBudget> b, OwnerSlot owner) {
    budget_ = std::move(b);
    owner_ = std::move(owner);
  }
  // The share of an answer collected for the loop, held until it is sent.
  std::optional<AnswerBudget::Charge> TakeCharge() { return std::exchange(charge_, std::nullopt); }

  // A pool thread's whole answer (Send) is handed to `q` as its header
  // (with a small body) and its large body, moved, with its share of the
  // answer budget; `q` sends what the socket takes now and keeps the rest
  // for the connection's loop, so a client that reads slowly or not at all
  // holds no handler thread, only the answer's bytes, which the budget
  // bounds. `q` answers the socket's failure.
  using Queue = std::function<beast::error_code(std::string head, std::string body,
                                                 std::optional<AnswerBudget::Charge> charge)>;
  void set_queue(Queue q) { queue_ = std::move(q); }

  base::Result<std::unique_ptr<HijackedConn>> Hijack() override {
    if (started_) return FailedPrecondition("http: hijack after the answer started");
    if (!hijack_) return FailedPrecondition("http: this connection cannot be taken over");
    auto conn = hijack_();
    hijack_ = nullptr;
    if (conn.ok()) {
      started_ = hijacked_ = true;
      // The session the handler serves from here lasts as long as its peer
      // keeps it: its thread leaves the handlers' budget.
      base::WorkerPool::LeaveBudget();
    }
    return conn;
  }
  void set_hijack(std::function<base::Result<std::unique_ptr<HijackedConn>>()> f) { hijack_ = std::move(f); }
  bool hijacked() const { return hijacked_; }

  // The stream goes on after the handler; not with a request body still
  // unread (the connection's reads belong to it then).
  std::shared_ptr<DetachedStream> Detach() override {
    if (!streaming_ || !failed_.ok() || !detach_) return nullptr;
    if (body_ != nullptr) {
      base::MutexLock l(body_->mu);
      if (!body_->complete()) return nullptr;
    }
    auto d = detach_(chunked_, bodyless_, keep_alive_);
    detach_ = nullptr;
    failed_ = FailedPrecondition("http: the answer was detached");  // written through the stream only
    return d;
  }
  void set_detach(std::function<std::shared_ptr<DetachedStream>(bool chunked, bool bodyless, bool keep_alive)> f) {
    detach_ = std::move(f);
  }

  // Before anything was written, and not with a request body still
  // unread; never on the loop.
  std::shared_ptr<LaterAnswer> AnswerLater() override {
    if (kLoop || started_ || !failed_.ok() || !later_) return nullptr;
    if (body_ != nullptr) {
      base::MutexLock l(body_->mu);
      if (!body_->complete()) return nullptr;
    }
    auto later = later_(version_, head_, keep_alive_);
    later_ = nullptr;
    detach_ = nullptr;
    hijack_ = nullptr;
    started_ = true;
    // Through `later` only; one status for every answer made so.
    static const auto* made_later = new base::Status(FailedPrecondition("http: the answer is made later"));
    failed_ = *made_later;
    return later;
  }
  void set_later(std::function<std::shared_ptr<LaterAnswer>(unsigned version, bool head, bool keep_alive)> f) {
    later_ = std::move(f);
  }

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

  static constexpr bool kLoop = std::is_same_v<Out, Collect>;
  // A body up to this goes with its header in one buffer (as the stream
  // gathers them for one TLS record); a larger one is moved, not copied.
  static constexpr size_t kGatherBody = 64 << 10;

  base::Status Enqueue(Response res) {
    beast::error_code ec;
    std::string head, body;
    Collect sink{head};
    const bool gather = head_ || res.body().size() <= kGatherBody;
    WriteWhole(sink, res, !gather || head_, ec);  // a large body's head alone
    if (!gather) body = std::move(res.body());
    return Check(queue_(std::move(head), std::move(body), TakeCharge()));
  }

  Out& s_;
  Queue queue_;
  std::shared_ptr<AnswerBudget> budget_;
  OwnerSlot owner_;
  std::optional<AnswerBudget::Charge> charge_;
  unsigned version_;
  bool head_;
  bool keep_alive_;
  const std::string& peer_;
  BodyReader* const body_;
  bool started_ = false, streaming_ = false, chunked_ = false, bodyless_ = false, hijacked_ = false;
  base::Status failed_;
  std::string frame_;
  std::function<base::Result<std::unique_ptr<HijackedConn>>()> hijack_;
  std::function<std::shared_ptr<DetachedStream>(bool, bool, bool)> detach_;
  std::function<std::shared_ptr<LaterAnswer>(unsigned, bool, bool)> later_;
};


// Verified certificates' connections by name: `per_name` a name, a quarter
// of `total` kept for the reserved names, who are held to the whole alone.
base::ShareBounds CertNameBounds(size_t total, size_t per_name) {
  base::ShareBounds b = base::ShareBounds::Fair(total, per_name, total / 4);
  b.reserved_whole_only = true;
  return b;
}

// gRPC calls of verified certificates: `per_cert` a certificate, or given
// `total` shared out by name, a quarter of it kept for the reserved names,
// each of which is held to its share too (a call, unlike a connection,
// is cheap to open by the thousand); null: no bound.
std::shared_ptr<PerKey> CertCalls(size_t per_cert, size_t total,
                                  const std::function<bool(const ConnInfo&, const bh::fields&)>& reserved) {
  if (per_cert == 0) return nullptr;
  if (total == 0) return std::make_shared<PerKey>(per_cert);
  std::function<bool(const ConnInfo&)> by_conn;
  if (reserved) by_conn = [reserved](const ConnInfo& conn) { return reserved(conn, bh::fields{}); };
  return std::make_shared<PerKey>(base::ShareBounds::Fair(total, per_cert, total / 4), std::move(by_conn));
}

// The handlers' pool as a server runs it: its queue bound is the handler
// lines' (what waits for a handler), so the pool itself takes all they let
// in and the work an answer made later hands back, which, refused, would
// run on a connection's loop while every connection there waits.
base::WorkerPool::Options QueueingPast(base::WorkerPool::Options o) {
  o.max_queue = std::numeric_limits<size_t>::max();
  return o;
}
}  // namespace

class Server::Impl {
 public:
  Impl(Handler h, BodyPolicy policy, HandlerPool pool, ServerOptions o, std::unique_ptr<ssl::context> tls,
       std::shared_ptr<const Handover> handover, std::shared_ptr<AnswerBudget> answers)
      : answers_(std::move(answers)), handler_(std::move(h)), on_loop_(std::move(pool.on_loop)), policy_(policy),
        opts_(std::move(o)),
        tls_(std::move(tls)), handover_(std::move(handover)),
        handshakes_(std::make_shared<OldestOut>(opts_.max_handshakes > 0 ? opts_.max_handshakes
                                                                         : std::min(QuarterOf(DescriptorLimit()), kHandshakesAtMost))),
        per_cert_(std::make_shared<PerKey>(opts_.max_conns_per_client_cert)),
        cert_names_(pool.client_cert_conns > 0 && opts_.max_conns_per_client_cert > 0
                        ? base::Shares::New(CertNameBounds(pool.client_cert_conns, opts_.max_conns_per_client_cert))
                        : nullptr),
        cert_reserved_(pool.reserved),
        by_address_(opts_.max_conns_by_address > 0 ? std::make_shared<ByAddress>(opts_.max_conns_by_address) : nullptr),
        conns_share_(opts_.max_conns > 0 ? std::make_shared<OldestOut>(opts_.max_conns) : nullptr),
        waiting_share_(opts_.max_waiting_conns > 0 ? std::make_shared<OldestOut>(opts_.max_waiting_conns) : nullptr),
        cert_streams_(CertCalls(opts_.max_streams_per_client_cert, pool.client_cert_calls, pool.reserved)),
        h2_opts_(Http2Options(opts_)),
        budget_(std::max(policy_.max_bytes_in_flight, opts_.max_body_bytes), policy_.max_bytes_per_owner,
                policy_.reserved_bytes),
        admission_(policy_.defer && policy_.admit
                       ? std::make_unique<BodyAdmission>(policy_.admit, policy_.max_bodies,
                                                         policy_.max_bodies_per_owner, policy_.reserved_bodies,
                                                         policy_.body_timeout)
                       : nullptr),
        pool_(QueueingPast(pool.bound)),
        // A task stays in its line until a pool thread takes it, a thread
        // just started for it too: the lines hold the pool's queue and one
        // task a thread.
        lines_(pool_,
               {.max_queue = pool.bound.max_queue + (pool.bound.max_threads == base::WorkerPool::kCores
                                                          ? base::UsableCores()
                                                          : pool.bound.max_threads),
                .per_key = pool.max_queue_per_key,
                .reserve = pool.queue_reserve},
               std::move(pool.reserved), std::move(pool.known_tokens)) {}
  ~Impl() {
    BeginShutdown();
    AwaitShutdown();
    pool_.Stop();
  }

  void ServeConn(int fd, std::function<void()> on_close, bool settings_sent);
  // Accepts on `listen_fd` on an event loop until the stop or a failure
  // for good, then runs `on_end` with the result there. `out`, when given,
  // gets the acceptor.
  struct Acceptor;
  base::Status StartServing(int listen_fd, std::function<void(base::Status)> on_end,
                            std::shared_ptr<Acceptor>* out = nullptr);
  // StartServing, then waits for the accepts to end.
  base::Status Serve(int listen_fd);
  // Refuses new connections, ends the accepts, closes every connection
  // and fires its requests' `gone`; does not wait.
  void BeginShutdown();
  // Waits for every connection and acceptor.
  void AwaitShutdown();

 private:
  class Link;
  struct Conn {
    int fd;  // -1 once closed or taken over
    std::stop_source stop;
  };
  using ConnIt = std::list<Conn>::iterator;

  // The connection is over: its descriptor is closed or was taken over.
  void Ended(ConnIt c);
  void Forget(ConnIt c);  // keeps Shutdown off its descriptor
  void Accept(const std::shared_ptr<Acceptor>& a);  // on the acceptor's loop
  void FinishAccept(const std::shared_ptr<Acceptor>& a, base::Status st);
  bool Stopping();

  const std::shared_ptr<AnswerBudget> answers_;  // null: none
  const Handler handler_;
  const std::function<bool(const ServerRequest&)> on_loop_;
  const BodyPolicy policy_;
  const ServerOptions opts_;
  base::clock::Clock& clock_ = opts_.clock ? *opts_.clock : base::clock::RealClock::Get();
  const std::unique_ptr<ssl::context> tls_;
  const std::shared_ptr<const Handover> handover_;  // null: none
  // Connections in their TLS handshake, and those of each client certificate.
  const std::shared_ptr<OldestOut> handshakes_;
  const std::shared_ptr<PerKey> per_cert_;
  // Set: verified certificates' connections shared out by name, the
  // reserved names' (cert_reserved_) with a part of their own.
  const std::shared_ptr<base::Shares> cert_names_;
  const std::function<bool(const ConnInfo&, const bh::fields&)> cert_reserved_;
  const std::shared_ptr<ByAddress> by_address_;  // null: no bound
  const std::shared_ptr<OldestOut> conns_share_;  // null: no bound
  const std::shared_ptr<OldestOut> waiting_share_;  // null: no bound
  const std::shared_ptr<PerKey> cert_streams_;  // HTTP/2 gRPC calls by certificate or its name; null: no bound
  const ServerOptions h2_opts_;  // opts_ with HTTP/2's own idle time-out
  BodyBudget budget_;
  const std::unique_ptr<BodyAdmission> admission_;  // null: deferred bodies are the handlers' to read
  base::WorkerPool pool_;
  HandlerLines lines_;  // requests for pool_, by caller

  base::Mutex mu_;
  base::CondVar cv_;
  bool shutting_down_ GUARDED_BY(mu_) = false;
  int serving_ GUARDED_BY(mu_) = 0;  // acceptors running
  std::list<std::shared_ptr<Acceptor>> acceptors_ GUARDED_BY(mu_);
  size_t live_ GUARDED_BY(mu_) = 0;  // connections not ended
  std::list<Conn> conns_ GUARDED_BY(mu_);
};

// One connection. It waits on its loop for the TLS handshake and for each
// request's header; a request whose header is in goes to the server's pool,
// which reads its body, runs the handler and starts the wait for the next
// one, unless it came whole and on_loop accepts it: then the loop runs its
// handler and sends its answer. One thread drives it at a time: the loop, or the pool thread of its
// request, handing over through the loop's queue or the pool's.
class Server::Impl::Link : public std::enable_shared_from_this<Link> {
 public:
  Link(Impl& srv, ConnIt c, int fd, std::function<void()> on_close, net::io_context& ioc, std::stop_source stop)
      : srv_(srv), c_(c), ioc_(ioc), sp_(std::make_unique<Stream>(ioc, fd, srv.tls_.get())), stop_(std::move(stop)),
        on_close_(std::move(on_close)), wait_(ioc, srv.clock_), deadline_(srv.clock_) {}

  // An empty SETTINGS frame went out before any HTTP/2 session: ServeConn's
  // `settings_sent`, or the wait for a first request to hand over.
  bool settings_sent_ = false;

  // On the loop.
  void Begin() {
    const int fd = sp_->fd();
    SetNonBlocking(fd);
    SetNoDelay(fd);
    sp_->set_write_timeout(srv_.opts_.write_timeout, srv_.clock_);
    info_.remote_addr = PeerAddress(fd);
    info_.local_addr = LocalAddress(fd);
    info_.tls = srv_.tls_ != nullptr;
    if (!HoldAddressShare()) return End();
    if (srv_.conns_share_) conn_place_ = OldestOut::Take(srv_.conns_share_, [fd] { ::shutdown(fd, SHUT_RDWR); });
    if (srv_.tls_) {
      // Each read takes what the socket has, not a record's header first
      // and its body after.
      SSL_set_read_ahead(sp_->ssl_handle(), 1);
      // An HTTP/1 connection that waits may let the library's session go.
      sp_->Track();
      phase_ = Phase::kHandshake;
      using Steady = std::chrono::steady_clock::duration;
      Steady limit = srv_.opts_.handshake_timeout.count() > 0 ? Steady(srv_.opts_.handshake_timeout)
                     : srv_.opts_.read_timeout.count() > 0    ? Steady(srv_.opts_.read_timeout)
                                                              : Steady(srv_.opts_.idle_timeout);
      wait_.Arm(fd, limit);
      // Waking it is all the eviction does: the handshake then fails and
      // the connection ends on its own loop.
      handshake_place_ = OldestOut::Take(srv_.handshakes_, [fd] { ::shutdown(fd, SHUT_RDWR); });
      Handshake();
      return;
    }
    if (srv_.opts_.http2) {
      phase_ = Phase::kPreface;
      wait_.Arm(fd, srv_.opts_.idle_timeout);
      return Preface();
    }
    Serving();
  }

 private:
  enum class Phase { kHandshake, kPreface, kFirst, kIdle, kHeader, kBusy, kBody };

  // A plain connection to a server that speaks HTTP/2: its first bytes,
  // looked at without taking them, say whether the client opens with the
  // HTTP/2 preface (it knows the server speaks it) or speaks HTTP/1.
  void Preface() {
    static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    if (wait_.fired()) return End();
    char buf[kPreface.size()];
    ssize_t n = recv(sp_->fd(), buf, sizeof(buf), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Wait(POLLIN);
    if (n <= 0) return End();
    wait_.Cancel();
    // A preface cut short in the first segment is taken for HTTP/1.
    if (static_cast<size_t>(n) == kPreface.size() && std::string_view(buf, kPreface.size()) == kPreface) {
      return Http2();
    }
    Serving();
  }

  void Handshake() {
    short want = 0;
    beast::error_code ec;
    if (!sp_->TryAccept(want, ec)) {
      if (!ec) return Wait(want);
      UNICORV_V(2)("http: TLS handshake with {}: {}", info_.remote_addr, ec.message());
      return End();
    }
    wait_.Cancel();
    handshake_place_.Release();
    FillPeerCerts(sp_->ssl_handle(), srv_.opts_.tls->client_cert_auth || srv_.opts_.tls->request_client_cert, info_);
    if (!HoldCertShare()) return End();
    if (srv_.opts_.http2 && sp_->AlpnProtocol() == "h2") {
      if (!srv_.handover_) return Http2();
      for (const auto& p : srv_.handover_->take_offering) {
        if (OffersProtocol(sp_->ssl_handle(), p)) return Hand();
      }
      return First();
    }
    Serving();
  }

  // A connection is counted against its peer's address until it closes,
  // wherever it went; false: that address, or the part of the whole it may
  // use, is full.
  bool HoldAddressShare() {
    if (!srv_.by_address_) return true;
    std::shared_ptr<ByAddress::Hold> hold = ByAddress::Take(srv_.by_address_, info_.remote_addr);
    if (!hold) {
      UNICORV_V(2)("http: {} holds its address's share of connections already; closing a new one", info_.remote_addr);
      return false;
    }
    on_close_ = [hold = std::move(hold), then = std::move(on_close_)]() mutable {
      if (then) then();
      hold.reset();
    };
    return true;
  }

  // A verified client certificate's connections are counted until the
  // connection closes, wherever it went; false: that certificate has its
  // share already.
  bool HoldCertShare() {
    if (srv_.opts_.max_conns_per_client_cert == 0 || !info_.peer_cert_verified || info_.peer_cert_chain.empty()) {
      return true;
    }
    std::shared_ptr<PerKey::Hold> hold;
    if (srv_.cert_names_ && !info_.peer_cert_common_names.empty()) {
      const bool reserved = srv_.cert_reserved_ && srv_.cert_reserved_(info_, bh::fields{});
      hold = std::make_shared<PerKey::Hold>(srv_.cert_names_,
                                            base::ShareOwner{info_.peer_cert_common_names.front(), reserved});
      if (!hold->Take(1)) hold.reset();
    } else {
      hold = PerKey::Take(srv_.per_cert_, info_.peer_cert_chain.front());
    }
    if (!hold) {
      UNICORV_V(2)("http: {} holds its client certificate's share of connections already; closing a new one",
                   info_.remote_addr);
      return false;
    }
    on_close_ = [hold = std::move(hold), then = std::move(on_close_)]() mutable {
      if (then) then();
      hold.reset();
    };
    return true;
  }

  // Reads an "h2" connection's first bytes until the handover decides
  // whether it takes the connection or this server's HTTP/2 serves it.
  void First() {
    const Handover& h = *srv_.handover_;
    if (phase_ != Phase::kFirst) {
      phase_ = Phase::kFirst;
      // The RPC library's clients send no call before the server's settings:
      // an empty SETTINGS frame draws the first request out. The gRPC server
      // takes the client's extra ACK; this server's session is told of it.
      static constexpr char kEmptySettings[9] = {0, 0, 0, 0x4, 0, 0, 0, 0, 0};
      short want = 0;
      beast::error_code ec;
      if (sp_->TryWrite(kEmptySettings, sizeof(kEmptySettings), want, ec) != sizeof(kEmptySettings)) {
        return End();  // gone, or no room for a few bytes on a new connection
      }
      settings_sent_ = true;
      std::weak_ptr<Link> weak = weak_from_this();
      first_timer_ = srv_.clock_.AfterFunc(h.wait, [weak, &ioc = ioc_] {
        net::post(ioc, [weak] {
          auto self = weak.lock();
          if (!self || self->phase_ != Phase::kFirst) return;
          self->first_late_ = true;
          beast::error_code ec;
          self->sp_->socket().cancel(ec);  // wakes the wait for more
        });
      });
    }
    bool fresh = false;
    for (;;) {
      const bool last = first_late_ || head_.size() >= h.max_bytes;
      if (fresh || last) {
        FirstBytes v = h.decide(head_, last);
        if (v == FirstBytes::kTake) return Hand();
        if (v == FirstBytes::kServe || last) {
          first_timer_.reset();
          return Http2(std::move(head_));
        }
      }
      char buf[kReadSize];
      short want = 0;
      beast::error_code ec;
      size_t n = sp_->TryRead(buf, std::min(sizeof(buf), h.max_bytes - head_.size()), want, ec);
      if (n > 0) {
        head_.append(buf, n);
        fresh = true;
        continue;
      }
      if (want) return Wait(want);
      first_timer_.reset();
      return End();  // gone before it was decided
    }
  }

  // The handover takes the connection: the server lets go of it, and
  // counts it out only once it is taken, so a stop that waits for the
  // server's connections also waits for the hand-over.
  void Hand() {
    first_timer_.reset();
    sp_->Untrack();
    srv_.Forget(c_);
    conn_place_.Release();  // the taker's from here
    srv_.handover_->take(NewHijackedConn(sp_->Detach(), std::move(head_), info_, srv_.clock_, std::move(on_close_)));
    srv_.Ended(c_);
  }

  // An answer made later takes the connection over, as a handler's
  // Hijack does, on the loop: `closed` runs once the taker closes it.
  std::unique_ptr<HijackedConn> TakeOver(std::function<void()> closed) {
    if (watch_ != 0) {
      Watcher::Get().Unwatch(sp_->fd(), watch_);
      watch_ = 0;
    }
    srv_.Forget(c_);
    conn_place_.Release();  // the taker's from here
    // Not hijacked_: that is the handler thread's own take-over, which its
    // Work ends. This one can come before that Work has returned (the
    // answer was detached there), and the connection ends here, once.
    std::string ahead(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    auto on_close = [closed = std::move(closed), then = std::move(on_close_)] {
      closed();
      if (then) then();
    };
    auto conn = NewHijackedConn(sp_->Detach(), std::move(ahead), info_, srv_.clock_, std::move(on_close));
    relay_.reset();
    srv_.Ended(c_);
    return conn;
  }

  // HTTP/1 from now on. One hang-up watch for the connection's life rather
  // than one per request. A hang-up ends the requests' contexts (`gone`),
  // not the serving of what the client sent: a client that half-closes
  // after its request still gets the answer, and one that went away ends
  // the connection at its next read.
  void Serving() {
    wait_.OnQuiet([weak = weak_from_this()] {
      // Only while the loop has it waiting (a pool thread may still be
      // reading it after its last answer), and not once it ended.
      auto self = weak.lock();
      if (self && self->idle_on_loop_.load(std::memory_order_acquire) && self->phase_ == Phase::kIdle && self->sp_) {
        // The last loop answer's room (up to kKeptOut) waits with it too.
        if (!self->Queued()) std::string().swap(self->out_);
        self->GiveBack();
      }
    });
    relay_.emplace(stop_.get_token(), [g = gone_]() mutable { g.request_stop(); });
    watch_ = Watcher::Get().WatchHangup(sp_->fd(), gone_);
    Idle();
  }

  // `head`: what was read of the connection already.
  void Http2(std::string head = {}) {
    sp_->LargeWritesOnly();
    auto self = shared_from_this();
    std::optional<ServerOptions> owing;
    if (settings_sent_) {
      owing.emplace(srv_.h2_opts_);
      owing->http2_peer_owes_settings_ack = true;
    }
    StartHttp2(std::move(sp_), std::move(head), ioc_, info_, stop_, srv_.handler_, owing ? *owing : srv_.h2_opts_, srv_.clock_,
               srv_.budget_, srv_.answers_, srv_.policy_.defer, srv_.lines_, srv_.on_loop_, [self](std::unique_ptr<Stream> s) {
                 self->sp_ = std::move(s);
                 self->End();
               }, srv_.cert_streams_, srv_.admission_.get());
  }

  // Waits for the next request (on the loop).
  void Idle() {
    if (ReadyForNext()) Pump();
  }

  // false: the server stops, and the connection ended.
  bool ReadyForNext() {
    if (stop_.stop_requested()) {
      End();
      return false;
    }
    phase_ = Phase::kIdle;
    if (srv_.waiting_share_ && !waiting_place_) {
      waiting_place_ = OldestOut::Take(srv_.waiting_share_, [fd = sp_->fd()] { ::shutdown(fd, SHUT_RDWR); });
    }
    parser_.reset();
    if (buf_.size() == 0) wait_.Arm(sp_->fd(), srv_.opts_.idle_timeout, kQuietBeforeGiveBack);
    return true;
  }

  void Wait(short want) {
    // The last the driving thread does with an idle connection: from here
    // the loop has it, and the quiet give-back may run there.
    if (phase_ == Phase::kIdle) idle_on_loop_.store(true, std::memory_order_release);
    sp_->socket().async_wait(want == POLLOUT ? Socket::wait_write : Socket::wait_read,
                             [self = shared_from_this()](const beast::error_code&) {
                               self->idle_on_loop_.store(false, std::memory_order_relaxed);
                               if (self->phase_ == Phase::kHandshake) {
                                 self->Handshake();
                               } else if (self->phase_ == Phase::kFirst) {
                                 self->First();
                               } else if (self->phase_ == Phase::kPreface) {
                                 self->Preface();
                               } else if (self->phase_ == Phase::kBody) {
                                 self->LoopBody();
                               } else {
                                 self->Pump();
                               }
                             });
  }

  // Reads what the socket has until a header is whole, then hands the
  // request on. Requests answered on the loop go on to the next one here,
  // a few at a time: pipelined requests of one connection do not keep the
  // loop's other connections waiting long.
  void Pump() {
    int answered = 0;
    for (;;) {
      if (phase_ == Phase::kIdle && buf_.size() > 0) {
        wait_.Cancel();
        if (wait_.fired()) return End();
        StartHeader();
      }
      if (phase_ == Phase::kHeader && buf_.size() > 0) {
        beast::error_code ec;
        size_t used = parser_->put(buf_.data(), ec);
        buf_.consume(used);
        if (!ec && parser_->is_header_done()) {
          wait_.Cancel();
          switch (AnswerOnLoop()) {
            case OnLoop::kNo:
              TakeArrivedBody();
              return Dispatch();
            case OnLoop::kLater:
              return;
            case OnLoop::kNext:
              if (++answered < kAnswersPerTurn) continue;
              net::post(ioc_, [self = shared_from_this()] { self->Pump(); });
              return;
          }
        }
        if (ec && ec != bh::error::need_more) {
          wait_.Cancel();
          return Refuse(ec);
        }
      }
      short want = 0;
      beast::error_code ec;
      size_t n = sp_->TryRead(buf_.prepare(kReadSize).data(), kReadSize, want, ec);
      if (n > 0) {
        buf_.commit(n);
        if (phase_ == Phase::kHeader && srv_.opts_.per_read_timeout.count() > 0) {
          if (wait_.fired()) return End();
          ArmHeaderWait();
        }
        continue;
      }
      if (want) return Wait(want);
      const bool fired = wait_.fired();
      wait_.Cancel();
      if (phase_ == Phase::kHeader) {
        if (!fired && !stop_.stop_requested()) {
          if (ec == net::error::eof) ec = bh::error::partial_message;
          UNICORV_V(4)("http: read request from {}: {}", info_.remote_addr, ec.message());
        }
      } else if (ec != net::error::eof && ec != ssl::error::stream_truncated && !fired) {
        UNICORV_V(4)("http: read from {}: {}", info_.remote_addr, ec.message());
      }
      return End();
    }
  }

  // A small body that its client wrote after the head, as a write of its
  // own, has most often come by the time the head is parsed: what the
  // socket holds of it now goes into the buffer with what came with the
  // head, so the request reaches its handler whole (no admission of a body
  // still to come, no read on the handler's thread). Never more than the
  // body's length, which a small limit bounds; nothing is waited for.
  void TakeArrivedBody() {
    if (!srv_.policy_.defer || parser_->is_done()) return;
    const auto length = parser_->content_length();
    if (!length || *length > kArrivedBody || *length <= buf_.size()) return;
    if (parser_->get().find(bh::field::expect) != parser_->get().end()) return;  // sent after a 100
    size_t missing = static_cast<size_t>(*length) - buf_.size();
    while (missing > 0) {
      short want = 0;
      beast::error_code ec;
      size_t n = sp_->TryRead(buf_.prepare(missing).data(), missing, want, ec);
      if (n == 0) return;  // not here yet, or the end: the handler finds it so
      buf_.commit(n);
      missing -= n;
    }
  }
  static constexpr uint64_t kArrivedBody = 4096;

  // The header's limit is the sooner of the two; the body gets what is left
  // of the whole request's.
  void StartHeader() {
    phase_ = Phase::kHeader;
    started_ = srv_.clock_.SteadyNow();
    auto header_limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(srv_.opts_.read_timeout);
    if (srv_.opts_.read_header_timeout.count() > 0 &&
        (header_limit.count() <= 0 || srv_.opts_.read_header_timeout < header_limit)) {
      header_limit = srv_.opts_.read_header_timeout;
    }
    header_until_.reset();
    if (header_limit.count() > 0) header_until_ = started_ + header_limit;
    ArmHeaderWait();
    parser_ = std::make_unique<BoundedRequestParser>();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(srv_.opts_.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(srv_.opts_.max_body_bytes);
  }

  // The header's wait: the sooner of what is left of its limit and the wait
  // for its next bytes.
  void ArmHeaderWait() { ArmUntil(header_until_); }

  // The body's wait, on the loop: the sooner of what is left of the
  // request's time and the wait for its next bytes.
  void ArmBodyWait() {
    std::optional<std::chrono::steady_clock::time_point> until = body_until_;
    if (srv_.opts_.read_timeout.count() > 0) {
      until = std::min(until.value_or(std::chrono::steady_clock::time_point::max()),
                       started_ + srv_.opts_.read_timeout);
    }
    ArmUntil(until);
  }

  void ArmUntil(std::optional<std::chrono::steady_clock::time_point> until) {
    std::optional<std::chrono::steady_clock::duration> d;
    if (until) d = std::max<std::chrono::steady_clock::duration>(*until - srv_.clock_.SteadyNow(),
                                                                std::chrono::nanoseconds(1));
    const auto per_read = srv_.opts_.per_read_timeout;
    if (per_read.count() > 0 && (!d || per_read < *d)) d = per_read;
    wait_.Arm(sp_->fd(), d.value_or(std::chrono::steady_clock::duration::zero()));
  }

  enum class OnLoop {
    kNo,     // for the pool (AnswerOnLoop may have made its ServerRequest)
    kNext,   // answered and sent; the connection waits for its next request
    kLater,  // answered; the rest of its sending, or the connection's end, goes on from the loop
  };

  // A whole request without a body still to come, 100-continue or upgrade,
  // that the server's on_loop accepts: its handler runs here and its answer
  // is collected, then sent without blocking, so the loop serves it with no
  // hand-off to a pool thread and back. Hijack and Detach are refused for
  // it (as for a connection that cannot be taken over).
  OnLoop AnswerOnLoop() {
    phase_ = Phase::kBusy;
    waiting_place_.Release();  // its header is whole
    if (!srv_.on_loop_ || !parser_->is_done()) return OnLoop::kNo;
    const auto& head = parser_->get();
    if ((head.version() >= 11 && head.find(bh::field::host) == head.end()) ||
        head.find(bh::field::transfer_encoding) != head.end() || head.find(bh::field::expect) != head.end() ||
        head.find(bh::field::upgrade) != head.end()) {
      return OnLoop::kNo;  // refused or handed on by the pool's path, as before
    }
    Request msg = parser_->release();
    const bool keep_alive = msg.keep_alive();
    auto sr = MakeServerRequest(std::move(msg), info_);
    if (!sr.ok()) {
      bad_request_ = true;
      return OnLoop::kNo;
    }
    if (!srv_.on_loop_(*sr)) {
      ready_ = std::make_unique<ServerRequest>(std::move(*sr));
      ready_keep_alive_ = keep_alive;
      return OnLoop::kNo;
    }
    ServerRequest& r = *sr;
    r.gone = gone_.get_token();
    Collect sink{out_};
    ConnWriter<Collect> w(sink, r.msg, keep_alive, info_.remote_addr, nullptr);
    OwnerScope owner(srv_.answers_, &r, false);
    w.set_budget(srv_.answers_, owner.slot());
    const bool threw = RunHandler(srv_.handler_, r, w, info_.remote_addr);
    if (!w.Started()) (void)w.Send(Refusal(500));
    // A stream cut by a throw ends without its last chunk.
    more_after_ = !threw && w.Finish();
    out_charge_.reset();
    if (auto c = w.TakeCharge()) out_charge_.emplace(std::move(*c));
    return Drain();
  }

  // Sends the loop's answer as far as the socket takes it; a peer that
  // takes nothing for the write time-out loses the connection, as a
  // blocked write does.
  OnLoop Drain() {
    short want = 0;
    beast::error_code ec;
    if (!SendNow(want, ec)) {
      if (ec || wait_.fired()) {
        ClearOut();
        End();
        return OnLoop::kLater;
      }
      if (!write_armed_ && srv_.opts_.write_timeout.count() > 0) {
        wait_.Arm(sp_->fd(), srv_.opts_.write_timeout);
        write_armed_ = true;
      }
      sp_->socket().async_wait(want == POLLIN ? Socket::wait_read : Socket::wait_write,
                               [self = shared_from_this()](const beast::error_code&) {
                                 if (self->Drain() == OnLoop::kNext) self->Pump();
                               });
      return OnLoop::kLater;
    }
    ClearOut();
    if (!more_after_) {
      if (std::exchange(linger_after_, false)) {
        LingerOnLoop(*sp_, ioc_, srv_.clock_, shared_from_this(), [self = shared_from_this()] { self->End(); });
      } else {
        End();
      }
      return OnLoop::kLater;
    }
    return ReadyForNext() ? OnLoop::kNext : OnLoop::kLater;
  }

  // Writes what the socket takes of the queued answer now: true once all
  // of it went; false with `want` set when the socket is full, or with `ec`
  // set when it failed.
  bool SendNow(short& want, beast::error_code& ec) {
    for (;;) {
      if (out_off_ == out_.size()) {
        if (out_body_.empty()) return true;
        // The header went: the body moved aside follows.
        out_ = std::move(out_body_);
        out_body_.clear();
        out_off_ = 0;
        continue;
      }
      size_t n = sp_->TryWrite(out_.data() + out_off_, out_.size() - out_off_, want, ec);
      if (n == 0) return false;
      out_off_ += n;
      if (out_charge_) out_charge_->Give(n);
      if (write_armed_) {
        wait_.Cancel();
        write_armed_ = false;
      }
    }
  }

  // A whole answer made on a pool thread (ConnWriter::Queue), from the
  // thread that answers: the handler's, or the time-out's while the handler
  // still runs. What the socket takes goes now; the rest once the handler
  // returned, from the loop (Work).
  beast::error_code QueueAnswer(std::string head, std::string body, std::optional<AnswerBudget::Charge> charge) {
    out_ = std::move(head);
    out_body_ = std::move(body);
    out_off_ = 0;
    out_charge_ = std::move(charge);
    short want = 0;
    beast::error_code ec;
    if (SendNow(want, ec)) {
      // All went: a connection that waits for its next request keeps no
      // copy of it.
      out_charge_.reset();
      out_off_ = 0;
      std::string().swap(out_);
    } else if (ec) {
      ClearOut();
    }
    return ec;
  }

  bool Queued() const { return out_off_ < out_.size() || !out_body_.empty(); }

  void ClearOut() {
    out_charge_.reset();
    if (write_armed_) {
      wait_.Cancel();
      write_armed_ = false;
    }
    out_off_ = 0;
    std::string().swap(out_body_);
    // A large answer's buffer is not kept for the connection's life.
    if (out_.capacity() > kKeptOut) {
      std::string().swap(out_);
    } else {
      out_.clear();
    }
  }

  void Dispatch() {
    phase_ = Phase::kBusy;
    auto self = shared_from_this();
    // One request of a connection at a time comes here, so its line keeps
    // the connection's order.
    const bh::fields& head = ready_ ? static_cast<const bh::fields&>(ready_->msg) : parser_->get();
    if (srv_.lines_.TrySubmitFor(info_, head, [self] { self->Work(); })) return;
    // Every handler thread is busy and the queue, or this caller's line of
    // it, is full: answered from the loop, without blocking it.
    const unsigned version = ready_ ? ready_->msg.version() : parser_->get().version();
    ready_.reset();
    loop_hold_.reset();
    bad_request_ = false;
    CloseWith(Busy(), version);
  }

  // Answers from the loop, without blocking it, and closes the connection
  // after a linger.
  void CloseWith(Response res, unsigned version) {
    phase_ = Phase::kBusy;
    res.version(version == 10 ? 10 : 11);
    res.keep_alive(false);
    res.prepare_payload();
    std::ostringstream text;
    text << res;
    short want = 0;
    beast::error_code ec;
    (void)sp_->TryWrite(text.str().data(), text.str().size(), want, ec);
    auto self = shared_from_this();
    LingerOnLoop(*sp_, ioc_, srv_.clock_, self, [self] { self->End(); });
  }

  // An admitted body, read here without blocking the loop until it is
  // whole (the rest of the request's read time-out or of the admission's
  // own limit, and the wait for each next bytes, bound it); then the whole
  // request goes to the pool. No handler thread waits for it meanwhile.
  void LoopBody() {
    phase_ = Phase::kBody;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    while (continue_off_ < kContinue.size()) {
      short want = 0;
      beast::error_code ec;
      size_t n = sp_->TryWrite(kContinue.data() + continue_off_, kContinue.size() - continue_off_, want, ec);
      if (n > 0) {
        continue_off_ += n;
        continue;
      }
      if (ec || wait_.fired()) return End();
      return Wait(want);
    }
    if (wait_.fired()) return End();
    short want = 0;
    switch (const int got = ReadBodyNow(want)) {
      case kBodyWhole:
        break;
      case kBodyMore:
        if (srv_.opts_.per_read_timeout.count() > 0 && got_bytes_) ArmBodyWait();
        return Wait(want);
      case kBodyLost:
        wait_.Cancel();
        return End();  // gone, or timed out
      default:
        wait_.Cancel();
        return CloseWith(Refusal(got), pending_->msg.version());
    }
    wait_.Cancel();
    body_place_.reset();  // whole: it waits for nothing more
    pending_->msg.body() = std::move(parser_->get().body());
    ready_ = std::move(pending_);
    pending_.reset();
    ready_keep_alive_ = pending_keep_alive_;
    Dispatch();
  }

  // What ReadBodyNow found, else the status to refuse the body with.
  static constexpr int kBodyWhole = 0, kBodyMore = 1, kBodyLost = -1;

  // Reads what the socket has of an admitted body into the parser, without
  // waiting; kBodyMore: the rest is to come (`want` says for what). The
  // body takes its share of the bytes as it comes, a step at a time, so one
  // that stalls holds little of the budget. On the thread that drives the
  // connection.
  int ReadBodyNow(short& want) {
    got_bytes_ = false;
    for (;;) {
      if (buf_.size() > 0) {
        beast::error_code ec;
        size_t used = parser_->put(buf_.data(), ec);
        buf_.consume(used);
        if (ec && ec != bh::error::need_more) return ec == bh::error::body_limit ? 413 : 400;
        if (parser_->is_done()) return kBodyWhole;
        if (used > 0) continue;
      }
      size_t next = parser_->get().body().size() + kBodyBudgetStep;
      if (auto n = parser_->content_length()) next = std::min<uint64_t>(next, *n);
      if (!loop_hold_->Reserve(next, std::chrono::milliseconds(0))) return 429;
      beast::error_code ec;
      size_t n = sp_->TryRead(buf_.prepare(kReadSize).data(), kReadSize, want, ec);
      if (n > 0) {
        buf_.commit(n);
        got_bytes_ = true;
        continue;
      }
      return want ? kBodyMore : kBodyLost;
    }
  }

  // A header that cannot be read: answered as the header said, on the pool
  // (its answer lingers).
  void Refuse(beast::error_code ec) {
    phase_ = Phase::kBusy;
    waiting_place_.Release();
    int status = 0;
    if (ec == bh::error::header_limit) {
      status = 431;
    } else if (ec == bh::error::body_limit) {
      status = 413;
    } else if (ec.category() == net::error::get_system_category() ||
               ec.category() == net::error::get_ssl_category()) {
      UNICORV_V(4)("http: read request from {}: {}", info_.remote_addr, ec.message());
      return End();
    } else {
      status = 400;
    }
    auto self = shared_from_this();
    if (!srv_.pool_.TrySubmit([self, status] {
          self->Reject(Refusal(status));
          self->End();
        })) {
      End();
    }
  }

  // On a pool thread: the request whose header is in.
  void Work() {
    bool answered = false, more = false, detached = false;
    try {
      more = ServeParsed(answered, detached);
    } catch (const std::exception& e) {
      // Reading the request threw: that request fails, not the process.
      LogError("http: serving a request from {}: {}", info_.remote_addr, e.what());
      if (!answered && !hijacked_) Reject(Refusal(500));
    } catch (...) {
      LogError("http: serving a request from {}: an exception of unknown type", info_.remote_addr);
      if (!answered && !hijacked_) Reject(Refusal(500));
    }
    if (hijacked_) {
      // The taker closes the descriptor; the server is done with it.
      relay_.reset();
      srv_.Ended(c_);
      return;
    }
    // The detached answer goes on from the loop, as does the reading of an
    // admitted body; the connection's end picks up there.
    if (detached) return;
    // What the socket does not take at once the loop sends; the connection's
    // end or its next request follows there.
    if (Queued()) {
      more_after_ = more;
      if (Drain() == OnLoop::kNext) Pump();
      return;
    }
    if (!more) return End();
    // The wait for the next request starts here, without waking the loop:
    // the loop runs the connection again once its socket has bytes.
    Idle();
  }

  // `detached`: the loop has the connection from here: the handler
  // detached its answer, whose end goes on with the connection, or the
  // loop reads the request's admitted body.
  bool ServeParsed(bool& answered, bool& detached);
  // A request whose body is still coming, asked of the server's admission
  // (on the pool thread), which then reads what came meanwhile.
  enum class Admitted {
    kHandOn,  // the handler gets it now, its body unread
    kWhole,   // the body came: in r.msg.body(), its bytes held by loop_hold_
    kLoop,    // the loop has it from here: it reads the body, or answers the refusal
    kLost,    // the connection failed
  };
  Admitted Admit(ServerRequest& r, bool keep_alive, bool send_continue);

 public:
  class Detached;
  class Handle;
  class LaterStream;
  class Later;

 private:

  // Answers a request that cannot be read, then lingers before closing.
  void Reject(Response res) {
    res.keep_alive(false);
    beast::error_code ec;
    bh::write(*sp_, res, ec);
    if (!ec) Linger();
  }

  // Shuts the sending side and reads what the client still sends for a
  // moment, so the close does not reset the connection before the client
  // read the answer.
  void Linger() {
    Stream& s = *sp_;
    ::shutdown(s.fd(), SHUT_WR);
    SocketDeadline linger(s.fd(), kLingerTime, srv_.clock_);
    std::array<char, 16 << 10> sink;
    beast::error_code ec;
    for (size_t total = 0; total < kLingerBytes;) {
      size_t n = s.read_some(net::buffer(sink), ec);
      if (ec) break;
      total += n;
    }
  }

  // Its detached answer waits for its next bytes (a watch, mostly idle), or
  // it waited kQuietBeforeGiveBack for a next request: the connection keeps
  // no room for them meanwhile. Not done at once at each wait for a next
  // request, where the room is soon needed again (GETs one after another on
  // a keep-alive connection took some 13 % more CPU each so).
  void GiveBack() {
    if (buf_.size() == 0) buf_.shrink_to_fit();
    sp_->GiveBackIdle();
  }

  // Closes the connection (on the loop or the pool thread that has it).
  void End() {
    handshake_place_.Release();  // before the descriptor goes: its eviction shuts it down
    conn_place_.Release();
    waiting_place_.Release();
    if (watch_ != 0) {
      Watcher::Get().Unwatch(sp_->fd(), watch_);
      watch_ = 0;
    }
    srv_.Forget(c_);
    pending_.reset();
    body_place_.reset();
    loop_hold_.reset();
    sp_.reset();
    Close();
  }

  void Close() {
    relay_.reset();
    auto on_close = std::move(on_close_);
    if (on_close) on_close();
    srv_.Ended(c_);
  }

  static constexpr size_t kReadSize = 4096;
  static constexpr int kAnswersPerTurn = 16;
  static constexpr size_t kKeptOut = 64 << 10;

  Impl& srv_;
  const ConnIt c_;
  net::io_context& ioc_;
  std::unique_ptr<Stream> sp_;
  // After sp_, so it is given back before the descriptor closes.
  OldestOut::Place handshake_place_;
  OldestOut::Place conn_place_;
  OldestOut::Place waiting_place_;  // while it waits for a request's header
  const std::stop_source stop_;
  std::function<void()> on_close_;
  ConnInfo info_;
  Phase phase_ = Phase::kIdle;
  beast::flat_buffer buf_;
  // On the heap, as the requests below: a connection that waits keeps none.
  std::unique_ptr<BoundedRequestParser> parser_;
  std::chrono::steady_clock::time_point started_;
  std::optional<std::chrono::steady_clock::time_point> header_until_;
  std::optional<std::chrono::steady_clock::time_point> body_until_;  // an admitted body's own limit
  LoopDeadline wait_;        // handshake, idle and header, on the loop
  std::atomic<bool> idle_on_loop_{false};  // idle, its wait for bytes handed to the loop
  SocketDeadline deadline_;  // the body, on the pool thread
  std::stop_source gone_;
  std::optional<std::stop_callback<std::function<void()>>> relay_;  // the server's stop fires `gone_`
  Watcher::Id watch_ = 0;
  bool hijacked_ = false;
  // A request AnswerOnLoop read and left for the pool: made, or not valid.
  std::unique_ptr<ServerRequest> ready_;
  bool ready_keep_alive_ = false;
  bool bad_request_ = false;
  // The answer of a request answered on the loop, or of one the pool
  // answered that the socket did not take at once, while it is sent.
  std::string out_;
  std::string out_body_;  // a large body, sent after out_ (moved there)
  size_t out_off_ = 0;
  std::optional<AnswerBudget::Charge> out_charge_;  // its share of the answer budget
  bool write_armed_ = false;
  bool more_after_ = false;  // the connection carries another request after it
  bool linger_after_ = false;  // and, when it does not, lingers before it closes
  // An admitted request while the loop reads its body: its places in the
  // server's bodies and bytes (the bytes' until its handler returns).
  std::unique_ptr<ServerRequest> pending_;
  bool pending_keep_alive_ = false;
  BodyShares::Place body_place_;
  std::unique_ptr<BodyBudget::Hold> loop_hold_;
  size_t continue_off_ = ~size_t{0};  // of "100 Continue" sent; none to send: past its end
  bool got_bytes_ = false;            // the last ReadBodyNow read some
  std::string head_;  // an "h2" connection's first bytes, while the handover decides
  std::unique_ptr<base::clock::Timer> first_timer_;
  bool first_late_ = false;
};

// A detached answer: its chunks queue here and the connection's loop sends
// them without blocking; once finished and sent, the connection waits for
// its next request (or closes). What the holder drops is a handle whose end
// finishes the stream.
class Server::Impl::Link::Detached final : public std::enable_shared_from_this<Detached> {
 public:
  // Unsent bytes above which Write answers false.
  static constexpr size_t kLimit = 256 << 10;

  Detached(std::shared_ptr<Link> link, bool chunked, bool bodyless, bool keep_alive)
      : link_(std::move(link)), ioc_(link_->ioc_), chunked_(chunked), bodyless_(bodyless), keep_alive_(keep_alive) {}

  bool Write(std::string_view data) {
    base::MutexLock l(mu_);
    return WriteLocked(data);
  }

  DetachedStream::Fit WriteIfFits(std::string_view data) {
    using Fit = DetachedStream::Fit;
    base::MutexLock l(mu_);
    if (finished_ || lost_ || bodyless_ || data.empty() || !charge_ || charge_->reserved()) {
      return WriteLocked(data) ? Fit::kQueued : Fit::kFull;
    }
    // What the queue grows by to hold the bytes is taken from the owner's
    // room before anything is queued.
    const size_t cap = out_.capacity();
    const size_t grown = chunked_ ? GrownCapacity(out_.size(), cap, {ChunkSizeLine(data.size()), data.size(), 2})
                                  : GrownCapacity(out_.size(), cap, {data.size()});
    if (grown > cap) {
      const size_t more = grown - Counted(cap);
      if (charge_->TryTake(more) != base::Shares::Met::kNone) {
        WaitForFitLocked(more);
        return Fit::kWaits;
      }
    }
    const Fit fit = WriteLocked(data) ? Fit::kQueued : Fit::kFull;
    // What room the owner has left goes on to the next waiter.
    if (grown > cap && charge_) charge_->PassRoom();
    return fit;
  }

  void SetCharge(std::shared_ptr<AnswerBudget> b, AnswerOwner owner) {
    base::MutexLock l(mu_);
    charge_.emplace(std::move(b), std::move(owner));
  }

  // A whole answer of `n` bytes takes its room before it is queued, as one
  // sent on its handler's thread does; false when there is none (the
  // queue then counts what it holds as it goes).
  bool TakeRoomForWhole(size_t n) {
    base::MutexLock l(mu_);
    return !charge_ || n == 0 || charge_->TryTake(n) == base::Shares::Met::kNone;
  }

  // Finished, or its peer gone.
  bool Over() {
    base::MutexLock l(mu_);
    return finished_ || lost_;
  }

  void Finish(bool keep_alive) { (void)FinishWith({}, keep_alive); }

  // A flush on the loop, for what is queued or, with nothing, the room's
  // give-back of a drained answer.
  void Kick() {
    base::MutexLock l(mu_);
    KickLocked();
  }

  // The last bytes and the end under one lock, so the loop's flush that
  // sends them sees the answer finished. false: the peer is gone.
  bool FinishWith(std::string data, bool keep_alive) {
    std::vector<std::function<void()>> on_end;
    bool gone;
    {
      base::MutexLock l(mu_);
      if (finished_) return false;
      gone = lost_;
      if (!lost_ && !bodyless_ && !data.empty()) {
        if (!chunked_ && out_.empty()) {
          out_ = std::move(data);  // a whole answer, not copied
        } else {
          AppendLocked(data);
        }
        CountLocked();
      }
      finished_ = true;
      if (!keep_alive || gone) keep_alive_ = false;
      if (chunked_ && !lost_) out_.append("0\r\n\r\n");
      on_room_ = nullptr;
      on_end.swap(on_end_);
      KickLocked();
    }
    for (auto& f : on_end) f();
    return !gone;
  }

  // The peer hung up (or the server stops): an answer still being written
  // ends now, not at a next write that may never come; one the holder
  // finished still goes out as far as the peer takes it.
  void WatchGone(std::stop_token gone) {
    on_gone_.emplace(std::move(gone), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      {
        base::MutexLock l(self->mu_);
        if (self->finished_ || self->done_) return;
        self->lost_ = true;
      }
      net::post(self->ioc_, [self] { self->Flush(); });
    });
  }

  void OnRoom(std::function<void()> f) {
    base::MutexLock l(mu_);
    on_room_ = std::move(f);
  }
  void OnEnd(std::function<void()> f) {
    std::shared_ptr<TakenOver> taken;
    {
      base::MutexLock l(mu_);
      if (!finished_) {
        // The wrappers of a write's answer (metrics, time-out, in-flight
        // limit) add theirs one by one: room for them at once.
        if (on_end_.empty()) on_end_.reserve(4);
        on_end_.push_back(std::move(f));
        return;
      }
      taken = taken_;
    }
    if (taken && taken->Add(f)) return;
    f();
  }

  // The holder of an answer made later takes the connection over instead:
  // on the loop, once nothing is being sent. Its end functions (and those
  // added later) run once the connection taken over closes.
  void Hijack(std::function<void(base::Result<std::unique_ptr<HijackedConn>>)> done) {
    std::shared_ptr<Link> link;
    auto taken = std::make_shared<TakenOver>();
    {
      base::MutexLock l(mu_);
      if (finished_ || lost_ || done_ || !out_.empty()) {
        const bool gone = lost_;
        l.Unlock();
        return done(gone ? Unavailable("http: hijack: the peer is gone")
                         : FailedPrecondition("http: answer already started"));
      }
      finished_ = done_ = true;
      keep_alive_ = false;
      charge_.reset();
      on_room_ = nullptr;
      {
        base::MutexLock t(taken->mu);
        taken->fns.swap(on_end_);
      }
      taken_ = taken;
      link = std::move(link_);
    }
    net::post(ioc_, [link = std::move(link), taken = std::move(taken), done = std::move(done)] {
      done(link->TakeOver([taken] { taken->Close(); }));
    });
  }

  // On the connection's loop, which outlives it: link_ is let go once the
  // answer is over, and a holder still posts to learn of that. What `f`
  // wrote is sent right after it, not behind everything else queued on
  // the loop meanwhile (the other watches woken by the same change).
  void Post(std::function<void()> f) {
    net::post(ioc_, [self = shared_from_this(), f = std::move(f)] {
      f();
      {
        base::MutexLock l(self->mu_);
        if (!self->posted_ || self->waiting_ || self->done_) return;
        ++self->post_gen_;  // the flush already posted is this one
      }
      self->Flush();
    });
  }

 private:
  // A chunk's size line: the size in hex and its CRLF.
  static size_t ChunkSizeLine(size_t n) {
    char size[20];
    auto [end, _] = std::to_chars(size, size + sizeof(size), n, 16);
    return static_cast<size_t>(end - size) + 2;
  }

  bool WriteLocked(std::string_view data) REQUIRES(mu_) {
    if (finished_ || lost_) return false;
    if (bodyless_) return true;
    if (data.empty()) {
      // Asks only whether there is room, before the next bytes are made.
      if (HasRoomLocked()) return true;
      WantRoomLocked();
      return false;
    }
    AppendLocked(data);
    // Queued whatever the room; a queue over the owner's share holds the
    // writer back as a full one does.
    CountLocked();
    KickLocked();
    if (HasRoomLocked()) return true;
    WantRoomLocked();
    return false;
  }

  // Bytes that did not fit wait for `grow` of the owner's room.
  void WaitForFitLocked(size_t grow) REQUIRES(mu_) {
    room_wanted_ = true;
    if (budget_wait_) return;
    budget_wait_ = true;
    std::weak_ptr<Detached> weak = weak_from_this();
    charge_->WhenFits(grow, weak, [weak] {
      if (auto self = weak.lock()) net::post(self->ioc_, [self] { self->BudgetRoom(); });
    });
  }

  bool HasRoomLocked() const REQUIRES(mu_) { return out_.size() - off_ <= kLimit && !(charge_ && charge_->Over()); }

  void AppendLocked(std::string_view data) REQUIRES(mu_) {
    if (chunked_) {
      char size[20];
      auto [end, _] = std::to_chars(size, size + sizeof(size), data.size(), 16);
      out_.append(size, end);
      out_.append("\r\n");
      out_.append(data);
      out_.append("\r\n");
    } else {
      out_.append(data);
    }
  }

  // The budget counts what the queue holds in memory, what was sent of it
  // included, until the queue is emptied.
  // An empty queue's room inside the string itself is no memory of its own.
  static size_t Counted(size_t capacity) { return capacity > std::string().capacity() ? capacity : 0; }

  void CountLocked() REQUIRES(mu_) {
    if (!charge_) return;
    const size_t held = charge_->held(), cap = Counted(out_.capacity());
    if (cap > held) charge_->Force(cap - held);
    if (cap < held) charge_->Give(held - cap);
  }

  void WantRoomLocked() REQUIRES(mu_) {
    room_wanted_ = true;
    // Held back by the budget with nothing of its own left to send, no
    // flush would tell of room: the budget does once others gave some back.
    if (!charge_ || !charge_->Over() || budget_wait_) return;
    budget_wait_ = true;
    std::weak_ptr<Detached> weak = weak_from_this();
    charge_->WhenRoom(weak, [weak] {
      if (auto self = weak.lock()) net::post(self->ioc_, [self] { self->BudgetRoom(); });
    });
  }

  // On the loop: the budget has room again.
  void BudgetRoom() {
    std::function<void()> room;
    {
      base::MutexLock l(mu_);
      budget_wait_ = false;
      // A write waiting for the peer tells of room once it drained; the
      // budget's room goes to the next waiter meanwhile.
      if (done_ || lost_ || waiting_ || !room_wanted_ || out_.size() - off_ > kLimit || !on_room_) {
        if (charge_) charge_->PassRoom();
        return;
      }
      room_wanted_ = false;
      room = on_room_;
    }
    room();
  }

  void KickLocked() REQUIRES(mu_) {
    if (posted_ || waiting_ || done_) return;
    posted_ = true;
    net::post(link_->ioc_, [self = shared_from_this(), gen = post_gen_] {
      {
        base::MutexLock l(self->mu_);
        if (gen != self->post_gen_) return;  // flushed after a post already
      }
      self->Flush();
    });
  }

  // On the loop.
  void Flush() {
    std::function<void()> room;
    std::vector<std::function<void()>> on_end;  // the holder's, when the peer went before the end
    std::shared_ptr<Link> next;  // the connection, once this answer is over
    bool keep = false;
    {
      base::MutexLock l(mu_);
      posted_ = waiting_ = false;
      if (done_) return;
      Stream& s = *link_->sp_;
      while (!lost_ && off_ < out_.size()) {
        short want = 0;
        beast::error_code ec;
        size_t n = s.TryWrite(out_.data() + off_, out_.size() - off_, want, ec);
        if (n > 0) {
          off_ += n;
          if (armed_) {
            link_->wait_.Cancel();
            armed_ = false;
          }
          continue;
        }
        if (ec || link_->wait_.fired()) {
          lost_ = true;
          break;
        }
        // The peer takes no more for now: a write time-out bounds the wait.
        if (!armed_ && link_->srv_.opts_.write_timeout.count() > 0) {
          link_->wait_.Arm(s.fd(), link_->srv_.opts_.write_timeout);
          armed_ = true;
        }
        waiting_ = true;
        s.socket().async_wait(want == POLLIN ? Socket::wait_read : Socket::wait_write,
                              [self = shared_from_this()](const beast::error_code&) { self->Flush(); });
        break;
      }
      if (off_ == out_.size()) {
        // Drained: the answer waits for its next bytes without room kept.
        // A finished one does not wait: the connection's next request
        // wants the room, and its quiet give-back comes after.
        std::string().swap(out_);
        off_ = 0;
        CountLocked();
        if (!lost_ && !finished_) link_->GiveBack();
      }
      if (!waiting_ && room_wanted_ && !lost_) {
        room_wanted_ = false;
        room = on_room_;
      }
      if (lost_ || (finished_ && !waiting_ && off_ == out_.size())) {
        if (armed_) link_->wait_.Cancel();
        done_ = true;
        // What a lost peer never takes goes at once, not with the holder.
        std::string().swap(out_);
        off_ = 0;
        charge_.reset();
        keep = finished_ && !lost_ && keep_alive_;
        next = std::move(link_);
        on_room_ = nullptr;
        if (!finished_) {
          finished_ = true;
          on_end.swap(on_end_);
        }
      }
    }
    if (room) room();
    for (auto& f : on_end) f();
    if (!next) return;
    if (keep) return next->Idle();
    // A write that failed or timed out: the holder learns it from `gone`
    // too, not only from its next Write.
    next->gone_.request_stop();
    next->End();
  }

  std::shared_ptr<Link> link_;
  net::io_context& ioc_;
  const bool chunked_, bodyless_;
  base::Mutex mu_;
  bool keep_alive_ GUARDED_BY(mu_);
  std::string out_ GUARDED_BY(mu_);
  size_t off_ GUARDED_BY(mu_) = 0;
  std::optional<AnswerBudget::Charge> charge_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false, lost_ GUARDED_BY(mu_) = false, done_ GUARDED_BY(mu_) = false;
  bool posted_ GUARDED_BY(mu_) = false, waiting_ GUARDED_BY(mu_) = false, armed_ GUARDED_BY(mu_) = false;
  uint64_t post_gen_ GUARDED_BY(mu_) = 0;  // which posted flush is current
  bool room_wanted_ GUARDED_BY(mu_) = false;
  bool budget_wait_ GUARDED_BY(mu_) = false;  // waits for the budget to tell of room
  std::function<void()> on_room_ GUARDED_BY(mu_);
  std::vector<std::function<void()>> on_end_ GUARDED_BY(mu_);
  std::optional<std::stop_callback<std::function<void()>>> on_gone_;  // set once, before the holder has it

  // The end functions of an answer whose connection was taken over, run
  // when that connection closes.
  struct TakenOver {
    base::Mutex mu;
    bool closed GUARDED_BY(mu) = false;
    std::vector<std::function<void()>> fns GUARDED_BY(mu);
    bool Add(std::function<void()>& f) {
      base::MutexLock l(mu);
      if (closed) return false;
      fns.push_back(std::move(f));
      return true;
    }
    void Close() {
      std::vector<std::function<void()>> run;
      {
        base::MutexLock l(mu);
        closed = true;
        run.swap(fns);
      }
      for (auto& f : run) f();
    }
  };
  std::shared_ptr<TakenOver> taken_ GUARDED_BY(mu_);
};

// What the holder of a detached HTTP/1 answer has; dropping it finishes.
class Server::Impl::Link::Handle final : public DetachedStream {
 public:
  explicit Handle(std::shared_ptr<Detached> d) : d_(std::move(d)) {}
  ~Handle() override { d_->Finish(true); }
  bool Write(std::string_view data) override { return d_->Write(data); }
  Fit WriteIfFits(std::string_view data) override { return d_->WriteIfFits(data); }
  void Finish() override { d_->Finish(true); }
  void OnRoom(std::function<void()> f) override { d_->OnRoom(std::move(f)); }
  void OnEnd(std::function<void()> f) override { d_->OnEnd(std::move(f)); }
  void Post(std::function<void()> f) override { d_->Post(std::move(f)); }

 private:
  std::shared_ptr<Detached> d_;
};

// The body of an answer made later that streams: chunked over HTTP/1.1
// (the connection then serves its next request), over HTTP/1.0 it ends
// with the connection; `bodyless`: the answer is over already, writes are
// dropped.
class Server::Impl::Link::LaterStream final : public DetachedStream {
 public:
  LaterStream(std::shared_ptr<Detached> d, bool bodyless, bool chunked, bool keep)
      : d_(std::move(d)), bodyless_(bodyless), chunked_(chunked), keep_(keep) {}
  ~LaterStream() override { Finish(); }
  bool Write(std::string_view data) override {
    if (bodyless_) return false;
    if (!chunked_) return d_->Write(data);
    return data.empty() || d_->Write(Chunk(data));
  }
  Fit WriteIfFits(std::string_view data) override {
    if (bodyless_) return Fit::kFull;
    if (!chunked_) return d_->WriteIfFits(data);
    return data.empty() ? Fit::kQueued : d_->WriteIfFits(Chunk(data));
  }
  void Finish() override {
    if (chunked_) {
      (void)d_->FinishWith("0\r\n\r\n", keep_);
    } else {
      d_->Finish(bodyless_ && keep_);
    }
  }
  void OnRoom(std::function<void()> f) override { d_->OnRoom(std::move(f)); }
  void OnEnd(std::function<void()> f) override { d_->OnEnd(std::move(f)); }
  void Post(std::function<void()> f) override { d_->Post(std::move(f)); }

 private:
  // An empty chunk would end the body: callers skip empty writes.
  static std::string Chunk(std::string_view data) {
    std::string out = fmt::format("{:x}\r\n", data.size());
    out.reserve(out.size() + data.size() + 2);
    out.append(data);
    out.append("\r\n");
    return out;
  }

  std::shared_ptr<Detached> d_;
  const bool bodyless_, chunked_, keep_;
};

// What the holder of an HTTP/1 answer made later has: the whole answer
// goes into a detached answer's queue at once, and the connection's loop
// sends it.
class Server::Impl::Link::Later final : public LaterAnswer {
  static constexpr size_t kHeadRoom = 512;  // an answer's head, mostly

 public:
  Later(std::shared_ptr<Detached> d, unsigned version, bool head, bool keep_alive, base::WorkerPool& pool)
      : d_(std::move(d)), version_(version), head_(head), keep_alive_(keep_alive), pool_(pool),
        caller_(HandlerLines::Current()) {}
  ~Later() override {
    if (!sent_.exchange(true)) (void)Write(Refusal(500));
  }

  base::Status Send(Response res) override {
    if (sent_.exchange(true)) return FailedPrecondition("http: answer already started");
    return Write(std::move(res));
  }
  // The body's length is not known when the answer starts: chunked over
  // HTTP/1.1, ended with the connection over HTTP/1.0.
  base::Result<std::shared_ptr<DetachedStream>> StartStream(int status, bh::fields headers) override {
    if (sent_.exchange(true)) return FailedPrecondition("http: answer already started");
    bh::response<bh::empty_body> msg;
    static_cast<bh::fields&>(msg) = std::move(headers);
    msg.result(status);
    msg.version(version_);
    msg.erase(bh::field::content_length);
    msg.erase(bh::field::transfer_encoding);
    const bool bodyless = head_ || BodylessStatus(static_cast<unsigned>(status));
    const bool chunked = !bodyless && version_ >= 11;
    if (chunked) msg.chunked(true);
    const bool keep = (bodyless || chunked) && keep_alive_ && !AsksToClose(msg);
    msg.keep_alive(keep);
    std::string bytes;
    Collect out{bytes};
    bh::response_serializer<bh::empty_body> sr{msg};
    beast::error_code ec;
    bh::write_header(out, sr, ec);
    if (bodyless) {
      if (!d_->FinishWith(std::move(bytes), keep)) return Unavailable("http: write answer: the peer is gone");
      return std::shared_ptr<DetachedStream>(std::make_shared<LaterStream>(d_, true, false, keep));
    }
    if (!d_->Write(bytes) && d_->Over()) return Unavailable("http: write answer: the peer is gone");
    return std::shared_ptr<DetachedStream>(std::make_shared<LaterStream>(d_, false, chunked, keep));
  }
  void OnEnd(std::function<void()> f) override { d_->OnEnd(std::move(f)); }
  void Hijack(std::function<void(base::Result<std::unique_ptr<HijackedConn>>)> done) override {
    if (sent_.exchange(true)) return done(FailedPrecondition("http: answer already started"));
    d_->Hijack(std::move(done));
  }
  void Post(std::function<void()> f) override {
    auto task = std::make_shared<std::function<void()>>(std::move(f));
    // In its caller's line, taking turns with the others, whatever its
    // bounds (its request was let in once); a handler that ran from no line
    // in the pool's queue, past its bound too: refused, the work would run
    // on a loop, every connection there waiting for it.
    if (HandlerLines::Again(caller_, [task] { RunPosted(*task); })) return;
    if (pool_.TrySubmit([task] { RunPosted(*task); })) return;
    // A stopped server: on the loop, rather than not at all.
    d_->Post([task] { RunPosted(*task); });
  }

 private:
  base::Status Write(Response res) {
    // Without room the client is asked to come back: queued whatever the
    // room, as a stream's bytes are, the answer would hold what the budget
    // bounds.
    if (!head_ && !res.body().empty() && !d_->TakeRoomForWhole(res.body().size())) res = BudgetFull();
    bool keep = keep_alive_;
    PrepareWhole(res, version_, head_, keep);
    std::string bytes;
    bytes.reserve(res.body().size() + kHeadRoom);  // one allocation for the head and the body
    Collect out{bytes};
    beast::error_code ec;
    WriteWhole(out, res, head_, ec);
    if (!d_->FinishWith(std::move(bytes), keep)) return Unavailable("http: write answer: the peer is gone");
    return OkStatus();
  }

  const std::shared_ptr<Detached> d_;
  const unsigned version_;
  const bool head_, keep_alive_;
  base::WorkerPool& pool_;
  const HandlerLines::Caller caller_;  // the handler's, when it ran from the lines
  std::atomic<bool> sent_{false};
};

void Server::Impl::Forget(ConnIt c) {
  base::MutexLock lock(mu_);
  c->fd = -1;
}

void Server::Impl::Ended(ConnIt c) {
  base::MutexLock lock(mu_);
  conns_.erase(c);
  if (--live_ == 0) cv_.NotifyAll();
}

void Server::Impl::ServeConn(int fd, std::function<void()> on_close, bool settings_sent) {
  ConnIt c;
  std::stop_source stop;
  {
    base::MutexLock lock(mu_);
    if (shutting_down_) {
      lock.Unlock();
      ::close(fd);
      if (on_close) on_close();
      return;
    }
    c = conns_.insert(conns_.end(), Conn{fd, {}});
    stop = c->stop;
    ++live_;
  }
  net::io_context& ioc = Loops::Get().Next();
  auto link = std::make_shared<Link>(*this, c, fd, std::move(on_close), ioc, std::move(stop));
  link->settings_sent_ = settings_sent;
  net::post(ioc, [link] { link->Begin(); });
}

bool Server::Impl::Link::ServeParsed(bool& answered, bool& detached) {
  Stream& s = *sp_;
  const int fd = s.fd();
  const std::string& peer = info_.remote_addr;
  beast::flat_buffer& buf = buf_;
  SocketDeadline& deadline = deadline_;
  BoundedRequestParser& parser = *parser_;
  const ServerOptions& opts = srv_.opts_;
  if (bad_request_) {
    bad_request_ = false;
    answered = true;
    Reject(Refusal(400));
    return false;
  }
  // Read on the loop already, whole: its checks passed and no body is left.
  std::optional<ServerRequest> built;
  if (ready_) built.emplace(std::move(*ready_));
  ready_.reset();
  // An admitted body's bytes, read on the loop: held until the handler returns.
  std::unique_ptr<BodyBudget::Hold> loop_hold = std::move(loop_hold_);
  bool keep_alive = ready_keep_alive_;
  bool send_continue = false;
  if (!built) {
    auto& head = parser.get();
    if (head.version() >= 11 && head.find(bh::field::host) == head.end()) {
      answered = true;
      Reject(PlainError(400, "400 Bad Request: missing required Host header"));
      return false;
    }
    if (head.find(bh::field::transfer_encoding) != head.end() && !parser.chunked()) {
      // A request body whose end cannot be found: its bytes would be read as
      // the next request.
      answered = true;
      Reject(Refusal(400));
      return false;
    }
    if (auto expect = head.find(bh::field::expect); expect != head.end()) {
      if (!beast::iequals(expect->value(), "100-continue")) {
        answered = true;
        Reject(PlainError(417, "417 Expectation Failed"));
        return false;
      }
      send_continue = head.version() >= 11 && !parser.is_done();
    }
  }
  std::optional<std::chrono::steady_clock::time_point> until;
  if (opts.read_timeout.count() > 0) until = started_ + opts.read_timeout;
  // The body's share of the budget is held until its handler returns.
  BodyBudget::Hold hold(srv_.budget_);
  BodyReader body(s, buf, parser, hold, deadline, send_continue, until, opts.per_read_timeout, srv_.clock_);
  if (!built && srv_.admission_ && !parser.is_done() && buf.size() > 0) {
    // What came with the header may be the whole body: then no admission.
    beast::error_code ec;
    buf.consume(parser.put(buf.data(), ec));
    if (ec && ec != bh::error::need_more) {
      answered = true;
      Reject(Refusal(ec == bh::error::body_limit ? 413 : 400));
      return false;
    }
  }
  const bool deferred = !built && srv_.policy_.defer && !parser.is_done();
  if (!built) {
    Request msg;
    if (deferred) {
      // The head moves: the parser reads the rest of the body by its own
      // state (its length or chunks), never by the fields.
      msg.base() = std::move(parser.get().base());
    } else {
      if (int refused = body.Read(); refused != 0) {
        answered = true;
        if (refused > 0 && !deadline.fired() && !stop_.stop_requested()) Reject(Refusal(refused));
        return false;
      }
      msg = parser.release();
    }
    keep_alive = msg.keep_alive();
    auto made = MakeServerRequest(std::move(msg), info_);
    if (!made.ok()) {
      answered = true;
      Reject(Refusal(400));
      return false;
    }
    built.emplace(std::move(*made));
  }
  ServerRequest* sr = &*built;
  sr->gone = gone_.get_token();
  bool whole = false;
  if (deferred && srv_.admission_) {
    switch (Admit(*sr, keep_alive, send_continue)) {
      case Admitted::kHandOn:
        break;
      case Admitted::kWhole:
        whole = true;
        loop_hold = std::move(loop_hold_);
        break;
      case Admitted::kLoop:
        answered = detached = true;
        return false;
      case Admitted::kLost:
        answered = true;
        return false;
    }
  }
  if (deferred && !whole) {
    RegisterBody(sr, [&body, &hold](ServerRequest& r, ResponseWriter& w) {
      int refused;
      {
        base::MutexLock l(body.mu);
        if (!body.open) return false;  // the handler call this body belongs to is over
        hold.SetOwner(AnswerOwnerOf(r));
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
  ConnWriter<Stream> w(s, sr->msg, keep_alive, peer, deferred && !whole ? &body : nullptr);
  OwnerScope owner(srv_.answers_, sr);
  w.set_budget(srv_.answers_, owner.slot());
  w.set_queue([this](std::string head, std::string body, std::optional<AnswerBudget::Charge> charge) {
    return QueueAnswer(std::move(head), std::move(body), std::move(charge));
  });
  w.set_hijack([&]() -> base::Result<std::unique_ptr<HijackedConn>> {
    // The server lets go of the descriptor: no watch, no shutdown.
    Watcher::Get().Unwatch(fd, watch_);
    watch_ = 0;
    srv_.Forget(c_);
    conn_place_.Release();  // the taker's from here
    hijacked_ = true;
    std::string ahead(static_cast<const char*>(buf.data().data()), buf.size());
    buf.consume(buf.size());
    return NewHijackedConn(sp_->Detach(), std::move(ahead), info_, srv_.clock_, std::move(on_close_));
  });
  std::shared_ptr<Detached> core;
  // The answer leaves the handler: the loop sends what it is given.
  auto detach = [&](bool chunked, bool bodyless, bool keep) {
    detached = true;
    core = std::make_shared<Detached>(shared_from_this(), chunked, bodyless, keep);
    if (srv_.answers_) core->SetCharge(srv_.answers_, *owner.slot());
    core->WatchGone(gone_.get_token());
  };
  bool streamed = false;  // a stream's bytes may be long in coming; a later answer's are made now
  w.set_detach([&](bool chunked, bool bodyless, bool keep) -> std::shared_ptr<DetachedStream> {
    detach(chunked, bodyless, keep);
    streamed = true;
    return std::make_shared<Handle>(core);
  });
  w.set_later([&](unsigned version, bool head, bool keep) -> std::shared_ptr<LaterAnswer> {
    detach(false, false, keep);
    return std::make_shared<Later>(core, version, head, keep, srv_.pool_);
  });
  answered = true;
  const bool threw = RunHandler(srv_.handler_, *sr, w, peer);
  // A handler thread that outlives the call (a time-out's) finds the body
  // gone; one still reading holds the lock until its read ends.
  bool body_left = false;
  if (deferred && !whole) {
    UnregisterBody(&*sr);
    base::MutexLock l(body.mu);
    body.open = false;
    body_left = !body.complete();
  }
  if (w.hijacked()) return false;
  if (detached) {
    // A throw cuts the detached answer short: no last chunk, no next request.
    if (threw) {
      core->Finish(false);
    } else if (streamed) {
      // The loop finds what is queued, or nothing: then the connection
      // gives its room back while the stream waits for its first bytes (a
      // watch whose owner's part is full may wait long).
      core->Kick();
    }
    return false;
  }
  if (!w.Started()) (void)w.Send(Refusal(500));
  // A whole answer still queued goes after a throw too (as a blocking write
  // had sent it), then the connection closes.
  // A stream cut by a throw ends without its last chunk, so the client
  // sees it incomplete.
  if (threw || !w.Finish()) {
    // The answer went out over a body still arriving: let the client read
    // it before the close resets the connection (once it is sent, when
    // the loop sends it).
    if (body_left && !threw) {
      if (Queued()) {
        linger_after_ = true;
      } else {
        Linger();
      }
    }
    return false;
  }
  return true;
}

Server::Impl::Link::Admitted Server::Impl::Link::Admit(ServerRequest& r, bool keep_alive, bool send_continue) {
  std::optional<AnswerOwner> owner = srv_.admission_->Ask(r);
  if (!owner) return Admitted::kHandOn;
  auto self = shared_from_this();
  const unsigned version = r.msg.version();
  loop_hold_ = std::make_unique<BodyBudget::Hold>(srv_.budget_);
  loop_hold_->SetOwner(*owner);
  // What came meanwhile may be the rest: then no place, no loop.
  short want = 0;
  int got = send_continue ? kBodyMore : ReadBodyNow(want);
  if (got == kBodyWhole) {
    r.msg.body() = std::move(parser_->get().body());
    return Admitted::kWhole;
  }
  BodyShares::Place place;
  if (got == kBodyMore) {
    place = srv_.admission_->shares.Take(*owner);
    if (!place) got = 429;  // past a bound: at once
  }
  if (got == kBodyLost) {
    loop_hold_.reset();
    return Admitted::kLost;
  }
  if (got != kBodyMore) {
    // From the loop, so the refusal's linger holds no handler either.
    loop_hold_.reset();
    net::post(ioc_, [self, version, got] { self->CloseWith(Refusal(got), version); });
    return Admitted::kLoop;
  }
  pending_ = std::make_unique<ServerRequest>(std::move(r));
  pending_->msg.body().clear();
  pending_keep_alive_ = keep_alive;
  body_place_ = std::move(place);
  body_until_.reset();
  if (const auto limit = srv_.admission_->body_timeout; limit.count() > 0) {
    body_until_ = srv_.clock_.SteadyNow() + limit;
  }
  continue_off_ = send_continue ? 0 : ~size_t{0};
  net::post(ioc_, [self] {
    self->ArmBodyWait();
    self->LoopBody();
  });
  return Admitted::kLoop;
}

// One listener's accepts, on an event loop: it waits for the listener to be
// readable, takes every pending connection and waits again. Touched only on
// its loop's thread, but for the result its Serve waits for.
struct Server::Impl::Acceptor {
  Acceptor(net::io_context& ioc, int fd, std::function<void(base::Status)> done)
      : fd(fd), listener(ioc), timer(ioc), on_end(std::move(done)) {}
  const int fd;
  net::posix::stream_descriptor listener;  // released, never closed: the caller owns fd
  net::steady_timer timer;                  // the back-off when out of descriptors
  std::chrono::milliseconds backoff{5};
  std::function<void(base::Status)> on_end;
  bool ended = false;  // on the loop: FinishAccept ran
  // Under the server's mu_, for Serve.
  bool done = false;
  base::Status result;
};

base::Status Server::Impl::StartServing(int listen_fd, std::function<void(base::Status)> on_end,
                                        std::shared_ptr<Acceptor>* out) {
  // The loop's wait tells when a connection is pending, accept4 takes it
  // without blocking the loop.
  int flags = ::fcntl(listen_fd, F_GETFL);
  if (flags < 0 || ::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return ErrnoStatus(errno, "http: listener " + LocalAddress(listen_fd));
  }
  net::io_context& ioc = Loops::Get().Next();
  auto a = std::make_shared<Acceptor>(ioc, listen_fd, std::move(on_end));
  beast::error_code ec;
  a->listener.assign(listen_fd, ec);
  if (ec) return Unavailable("http: listener " + LocalAddress(listen_fd) + ": " + ec.message());
  {
    base::MutexLock lock(mu_);
    if (shutting_down_) {
      lock.Unlock();
      a->listener.release();
      a->ended = true;
      a->result = OkStatus();
      a->done = true;
      if (out) *out = a;
      if (a->on_end) a->on_end(OkStatus());
      return OkStatus();
    }
    ++serving_;
    acceptors_.push_back(a);
  }
  if (out) *out = a;
  net::post(ioc, [this, a] { Accept(a); });
  return OkStatus();
}

void Server::Impl::Accept(const std::shared_ptr<Acceptor>& a) {
  if (a->ended) return;
  if (Stopping()) return FinishAccept(a, OkStatus());
  // A batch, then the loop's other work: a flood of connections must not
  // hold the loop.
  for (int i = 0; i < 64; ++i) {
    int fd = ::accept4(a->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      a->backoff = std::chrono::milliseconds(5);
      ServeConn(fd, {}, false);
      continue;
    }
    int err = errno;
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Every pending connection is taken: the next one wakes the wait.
      a->listener.async_wait(net::posix::descriptor_base::wait_read,
                             [this, a](const beast::error_code&) { Accept(a); });
      return;
    }
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      LogWarning("http: accept on {}: {}; retrying in {}ms", LocalAddress(a->fd), std::strerror(err),
                 a->backoff.count());
      a->timer.expires_after(a->backoff);
      a->backoff = std::min(a->backoff * 2, std::chrono::milliseconds(1000));
      a->timer.async_wait([this, a](const beast::error_code&) { Accept(a); });
      return;
    }
    return FinishAccept(a, ErrnoStatus(err, "http: accept on " + LocalAddress(a->fd)));
  }
  net::post(a->listener.get_executor(), [this, a] { Accept(a); });
}

bool Server::Impl::Stopping() {
  base::MutexLock lock(mu_);
  return shutting_down_;
}

void Server::Impl::FinishAccept(const std::shared_ptr<Acceptor>& a, base::Status st) {
  a->ended = true;
  a->listener.release();
  a->timer.cancel();
  // Before the count drops, so a stop waits for it.
  if (a->on_end) a->on_end(st);
  base::MutexLock lock(mu_);
  a->result = std::move(st);
  a->done = true;
  acceptors_.remove(a);
  --serving_;
  cv_.NotifyAll();
}

base::Status Server::Impl::Serve(int listen_fd) {
  std::shared_ptr<Acceptor> a;
  UNICORV_RETURN_IF_ERROR(StartServing(listen_fd, {}, &a));
  base::MutexLock lock(mu_);
  cv_.Wait(lock, [&]() REQUIRES(mu_) { return a->done; });
  return a->result;
}

void Server::Impl::BeginShutdown() {
  std::vector<std::stop_source> stops;
  {
    base::MutexLock lock(mu_);
    if (!shutting_down_) {
      shutting_down_ = true;
      // Each acceptor ends on its own loop: its wait and back-off are
      // cancelled there, and the next step sees the stop.
      for (auto& a : acceptors_) {
        net::post(a->listener.get_executor(), [a] {
          if (a->ended) return;
          a->listener.cancel();
          a->timer.cancel();
        });
      }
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
  base::MutexLock lock(mu_);
  cv_.Wait(lock, [&]() REQUIRES(mu_) { return live_ == 0 && serving_ == 0; });
}

size_t DefaultHandlerBudget() { return std::max<size_t>(16, 4 * size_t{base::UsableCores()}); }

base::WorkerPool::Options HandlerBound() {
  return {.name = "http-handler",
          .max_threads = DefaultHandlerBudget(),
          .max_queue = 4096,
          .idle_exit = std::chrono::seconds(2)};
}

Handler WithHandlerPool(Handler h, HandlerPool p) { return internal::PoolHandler{std::move(h), p}; }

Handler WithHandover(Handler h, Handover o) {
  return internal::HandoverHandler{std::move(h), std::make_shared<const Handover>(std::move(o))};
}

base::Result<std::unique_ptr<Server>> Server::New(Handler h, ServerOptions o) {
  if (!h) return InvalidArgument("http: server without a handler");
  std::shared_ptr<AnswerBudget> answers;
  if (const auto* p = h.target<BudgetHandler>()) {
    answers = p->budget;
    Handler inner = p->h;
    h = std::move(inner);
  }
  std::shared_ptr<const Handover> handover;
  if (const auto* p = h.target<HandoverHandler>()) {
    handover = p->handover;
    Handler inner = p->h;
    h = std::move(inner);
  }
  HandlerPool pool;
  if (const auto* p = h.target<PoolHandler>()) {
    pool = p->pool;
    Handler inner = p->h;
    h = std::move(inner);
  }
  BodyPolicy policy;
  if (const auto* p = h.target<PolicyHandler>()) policy = p->policy;
  UNICORV_RETURN_IF_ERROR(Watcher::Start());
  UNICORV_RETURN_IF_ERROR(Loops::Start());
  std::unique_ptr<ssl::context> tls;
  if (o.tls) {
    UNICORV_ASSIGN_OR_RETURN(tls, ServerTlsContext(o));
  }
  std::unique_ptr<Server> s(
      new Server(std::make_unique<Impl>(std::move(h), policy, pool, std::move(o), std::move(tls),
                                        std::move(handover), std::move(answers))));
  UNICORV_RETURN_IF_ERROR(s->Start());
  return s;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { StopAndJoin(); }

void Server::ServeConn(int fd, std::function<void()> on_close, bool settings_sent) {
  // The pass covers the hand-over only: the connection is the impl's, which
  // a stop closes and waits for.
  base::Gate::Pass pass = gate().Enter();
  if (!pass) {
    ::close(fd);
    if (on_close) on_close();
    return;
  }
  impl_->ServeConn(fd, std::move(on_close), settings_sent);
}

base::Status Server::Serve(int listen_fd) {
  base::Gate::Pass pass = gate().Enter();
  if (!pass) return OkStatus();
  return impl_->Serve(listen_fd);
}

base::Status Server::StartServing(int listen_fd, std::function<void(base::Status)> on_end) {
  // As ServeConn: the pass covers the hand-over, the impl waits for the rest.
  base::Gate::Pass pass = gate().Enter();
  if (!pass) {
    if (on_end) on_end(OkStatus());
    return OkStatus();
  }
  return impl_->StartServing(listen_fd, std::move(on_end));
}

void Server::OnStopRequested() { impl_->BeginShutdown(); }

base::Status Server::OnStop() {
  impl_->AwaitShutdown();
  return OkStatus();
}

base::Result<std::unique_ptr<Serving>> Serving::Start(std::unique_ptr<Server> server, int listen_fd,
                                                     std::function<void(base::Status)> on_end,
                                                     std::stop_token stop) {
  std::unique_ptr<Serving> s(new Serving(std::move(server), listen_fd));
  UNICORV_RETURN_IF_ERROR(s->server_->StartServing(listen_fd, std::move(on_end)));
  s->on_stop_.emplace(std::move(stop), RequestStop{s->server_.get()});
  return s;
}

Serving::~Serving() {
  on_stop_.reset();
  (void)server_->Stop();
  ::close(fd_);
}

}  // namespace unicorv::base::http
