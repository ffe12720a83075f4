// One exec or attach request from the upgrade to the status written.
#include <thread>

#include "base/clock/clock.h"
#include "base/clock/task_thread.h"
#include "base/http/request_owner.h"
#include "base/shares.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/worker_pool.h"
#include "machinery/util/httpstream/spdy/session.h"
#include "machinery/util/httpstream/spdy/upgrade.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/corvlet/server/remotecommand/adapters.h"
#include "pkg/corvlet/server/remotecommand/loop_channels.h"
#include "pkg/corvlet/server/remotecommand/remotecommand.h"

namespace unicorv::pkg::corvlet::server::remotecommand {
namespace {

// What a client may send ahead on each stream: 1 MiB keeps a piped input's
// bytes in flight instead of waiting on window updates.
constexpr uint32_t kReceiveWindow = 1 << 20;

namespace spdy = ::unicorv::machinery::util::httpstream::spdy;
namespace bh = ::unicorv::base::http::bh;
using machinery::util::runtime::HandleError;

// How long a finished request waits for the client to hang up before it
// closes the connection itself: closing first could drop what the client
// has not read yet.
constexpr auto kLingerForClient = std::chrono::seconds(2);
// Streams a client may open for one request before they are refused.
constexpr int kMaxPendingStreams = 16;

// The streams of one request, whichever the transport.
struct Context {
  std::unique_ptr<httpstream::Connection> spdy;  // or
  std::unique_ptr<wsstream::Conn> ws;            // or
  std::shared_ptr<LoopChannels> loop;            // channels on the connection's loop
  // With spdy on a loop: what goes to the client queues there.
  std::shared_ptr<SpdyOutput> spdy_out;
  std::unique_ptr<framer::ReadCloser> in;
  std::unique_ptr<WriteCloser> out, err;
  std::unique_ptr<container::ReadWriteCloser> error;  // the status channel
  std::unique_ptr<framer::ReadCloser> resize;
  bool json_status = false;
  bool tty = false;
  // A terminal's sizes, when the transport decodes them as they come.
  std::shared_ptr<SizeQueue> sizes;
  // Requested once the client's connection closed.
  std::stop_source gone;

  // Every stream tells the runtime when the client is gone.
  void TellClientGone() {
    for (SessionStream* s : {dynamic_cast<SessionStream*>(in.get()), dynamic_cast<SessionStream*>(out.get()),
                             dynamic_cast<SessionStream*>(err.get())}) {
      if (s) s->SetClientGone(gone.get_token());
    }
  }

  void WriteStatus(const metav1::Status& s) {
    if (!error) return;
    std::string b = StatusBytes(s, json_status);
    if (!b.empty()) (void)error->Write(b);
  }

  // Ends every stream and the connection, after the client had a moment to
  // read what was written.
  void Finish() {
    if (spdy) {
      for (auto* w : {out.get(), err.get()}) {
        if (w) (void)w->Close();
      }
      if (error) (void)error->Close();
      (void)spdy->CloseChan().WaitFor(kLingerForClient);
      if (in) (void)in->Close();
      (void)spdy->Close();
    } else if (ws) {
      (void)ws->CloseGracefully(kLingerForClient);
    } else if (loop) {
      loop->CloseGracefully(kLingerForClient);
    }
  }
};

int VersionOf(const std::string& protocol) {
  if (protocol == httpstream::kStreamProtocolV4Name) return 4;
  if (protocol == httpstream::kStreamProtocolV3Name) return 3;
  if (protocol == httpstream::kStreamProtocolV2Name) return 2;
  return 1;
}

constexpr size_t kStartThreads = 8;

// The work of a session once its streams came: starting the runtime's call,
// which asks the engine and may wait on it. The loop that saw the last
// stream must not wait, nor must a thread wait for the client meanwhile.
// Starts past its threads queue: a start waiting on the engine keeps its
// thread within the count.
base::WorkerPool& StartPool() {
  static auto* pool = new base::WorkerPool({.name = "exec-start", .max_threads = kStartThreads, .max_queue = 4096});
  return *pool;
}

// The pool's threads shared out by whom a session is for (FairPool): a
// user's starts run one at a time, a quarter is kept for administrators and
// the cluster's own components. So starts whose engine calls wait hold back
// only their own user's other starts.
const std::shared_ptr<base::Shares>& StartShares() {
  static const auto* turns =
      new std::shared_ptr<base::Shares>(base::Shares::New(base::ShareBounds::FairPool(kStartThreads)));
  return *turns;
}

// The agent's asks of the runtime before a session (a one-use URL, a log's
// container status): a pool of their own, shared out as StartPool is, so a
// user's next request does not wait for its running session's start.
base::WorkerPool& LookupPool() {
  static auto* pool = new base::WorkerPool({.name = "stream-lookup", .max_threads = kStartThreads, .max_queue = 4096});
  return *pool;
}

const std::shared_ptr<base::Shares>& LookupShares() {
  static const auto* turns =
      new std::shared_ptr<base::Shares>(base::Shares::New(base::ShareBounds::FairPool(kStartThreads)));
  return *turns;
}

// The commands the agent's /run route runs in containers, each waiting on
// the engine until it ends (up to the runtime's request time-out): a pool
// of their own, shared out as StartPool is, so that commands which never
// end hold neither the agent's handlers nor the other pools' threads, and
// only their own caller's next commands wait behind them.
base::WorkerPool& CommandPool() {
  static auto* pool = new base::WorkerPool({.name = "run-command", .max_threads = kStartThreads, .max_queue = 4096});
  return *pool;
}

const std::shared_ptr<base::Shares>& CommandShares() {
  static const auto* turns =
      new std::shared_ptr<base::Shares>(base::Shares::New(base::ShareBounds::FairPool(kStartThreads)));
  return *turns;
}

// Where a turn's deadline hands its answer over: a timer's callback runs
// under the clock's lock, and the pools' threads may all be taken by the
// work the turn waits behind.
base::clock::TaskThread& DeadlineThread() {
  static auto* t = new base::clock::TaskThread();  // lives as long as the process
  return *t;
}

// One session's start, run on StartPool (or a lookup on LookupPool) in a
// turn of its owner. `run` gets a function that gives the turn back early
// (for a session that goes on serving on that thread, out of the pool's
// count). What waits for a turn holds no thread; it keeps itself until its
// turn came.
class StartTurn : public std::enable_shared_from_this<StartTurn> {
 public:
  using Run = std::function<void(const std::function<void()>& leave)>;

  StartTurn(const base::ShareOwner& owner, Run run, TurnDeadline deadline, base::WorkerPool& pool = StartPool(),
            const std::shared_ptr<base::Shares>& shares = StartShares())
      : pool_(pool), run_(std::move(run)), deadline_(std::move(deadline)), turn_(shares, owner) {}

  // False when the pool could take no task (`run` then never runs).
  bool Go() {
    base::MutexLock l(mu_);
    if (turn_.TryTake(1) != base::Shares::Met::kNone) {
      WaitLocked();
      return true;
    }
    if (pool_.TrySubmitHolding([self = shared_from_this()] { self->Start(); })) return true;
    turn_.Give(1);
    return false;
  }

 private:
  // The wake runs wherever the place came free, maybe under a lock: it only
  // posts.
  void WaitLocked() REQUIRES(mu_) {
    self_ = shared_from_this();
    // The wait's deadline runs from when it first queued. The clock calls
    // this under its lock: the answer is handed to a thread of its own.
    if (!timer_ && deadline_.expired && deadline_.after > std::chrono::milliseconds::zero()) {
      base::clock::Clock& clock = deadline_.clock ? *deadline_.clock : base::clock::RealClock::Get();
      timer_ = clock.AfterFunc(std::chrono::duration_cast<base::clock::Duration>(deadline_.after),
                               [weak = weak_from_this()] {
                                 DeadlineThread().Post([weak] {
                                   if (auto self = weak.lock()) self->Expire();
                                 });
                               });
    }
    turn_.WhenFits(1, weak_from_this(), [weak = weak_from_this(), &pool = pool_] {
      if (!pool.TrySubmitHolding([weak] {
            if (auto self = weak.lock()) self->TurnCame();
          })) {
        HandleError(base::ResourceExhausted("too many sessions starting: a start was dropped"));
        if (auto self = weak.lock()) self->Drop();
      }
    });
  }

  void TurnCame() {
    std::shared_ptr<StartTurn> keep;
    {
      base::MutexLock l(mu_);
      if (!self_) return turn_.PassRoom();  // its deadline passed first
      if (turn_.TryTake(1) != base::Shares::Met::kNone) {
        // Another of its owner's took the place first.
        turn_.PassRoom();
        return WaitLocked();
      }
      keep = std::move(self_);
      StopTimerLocked();
    }
    Start();
  }

  // Still waiting at its deadline: it leaves the queue (the last reference
  // goes here, and with it the waiter and the charge) and is answered as
  // the work would be at its own time-out.
  void Expire() {
    std::shared_ptr<StartTurn> keep;
    std::function<void()> expired;
    {
      base::MutexLock l(mu_);
      if (!self_) return;
      keep = std::move(self_);
      run_ = nullptr;
      expired = std::move(deadline_.expired);
    }
    if (expired) expired();
  }

  void StopTimerLocked() REQUIRES(mu_) {
    if (timer_) timer_->Stop();
  }

  void Drop() {
    std::shared_ptr<StartTurn> keep;
    base::MutexLock l(mu_);
    keep = std::move(self_);
    run_ = nullptr;
    StopTimerLocked();
  }

  // On a StartPool thread, in the turn.
  void Start() {
    auto leave = [this] {
      base::MutexLock l(mu_);
      turn_.Give(turn_.held());
    };
    Run run;
    {
      base::MutexLock l(mu_);
      run = std::move(run_);
    }
    if (run) run(leave);
    leave();
  }

  base::WorkerPool& pool_;
  base::Mutex mu_;
  Run run_ GUARDED_BY(mu_);
  TurnDeadline deadline_ GUARDED_BY(mu_);
  std::unique_ptr<base::clock::Timer> timer_ GUARDED_BY(mu_);
  base::Shares::Charge turn_ GUARDED_BY(mu_);
  std::shared_ptr<StartTurn> self_ GUARDED_BY(mu_);  // while it waits for a turn
};

// The streams a SPDY client opens for one request, taken as they come on
// the session's thread. Either a thread waits for them all (Wait), or, on a
// session its connection's loop drives, none does (Later): the last one
// hands the session to StartPool, and the creation deadline is a timer that
// closes the connection.
class SpdyArrivals : public std::enable_shared_from_this<SpdyArrivals> {
 public:
  using Then = std::function<void(Context)>;

  SpdyArrivals(int version, int expected) : version_(version), resizing_(version >= 3), expected_(expected) {}

  // The session's thread, for each stream the client opens.
  base::Status Add(std::shared_ptr<httpstream::Stream> s, base::Notification& reply) {
    bool complete = false;
    {
      base::MutexLock l(mu_);
      if (done_) return base::FailedPrecondition("no more streams are taken for this request");
      if (++seen_ > kMaxPendingStreams) return base::ResourceExhausted("too many streams");
      if (!Take(s)) return base::OkStatus();
      replies_.push_back(&reply);
      complete = ++got_ >= expected_ && later_;
      if (complete) done_ = true;
      cv_.NotifyAll();
    }
    // Its acceptance goes once this returns: the pool's task waits for it.
    if (complete && !StartPool().TrySubmitHolding([self = shared_from_this()] { self->Complete(); })) {
      HandleError(base::ResourceExhausted("too many sessions starting: closing one"));
      CloseSoon();
    }
    return base::OkStatus();
  }

  // Waits on this thread until every stream came and was accepted: the
  // context, or nullopt (the connection closed) once `deadline` passed or
  // the client went.
  std::optional<Context> Wait(std::unique_ptr<httpstream::Connection> conn,
                              std::chrono::steady_clock::time_point deadline) {
    {
      base::MutexLock l(mu_);
      while (got_ < expected_ && !conn->CloseChan().HasBeenNotified()) {
        // Short slices so a closed connection is seen without its own wakeup.
        auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        cv_.WaitUntil(l, until, [&]() REQUIRES(mu_) { return got_ >= expected_; });
        if (got_ < expected_ && std::chrono::steady_clock::now() >= deadline) break;
      }
      done_ = true;
    }
    return Accepted(std::move(conn), deadline);
  }

  // Returns at once: `then` gets the context on a StartPool thread once
  // every stream came, and the connection closes `timeout` from now (at
  // `deadline`) if they do not. The session's end lets go of what waits.
  void Later(std::unique_ptr<httpstream::Connection> conn, std::chrono::steady_clock::time_point deadline,
             std::chrono::milliseconds timeout, Then then) {
    spdy::Session& session = static_cast<spdy::SpdyConnection&>(*conn).session();
    bool complete;
    {
      base::MutexLock l(mu_);
      conn_ = std::move(conn);
      deadline_ = deadline;
      then_ = std::move(then);
      later_ = true;
      complete = got_ >= expected_ && !done_;
      if (complete) done_ = true;
      // The clock runs this under its lock: it only hands the close on.
      timer_ = base::clock::RealClock::Get().AfterFunc(
          std::chrono::duration_cast<base::clock::Duration>(timeout), [weak = weak_from_this()] {
            (void)StartPool().TrySubmitHolding([weak] {
              if (auto self = weak.lock()) self->Expire();
            });
          });
    }
    // Kept until the session ended; whatever still waits goes with it.
    session.OnClosed([self = shared_from_this()] { self->Abandon(); });
    if (complete && !StartPool().TrySubmitHolding([self = shared_from_this()] { self->Complete(); })) {
      HandleError(base::ResourceExhausted("too many sessions starting: closing one"));
      CloseSoon();
    }
  }

 private:
  // Output streams on a loop queue there too, so a runtime that copies on a
  // loop never waits on the client.
  std::pair<std::shared_ptr<SpdyOutput>, size_t> Writer(const std::shared_ptr<httpstream::Stream>& s) REQUIRES(mu_) {
    auto st = std::dynamic_pointer_cast<spdy::SpdyStream>(s);
    if (!st || !st->Pollable()) {
      queueing_ = false;
      return {nullptr, 0};
    }
    return {output_, output_->Add(std::move(st))};
  }

  // Puts `s` where its type says; false for a type this request has no use
  // for (logged, and not counted).
  bool Take(const std::shared_ptr<httpstream::Stream>& s) REQUIRES(mu_) {
    std::string type = s->Headers().Get("streamType");
    if (type == "error") {
      error_stream_ = s;
      auto [o, num] = Writer(s);
      ctx_.error = std::make_unique<SpdyStreamIo>(s, SpdyStreamIo::CloseMode::kHalfClose, o, num);
    } else if (type == "stdin") {
      stdin_stream_ = s;
      ctx_.in = std::make_unique<SpdyStreamIo>(s, SpdyStreamIo::CloseMode::kReset);
    } else if (type == "stdout") {
      auto [o, num] = Writer(s);
      ctx_.out = std::make_unique<SpdyWriter>(s, o, num);
    } else if (type == "stderr") {
      auto [o, num] = Writer(s);
      ctx_.err = std::make_unique<SpdyWriter>(s, o, num);
    } else if (type == "resize" && resizing_) {
      ctx_.resize = std::make_unique<SpdyStreamIo>(s, SpdyStreamIo::CloseMode::kReset);
    } else {
      HandleError(base::InvalidArgument("Unexpected stream type: " + base::strings::Quote(type)));
      return false;
    }
    return true;
  }

  // Once no more streams are taken: the context when every one came and its
  // acceptance went out by `deadline`; else the connection is closed.
  std::optional<Context> Accepted(std::unique_ptr<httpstream::Connection> conn,
                                  std::chrono::steady_clock::time_point deadline) {
    Context ctx;
    std::shared_ptr<httpstream::Stream> error_stream, stdin_stream;
    std::vector<base::Notification*> replies;
    bool all, queueing;
    {
      base::MutexLock l(mu_);
      all = got_ >= expected_;
      ctx = std::move(ctx_);
      error_stream = std::move(error_stream_);
      stdin_stream = std::move(stdin_stream_);
      replies.swap(replies_);
      queueing = queueing_;
    }
    for (base::Notification* reply : replies) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (!all || left <= decltype(left)::zero() || !reply->WaitFor(left)) {
        all = false;
        break;
      }
    }
    if (!all) {
      // Nothing will run: the connection goes now, not at its idle time-out.
      HandleError(base::DeadlineExceeded("timed out waiting for client to create streams"));
      (void)conn->Close();
      return std::nullopt;
    }
    if (version_ == 1) {
      if (error_stream) (void)error_stream->Reset();
      ctx.error.reset();
      if (stdin_stream) (void)stdin_stream->Close();
    }
    ctx.json_status = version_ == 4;
    if (queueing) ctx.spdy_out = output_;
    // The upgrader makes SPDY connections only.
    static_cast<spdy::SpdyConnection&>(*conn).session().OnClosed([gone = ctx.gone]() mutable { gone.request_stop(); });
    ctx.spdy = std::move(conn);
    ctx.TellClientGone();
    return ctx;
  }

  // On a StartPool thread: every stream came.
  void Complete() {
    std::unique_ptr<httpstream::Connection> conn;
    std::unique_ptr<base::clock::Timer> timer;
    Then then;
    std::chrono::steady_clock::time_point deadline;
    {
      base::MutexLock l(mu_);
      conn = std::move(conn_);
      timer = std::move(timer_);
      then = std::move(then_);
      deadline = deadline_;
    }
    if (timer) timer->Stop();
    if (!conn || !then) return;  // the session ended first: the connection goes here
    if (auto ctx = Accepted(std::move(conn), deadline)) then(std::move(*ctx));
  }

  // On a StartPool thread: the creation deadline passed.
  void Expire() {
    std::unique_ptr<httpstream::Connection> conn;
    {
      base::MutexLock l(mu_);
      if (done_) return;
      done_ = true;
      conn = std::move(conn_);
    }
    if (!conn) return;
    HandleError(base::DeadlineExceeded("timed out waiting for client to create streams"));
    (void)conn->Close();
  }

  // The session ended, or cannot start: nothing more is taken, nothing runs.
  // The connection and the streams go with the last reference.
  void Abandon() {
    std::unique_ptr<base::clock::Timer> timer;
    {
      base::MutexLock l(mu_);
      done_ = true;
      timer = std::move(timer_);
      then_ = nullptr;
    }
    if (timer) timer->Stop();
  }

  // Abandon, and the session closes from its loop without a wait.
  void CloseSoon() {
    Abandon();
    spdy::Session* session = nullptr;
    {
      base::MutexLock l(mu_);
      if (conn_) session = &static_cast<spdy::SpdyConnection&>(*conn_).session();
    }
    // The connection stays here until the session ended (its OnClosed).
    if (session) session->CloseAfter(std::chrono::milliseconds(0));
  }

  const int version_;
  const bool resizing_;
  const int expected_;
  base::Mutex mu_;
  base::CondVar cv_;
  int got_ GUARDED_BY(mu_) = 0;
  int seen_ GUARDED_BY(mu_) = 0;  // the unexpected ones too
  bool done_ GUARDED_BY(mu_) = false;  // no more streams are taken
  bool later_ GUARDED_BY(mu_) = false;
  Context ctx_ GUARDED_BY(mu_);
  std::shared_ptr<httpstream::Stream> error_stream_ GUARDED_BY(mu_), stdin_stream_ GUARDED_BY(mu_);
  std::vector<base::Notification*> replies_ GUARDED_BY(mu_);
  const std::shared_ptr<SpdyOutput> output_ = std::make_shared<SpdyOutput>();
  bool queueing_ GUARDED_BY(mu_) = true;
  std::unique_ptr<httpstream::Connection> conn_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point deadline_ GUARDED_BY(mu_);
  Then then_ GUARDED_BY(mu_);
  std::unique_ptr<base::clock::Timer> timer_ GUARDED_BY(mu_);
};

// Upgrades to SPDY and takes the client's streams. With `later` and a
// session its connection's loop drives, returns false at once and `later`
// gets the context when the streams came (SpdyArrivals::Later); else waits
// for them here: true, with the context in `out` unless they did not come.
bool SpdyStreams(base::http::ResponseWriter& w, base::http::ServerRequest& r, const Options& opts,
                 const ServeOptions& serve, SpdyArrivals::Then later, std::optional<Context>& out) {
  bh::fields answer;
  // A refusal's body carries the negotiation's text and then the error's.
  auto protocol = httpstream::Handshake(r.msg, w, answer, serve.protocols, /*body_with_error=*/true);
  if (!protocol.ok()) return true;  // answered 403 with the accepted versions
  if (protocol->empty()) {
    UNICORV_V(4)("Client did not request protocol negotiaion. Falling back to {}",
                 base::strings::Quote(httpstream::kStreamProtocolV1Name));
  }
  int version = VersionOf(*protocol);
  int expected = 1 + opts.Stdin + opts.Stdout + opts.Stderr + (opts.TTY && version >= 3);
  auto arrivals = std::make_shared<SpdyArrivals>(version, expected);
  spdy::SpdyResponseUpgrader up(spdy::Limits{.receive_window = kReceiveWindow});
  // The connection holds the session, which holds this: only a weak
  // reference back.
  auto conn = up.UpgradeResponse(w, r, answer, [weak = std::weak_ptr<SpdyArrivals>(arrivals)](
                                                   std::shared_ptr<httpstream::Stream> s, base::Notification& n) {
    auto a = weak.lock();
    if (!a) return base::FailedPrecondition("no more streams are taken for this request");
    return a->Add(std::move(s), n);
  });
  if (!conn) return true;
  conn->SetIdleTimeout(serve.idle_timeout);
  auto deadline = std::chrono::steady_clock::now() + serve.creation_timeout;
  if (later && static_cast<spdy::SpdyConnection&>(*conn).session().Polled()) {
    arrivals->Later(std::move(conn), deadline, serve.creation_timeout, std::move(later));
    return false;
  }
  out = arrivals->Wait(std::move(conn), deadline);
  return true;
}

std::optional<Context> WebSocketStreams(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                                        const Options& opts, const ServeOptions& serve) {
  using wsstream::ChannelType;
  std::vector<ChannelType> channels = {
      opts.Stdin ? ChannelType::kRead : ChannelType::kIgnore, opts.Stdout ? ChannelType::kWrite : ChannelType::kIgnore,
      opts.Stderr ? ChannelType::kWrite : ChannelType::kIgnore, ChannelType::kWrite, ChannelType::kRead};
  std::map<std::string, wsstream::ChannelProtocolConfig> protocols = {
      {"", {true, channels}},
      {std::string(wsstream::kChannelWebSocketProtocol), {true, channels}},
      {std::string(wsstream::kBase64ChannelWebSocketProtocol), {false, channels}},
      {kV4BinaryWebsocketProtocol, {true, channels}},
      {kV4Base64WebsocketProtocol, {false, channels}},
  };
  // Clients of this route are programs, authenticated before they got here;
  // they send no Origin. A browser's cross-site Origin is still refused.
  auto conn = std::make_unique<wsstream::Conn>(protocols, wsstream::OriginPolicy{.allow_missing_origin = true});
  conn->SetIdleTimeout(serve.idle_timeout);
  Context ctx;
  auto upgraded = conn->Upgrade(w, r);
  if (!upgraded.ok()) {
    HandleError(base::Unavailable("Unable to upgrade websocket connection: " + upgraded.status().message()));
    return std::nullopt;
  }
  std::unique_ptr<base::http::WebSocketConn> ws = std::move(upgraded).value();
  const std::string protocol = ws->protocol();
  ctx.json_status = protocol == kV4BinaryWebsocketProtocol || protocol == kV4Base64WebsocketProtocol;
  // The client learns the connection is ready from one empty message.
  const uint8_t ready = opts.Stdout ? 1 : opts.Stderr ? 2 : 3;
  if (base::http::AsReady(ws->conn()) != nullptr) {
    // Read on the connection's loop, sizes decoded as they come: only the
    // runtime's call holds a thread.
    auto loop = std::make_shared<LoopChannels>(channels, !protocols.at(protocol).binary);
    if (opts.TTY) {
      ctx.sizes = std::make_shared<SizeQueue>();
      auto d = std::make_shared<ResizeDecoder>(*ctx.sizes, /*wait=*/false);
      loop->Route(4, [d, sizes = ctx.sizes](std::string_view data, bool end) {
        if (end) {
          d->End();
        } else {
          (void)d->Feed(data);
        }
      });
    } else {
      // Nobody takes sizes without a terminal: they must not hold the input up.
      loop->Route(4, [](std::string_view, bool) {});
    }
    if (loop->Start(ws, serve.idle_timeout, [gone = ctx.gone]() mutable { gone.request_stop(); })) {
      (void)loop->Send(ready, "");
      ctx.in = std::make_unique<LoopChannelIo>(loop, 0);
      ctx.out = std::make_unique<LoopChannelWriter>(loop, 1);
      ctx.err = std::make_unique<LoopChannelWriter>(loop, 2);
      ctx.error = std::make_unique<LoopChannelIo>(loop, 3);
      ctx.resize = std::make_unique<LoopChannelIo>(loop, 4);
      ctx.loop = std::move(loop);
      ctx.TellClientGone();
      return ctx;
    }
    ctx.sizes.reset();
  }
  conn->OnClosed([gone = ctx.gone]() mutable { gone.request_stop(); });
  auto opened = conn->Adopt(std::move(ws));
  if (!opened.ok()) {
    HandleError(base::Unavailable("Unable to upgrade websocket connection: " + opened.status().message()));
    return std::nullopt;
  }
  auto& ch = opened->second;
  (void)ch[ready]->Write("");
  ctx.in = std::make_unique<ChannelIo>(ch[0]);
  ctx.out = std::make_unique<ChannelWriter>(ch[1]);
  ctx.err = std::make_unique<ChannelWriter>(ch[2]);
  ctx.error = std::make_unique<ChannelIo>(ch[3]);
  ctx.resize = std::make_unique<ChannelIo>(ch[4]);
  ctx.ws = std::move(conn);
  ctx.TellClientGone();
  return ctx;
}

// A session on its connection's loop whose runtime copies the output
// without a thread: `start` starts it and the handler returns. The status,
// the close and then the session's streams and hold go once the runtime's
// copy ended. False (and `ctx` left): the runtime cannot.
template <class Start>
bool RunOnLoop(Context& ctx, const Options& opts, const ServeOptions& serve, Start start) {
  struct Session {
    Context ctx;
    std::shared_ptr<void> hold;
  };
  auto s = std::make_shared<Session>();
  s->ctx = std::move(ctx);
  s->hold = serve.hold;
  Context& c = s->ctx;
  SizeQueue* sizes = c.sizes.get();
  framer::ReadCloser* in = opts.Stdin ? c.in.get() : nullptr;
  WriteCloser* out = opts.Stdout ? c.out.get() : nullptr;
  WriteCloser* err = opts.Stderr ? c.err.get() : nullptr;
  // Called once, on a thread that must not wait: nothing here does.
  auto finish = [s](const metav1::Status& status) {
    Context& c = s->ctx;
    std::string b = StatusBytes(status, c.json_status);
    if (!b.empty()) {
      if (c.loop) {
        (void)c.loop->Queue(3, b);
      } else if (auto* e = dynamic_cast<SessionStream*>(c.error.get())) {
        (void)e->Queue(b);
      }
    }
    if (c.sizes) {
      c.sizes->Close();
      (void)c.resize->Close();
    }
    if (c.loop) {
      // The session lives until its connection ended.
      c.loop->CloseWhenSent(kLingerForClient, [s] {});
      return;
    }
    // Once the output went, its streams are half-closed and the client has
    // the linger to hang up; the session lives until its connection ended.
    c.spdy_out->CloseWhenSent([s] {
      spdy::Session& session = static_cast<spdy::SpdyConnection&>(*s->ctx.spdy).session();
      session.OnClosed([s] {});
      session.CloseAfter(kLingerForClient);
    });
  };
  if (start(in, out, err, sizes, std::move(finish))) return true;
  ctx = std::move(s->ctx);
  return false;
}

// Runs `body` with the request's streams and its resize queue, then writes
// the status it gives and ends the connection; on the connection's loop,
// `start` in its place when the runtime can.
// `leave` runs before the session is served on this thread.
template <class F, class Start>
void Serve(Context ctx, const Options& opts, const ServeOptions& serve, F& body, Start& start,
           const std::function<void()>& leave = {}) {
  ctx.tty = opts.TTY;
  if (ctx.resize && opts.TTY && !ctx.sizes) {
    auto* io = dynamic_cast<SpdyStreamIo*>(ctx.resize.get());
    if (auto* st = io ? dynamic_cast<spdy::SpdyStream*>(&io->stream()) : nullptr) {
      // Decoded as the session reads them: no thread of its own waits.
      auto sizes = std::make_shared<SizeQueue>();
      auto d = std::make_shared<ResizeDecoder>(*sizes, /*wait=*/false);
      st->OnData([d, sizes](std::string_view data, bool end) {
        if (end) {
          d->End();
        } else {
          (void)d->Feed(data);
        }
      });
      ctx.sizes = std::move(sizes);
    }
  }
  if ((ctx.loop || ctx.spdy_out) && RunOnLoop(ctx, opts, serve, start)) return;
  if (leave) leave();
  // This thread serves the session from here: out of its pool's count.
  base::WorkerPool::Session serving;
  std::shared_ptr<SizeQueue> sizes = ctx.sizes;
  std::thread decoder;
  if (ctx.resize && opts.TTY && !sizes) {
    sizes = std::make_shared<SizeQueue>();
    decoder = std::thread([&] { machinery::util::runtime::HandleCrash([&] { DecodeResizeEvents(*ctx.resize, *sizes); }); });
  }
  // Stdin and the other streams are handed over only when asked for.
  framer::ReadCloser* in = opts.Stdin ? ctx.in.get() : nullptr;
  WriteCloser* out = opts.Stdout ? ctx.out.get() : nullptr;
  WriteCloser* err = opts.Stderr ? ctx.err.get() : nullptr;
  metav1::Status status = body(in, out, err, sizes.get());
  ctx.WriteStatus(status);
  if (sizes) {
    sizes->Close();
    (void)ctx.resize->Close();
  }
  ctx.Finish();
  if (decoder.joinable()) decoder.join();
}

// Serve, once the request's streams are there. A SPDY client's streams are
// waited for on its session's loop where one drives it: the handler returns
// at once, and the rest runs on a StartPool thread (`body` and `start` are
// copied there), so a client that never opens them holds no thread.
//
// Starting asks the engine, which may keep it waiting: a start runs on
// StartPool in a turn of whom the session is for (StartTurn), inside the
// pool's count, so starts whose engine calls wait queue past its threads and
// hold back only their own user's. A session whose output the runtime
// cannot copy on a loop gives its turn back and keeps that thread, out of
// the pool's count, so other starts never queue behind it. A WebSocket
// session goes there too once upgraded when it keeps its place on its own
// (`serve.hold`); else its handler, whose stack holds that place, starts it.
template <class F, class Start>
void Run(base::http::ResponseWriter& w, base::http::ServerRequest& r, const Options& opts, const ServeOptions& serve,
         F body, Start start) {
  const base::ShareOwner owner = base::http::RequestOwner(r);
  // Gives `c` a turn; when the pool can take no task, the session ends.
  auto in_turn = [opts, serve, body, start, owner](Context c) mutable {
    auto held = std::make_shared<Context>(std::move(c));
    auto run = [held, opts, serve, body, start](const std::function<void()>& leave) mutable {
      // A client that left while the start waited for its turn costs the
      // engine nothing.
      if (held->gone.stop_requested()) return held->Finish();
      Serve(std::move(*held), opts, serve, body, start, leave);
    };
    // A start that waited for its turn as long as the client may take to
    // open its streams ends as one whose streams did not come.
    TurnDeadline deadline{.after = serve.creation_timeout, .expired = [held] {
                            HandleError(base::DeadlineExceeded("timed out waiting for client to create streams"));
                            if (held->spdy) {
                              (void)held->spdy->Close();
                            } else {
                              held->Finish();
                            }
                          }};
    if (std::make_shared<StartTurn>(owner, std::move(run), std::move(deadline))->Go()) return;
    HandleError(base::ResourceExhausted("too many sessions starting: closing one"));
    held->Finish();
  };
  std::optional<Context> ctx;
  if (base::http::IsWebSocketRequest(r)) {
    ctx = WebSocketStreams(w, r, opts, serve);
    if (ctx && ctx->loop && serve.hold) return in_turn(std::move(*ctx));
  } else {
    if (!SpdyStreams(w, r, opts, serve, in_turn, ctx)) return;
  }
  if (ctx) Serve(std::move(*ctx), opts, serve, body, start);
}

}  // namespace

bool RunInLookupTurn(const base::ShareOwner& owner, std::function<void()> run, TurnDeadline deadline) {
  return std::make_shared<StartTurn>(
             owner, [run = std::move(run)](const std::function<void()>&) { run(); }, std::move(deadline),
             LookupPool(), LookupShares())
      ->Go();
}

bool RunInCommandTurn(const base::ShareOwner& owner, std::function<void()> run, TurnDeadline deadline) {
  return std::make_shared<StartTurn>(
             owner, [run = std::move(run)](const std::function<void()>&) { run(); }, std::move(deadline),
             CommandPool(), CommandShares())
      ->Go();
}

void ServeExec(base::http::ResponseWriter& w, base::http::ServerRequest& r, std::shared_ptr<Executor> executor,
               const std::string& pod, const std::string& uid, const std::string& container,
               const std::vector<std::string>& cmd, const Options& opts, const ServeOptions& serve) {
  Run(w, r, opts, serve, [executor, pod, uid, container, cmd, tty = opts.TTY](
                             framer::ReadCloser* in, WriteCloser* out, WriteCloser* err, SizeQueue* sizes) {
    std::optional<ExitCode> exit;
    base::Status st = executor->ExecInContainer(pod, uid, container, cmd, in, out, err, tty, sizes,
                                                std::chrono::milliseconds(0), &exit);
    return ExecStatus(st, exit);
  }, [executor, container, cmd, tty = opts.TTY](framer::ReadCloser* in, WriteCloser* out, WriteCloser* err,
                                                SizeQueue* sizes, auto finish) {
    return executor->StartExecInContainer(container, cmd, in, out, err, tty, sizes,
                                          [finish](base::Status st, std::optional<ExitCode> exit) {
                                            finish(ExecStatus(st, exit));
                                          });
  });
}

void ServeAttach(base::http::ResponseWriter& w, base::http::ServerRequest& r, std::shared_ptr<Attacher> attacher,
                 const std::string& pod, const std::string& uid, const std::string& container, const Options& opts,
                 const ServeOptions& serve) {
  Run(w, r, opts, serve, [attacher, pod, uid, container, tty = opts.TTY](
                             framer::ReadCloser* in, WriteCloser* out, WriteCloser* err, SizeQueue* sizes) {
    return AttachStatus(attacher->AttachContainer(pod, uid, container, in, out, err, tty, sizes));
  }, [attacher, container, tty = opts.TTY](framer::ReadCloser* in, WriteCloser* out, WriteCloser* err,
                                           SizeQueue* sizes, auto finish) {
    return attacher->StartAttachContainer(container, in, out, err, tty, sizes,
                                          [finish](base::Status st) { finish(AttachStatus(st)); });
  });
}

}  // namespace unicorv::pkg::corvlet::server::remotecommand
