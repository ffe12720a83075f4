// One exec or attach request from the upgrade to the status written.
#include <deque>
#include <thread>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/util/httpstream/spdy/session.h"
#include "machinery/util/httpstream/spdy/upgrade.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/corvlet/server/remotecommand/adapters.h"
#include "pkg/corvlet/server/remotecommand/loop_channels.h"
#include "pkg/corvlet/server/remotecommand/remotecommand.h"

namespace unicorv::pkg::corvlet::server::remotecommand {
namespace {

// What a client may send ahead: a 64 KiB window holds a forwarded stream
// to a small part of what loopback carries.
constexpr uint32_t kReceiveWindow = 1 << 20;

namespace spdy = ::unicorv::machinery::util::httpstream::spdy;
namespace bh = ::unicorv::base::http::bh;
using machinery::util::runtime::HandleError;

// How long a finished request waits for the client to hang up before it
// closes the connection itself: closing first could drop what the client
// has not read yet.
constexpr auto kLingerForClient = std::chrono::seconds(2);
// Streams a client may open before the wait takes them.
constexpr size_t kMaxPendingStreams = 16;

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

// Streams the client opened, for the wait to take. Once the wait is over,
// further streams are refused at once, so the SPDY layer's thread never
// blocks on them.
class StreamQueue {
 public:
  struct Item {
    std::shared_ptr<httpstream::Stream> stream;
    base::Notification* reply_sent;
  };
  base::Status Add(std::shared_ptr<httpstream::Stream> s, base::Notification& reply) {
    base::MutexLock l(mu_);
    if (done_) return base::FailedPrecondition("no more streams are taken for this request");
    if (q_.size() >= kMaxPendingStreams) return base::ResourceExhausted("too many streams");
    q_.push_back({std::move(s), &reply});
    cv_.NotifyAll();
    return base::OkStatus();
  }
  // The next stream, or none when the deadline passed or the connection
  // closed.
  std::optional<Item> Next(std::chrono::steady_clock::time_point deadline, const base::Notification& closed) {
    base::MutexLock l(mu_);
    while (q_.empty()) {
      if (closed.HasBeenNotified()) return std::nullopt;
      // Short slices so a closed connection is seen without its own wakeup.
      auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      cv_.WaitUntil(l, until, [&]() REQUIRES(mu_) { return !q_.empty(); });
      if (q_.empty() && std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
    Item i = std::move(q_.front());
    q_.pop_front();
    return i;
  }
  void Done() {
    base::MutexLock l(mu_);
    done_ = true;
    q_.clear();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Item> q_ GUARDED_BY(mu_);
  bool done_ GUARDED_BY(mu_) = false;
};

int VersionOf(const std::string& protocol) {
  if (protocol == httpstream::kStreamProtocolV4Name) return 4;
  if (protocol == httpstream::kStreamProtocolV3Name) return 3;
  if (protocol == httpstream::kStreamProtocolV2Name) return 2;
  return 1;
}

std::optional<Context> SpdyStreams(base::http::ResponseWriter& w, base::http::ServerRequest& r, const Options& opts,
                                   const ServeOptions& serve) {
  bh::fields answer;
  auto protocol = httpstream::Handshake(r.msg, w, answer, serve.protocols);
  if (!protocol.ok()) return std::nullopt;  // answered 403 with the accepted versions
  auto queue = std::make_shared<StreamQueue>();
  spdy::SpdyResponseUpgrader up(spdy::Limits{.receive_window = kReceiveWindow});
  auto conn = up.UpgradeResponse(w, r, answer, [queue](std::shared_ptr<httpstream::Stream> s, base::Notification& n) {
    return queue->Add(std::move(s), n);
  });
  if (!conn) {
    queue->Done();
    return std::nullopt;
  }
  conn->SetIdleTimeout(serve.idle_timeout);
  if (protocol->empty()) {
    UNICORV_V(4)("Client did not request protocol negotiaion. Falling back to \"{}\"",
                 httpstream::kStreamProtocolV1Name);
  }
  int version = VersionOf(*protocol);
  bool resizing = version >= 3;
  int expected = 1 + opts.Stdin + opts.Stdout + opts.Stderr + (opts.TTY && resizing);

  Context ctx;
  std::shared_ptr<httpstream::Stream> error_stream, stdin_stream;
  // Output streams on a loop queue there too, so a runtime that copies on
  // a loop never waits on the client.
  auto output = std::make_shared<SpdyOutput>();
  bool queueing = true;
  auto writer = [&](const std::shared_ptr<httpstream::Stream>& s) -> std::pair<std::shared_ptr<SpdyOutput>, size_t> {
    auto st = std::dynamic_pointer_cast<spdy::SpdyStream>(s);
    if (!st || !st->Pollable()) {
      queueing = false;
      return {nullptr, 0};
    }
    return {output, output->Add(std::move(st))};
  };
  auto deadline = std::chrono::steady_clock::now() + serve.creation_timeout;
  int got = 0;
  while (got < expected) {
    auto item = queue->Next(deadline, conn->CloseChan());
    if (!item) break;
    std::string type = item->stream->Headers().Get("streamType");
    if (type == "error") {
      error_stream = item->stream;
      auto [o, num] = writer(item->stream);
      ctx.error = std::make_unique<SpdyStreamIo>(item->stream, SpdyStreamIo::CloseMode::kHalfClose, o, num);
    } else if (type == "stdin") {
      stdin_stream = item->stream;
      ctx.in = std::make_unique<SpdyStreamIo>(item->stream, SpdyStreamIo::CloseMode::kReset);
    } else if (type == "stdout") {
      auto [o, num] = writer(item->stream);
      ctx.out = std::make_unique<SpdyWriter>(item->stream, o, num);
    } else if (type == "stderr") {
      auto [o, num] = writer(item->stream);
      ctx.err = std::make_unique<SpdyWriter>(item->stream, o, num);
    } else if (type == "resize" && resizing) {
      ctx.resize = std::make_unique<SpdyStreamIo>(item->stream, SpdyStreamIo::CloseMode::kReset);
    } else {
      HandleError(base::InvalidArgument("Unexpected stream type: " + base::strings::Quote(type)));
      continue;
    }
    // Counted once our acceptance went out.
    auto left = deadline - std::chrono::steady_clock::now();
    if (left > decltype(left)::zero() && item->reply_sent->WaitFor(left)) ++got;
  }
  queue->Done();
  if (got < expected) {
    // Nothing will run: the connection goes now, not at its idle time-out.
    HandleError(base::DeadlineExceeded("timed out waiting for client to create streams"));
    (void)conn->Close();
    return std::nullopt;
  }
  if (version == 1) {
    if (error_stream) (void)error_stream->Reset();
    ctx.error.reset();
    if (stdin_stream) (void)stdin_stream->Close();
  }
  ctx.json_status = version == 4;
  if (queueing) ctx.spdy_out = std::move(output);
  // The upgrader makes SPDY connections only.
  static_cast<spdy::SpdyConnection&>(*conn).session().OnClosed([gone = ctx.gone]() mutable { gone.request_stop(); });
  ctx.spdy = std::move(conn);
  ctx.TellClientGone();
  return ctx;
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

std::optional<Context> CreateStreams(base::http::ResponseWriter& w, base::http::ServerRequest& r, const Options& opts,
                                     const ServeOptions& serve) {
  if (base::http::IsWebSocketRequest(r)) return WebSocketStreams(w, r, opts, serve);
  return SpdyStreams(w, r, opts, serve);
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
template <class F, class Start>
void Run(base::http::ResponseWriter& w, base::http::ServerRequest& r, const Options& opts, const ServeOptions& serve,
         F body, Start start) {
  auto ctx = CreateStreams(w, r, opts, serve);
  if (!ctx) return;
  ctx->tty = opts.TTY;
  if (ctx->resize && opts.TTY && !ctx->sizes) {
    auto* io = dynamic_cast<SpdyStreamIo*>(ctx->resize.get());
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
      ctx->sizes = std::move(sizes);
    }
  }
  if ((ctx->loop || ctx->spdy_out) && RunOnLoop(*ctx, opts, serve, start)) return;
  std::shared_ptr<SizeQueue> sizes = ctx->sizes;
  std::thread decoder;
  if (ctx->resize && opts.TTY && !sizes) {
    sizes = std::make_shared<SizeQueue>();
    decoder = std::thread([&] { machinery::util::runtime::HandleCrash([&] { DecodeResizeEvents(*ctx->resize, *sizes); }); });
  }
  // Stdin and the other streams are handed over only when asked for.
  framer::ReadCloser* in = opts.Stdin ? ctx->in.get() : nullptr;
  WriteCloser* out = opts.Stdout ? ctx->out.get() : nullptr;
  WriteCloser* err = opts.Stderr ? ctx->err.get() : nullptr;
  metav1::Status status = body(in, out, err, sizes.get());
  ctx->WriteStatus(status);
  if (sizes) {
    sizes->Close();
    (void)ctx->resize->Close();
  }
  ctx->Finish();
  if (decoder.joinable()) decoder.join();
}

}  // namespace

void ServeExec(base::http::ResponseWriter& w, base::http::ServerRequest& r, Executor& executor, const std::string& pod,
               const std::string& uid, const std::string& container, const std::vector<std::string>& cmd,
               const Options& opts, const ServeOptions& serve) {
  Run(w, r, opts, serve, [&](framer::ReadCloser* in, WriteCloser* out, WriteCloser* err, SizeQueue* sizes) {
    std::optional<ExitCode> exit;
    base::Status st = executor.ExecInContainer(pod, uid, container, cmd, in, out, err, opts.TTY, sizes,
                                               std::chrono::milliseconds(0), &exit);
    return ExecStatus(st, exit);
  }, [&](framer::ReadCloser* in, WriteCloser* out, WriteCloser* err, SizeQueue* sizes, auto finish) {
    return executor.StartExecInContainer(container, cmd, in, out, err, opts.TTY, sizes,
                                         [finish](base::Status st, std::optional<ExitCode> exit) {
                                           finish(ExecStatus(st, exit));
                                         });
  });
}

void ServeAttach(base::http::ResponseWriter& w, base::http::ServerRequest& r, Attacher& attacher,
                 const std::string& pod, const std::string& uid, const std::string& container, const Options& opts,
                 const ServeOptions& serve) {
  Run(w, r, opts, serve, [&](framer::ReadCloser* in, WriteCloser* out, WriteCloser* err, SizeQueue* sizes) {
    return AttachStatus(attacher.AttachContainer(pod, uid, container, in, out, err, opts.TTY, sizes));
  }, [&](framer::ReadCloser* in, WriteCloser* out, WriteCloser* err, SizeQueue* sizes, auto finish) {
    return attacher.StartAttachContainer(container, in, out, err, opts.TTY, sizes,
                                         [finish](base::Status st) { finish(AttachStatus(st)); });
  });
}

}  // namespace unicorv::pkg::corvlet::server::remotecommand
