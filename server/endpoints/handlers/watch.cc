#include "server/endpoints/handlers/watch.h"

#include <fmt/format.h>

#include <optional>
#include <stop_token>

#include "base/strings/quote.h"
#include "base/worker_pool.h"
#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/register.h"
#include "machinery/runtime/serializer/streaming/streaming.h"
#include "machinery/util/runtime/runtime.h"
#include "base/http/local_body.h"
#include "base/http/websocket.h"
#include "server/endpoints/handlers/negotiation/negotiate.h"
#include "server/endpoints/handlers/watch_sink.h"
#include "server/util/wsstream/conn.h"

namespace unicorv::server::endpoints::handlers {

namespace apierrors = machinery::api::errors;
namespace bh = base::http::bh;
namespace framer = machinery::util::framer;
namespace watch = machinery::watch;

namespace {

// Stops the watch once, from whichever way out comes first.
struct Stopper {
  std::shared_ptr<watch::Interface> w;
  ~Stopper() {
    if (w) w->Stop();
  }
};

bool EncodeEvent(const watch::Event& ev, const request::RequestInfo& info, const RequestScope& scope,
                 const runtime::Encoder& embedded, const runtime::Encoder& encoder, std::string* object_buf,
                 std::string* envelope) {
  return internal::EncodeEvent(ev, info, *scope.Namer, embedded, encoder, object_buf, envelope);
}

// One message per event, text for JSON and binary for protobuf, until the
// client closes its side or the watch ends, on this thread and one more: for
// a watch that cannot tell when it has events, or a connection no loop
// drives. No time-out applies here.
void ServeWebSocket(const std::shared_ptr<watch::Interface>& watching, const RequestScope& scope,
                    base::http::WebSocketConn& conn, const request::RequestInfo& info,
                    const runtime::Encoder& embedded, const runtime::Encoder& encoder, bool text) {
  // What the client sends is read and dropped; its leaving ends the watch.
  std::jthread receiver([&conn, watching] {
    util::wsstream::IgnoreReceives(conn, std::chrono::milliseconds(0));
    watching->Stop();
  });
  struct CloseOnExit {
    base::http::WebSocketConn& c;
    ~CloseOnExit() {
      (void)c.Close(base::http::kCloseNormal);
      c.Abort();
    }
  } close_on_exit{conn};
  std::string object_buf, envelope;
  auto& queue = watching->ResultChan();
  while (auto ev = queue.Take()) {
    if (!EncodeEvent(*ev, info, scope, embedded, encoder, &object_buf, &envelope)) return;
    base::Status st = text ? conn.WriteText(envelope) : conn.WriteBinary(envelope);
    if (!st.ok()) return;
  }
}

}  // namespace

void ServeWatch(std::shared_ptr<watch::Interface> watching, const RequestScope& scope,
                base::http::ServerRequest& req, base::http::ResponseWriter& w, base::clock::Duration timeout) {
  Stopper stopper{watching};
  negotiation::Negotiated n = negotiation::NegotiateOutputStreamSerializer(req, *scope.Serializer);
  if (n.err) return scope.Err(n.err, w, req);
  const auto& stream = n.info.StreamSerializer;
  if (!stream->Framer) {
    return scope.Err(Error(base::Internal(fmt::format("no framer defined for {} available for embedded encoding",
                                                      base::strings::Quote(n.info.MediaType)))),
                     w, req);
  }
  auto gv = std::make_shared<runtime::GroupVersion>(scope.KindGroupVersion());
  auto encoder = scope.Serializer->EncoderForVersion(stream->Serializer, gv);
  auto embedded = scope.Serializer->EncoderForVersion(n.info.Serializer, gv);
  std::string media_type = n.info.MediaType;
  if (media_type != "application/json") media_type += ";stream=watch";
  request::Context ctx = scope.GetContext(req);
  auto info = ctx.Info();
  if (!info) return scope.Err(ErrMissingRequestInfo(), w, req);

  auto* notifier = dynamic_cast<watch::Notifier*>(watching.get());
  auto sink_encoding = [&] {
    return internal::SinkEncoding{fmt::format("{}\x1f{}\x1f{}", static_cast<const void*>(scope.Serializer.get()),
                                              n.info.MediaType, gv->String()),
                                  *info, scope.Namer, embedded, encoder, stream->Framer};
  };

  // A watch served on this thread holds it for its life, out of the
  // handlers' count; a detached one, or one over a WebSocket its
  // connection's loop drives, returns it at once.
  std::optional<base::WorkerPool::Session> held;
  if (base::http::IsWebSocketRequest(req)) {
    base::http::WebSocketOptions o;
    o.allowed_origins = scope.AllowedWebSocketOrigins;
    // What the client sends is dropped: a frame the connection would have to
    // hold whole before dropping it is kept small.
    o.max_frame_bytes = o.max_message_bytes = kWatchClientMessageBytes;
    auto ws = base::http::UpgradeWebSocket(req, w, o);
    if (!ws.ok()) return;  // answered by the upgrade (403 for a missing or cross-site Origin)
    if (notifier && internal::StartWebSocketWatchSink(watching, *notifier, *ws, n.info.EncodesAsText,
                                                      sink_encoding(), req.gone, base::http::ChargeFor(req))) {
      stopper.w = nullptr;  // the sink stops it
      return;
    }
    held.emplace();
    return ServeWebSocket(watching, scope, **ws, *info, *embedded, *encoder, n.info.EncodesAsText);
  }

  internal::BufferWriter out;
  std::unique_ptr<framer::Writer> frames = stream->Framer->NewFrameWriter(&out);
  if (!frames) {
    std::string msg = fmt::format("no stream framing support is available for media type {}",
                                  base::strings::Quote(media_type));
    machinery::util::runtime::HandleError(base::Internal(msg));
    return scope.Err(BadRequest(msg), w, req);
  }

  bh::fields headers;
  headers.set(bh::field::content_type, media_type);
  // A watch that tells when it has events is served without a thread of
  // its own once the answer is detached.
  if (notifier) {
    // A client of this process may have its events handed over in memory;
    // the answer's head and end still go over its connection.
    std::shared_ptr<base::http::LocalBody> local;
    const std::string name(base::http::kLocalBodyHeader);
    if (auto token = req.msg[name]; !token.empty()) {
      std::string reply;
      auto target = req.msg.target();
      local = base::http::LocalBodies::Claim(std::string_view(token.data(), token.size()),
                                             std::string_view(target.data(), target.size()), req.conn.remote_addr,
                                             &reply);
      if (local) headers.set(name, reply);
    }
    if (!w.StartStream(200, std::move(headers)).ok()) return;
    if (auto out = base::http::DetachStream(w)) {
      stopper.w = nullptr;  // the sink stops it
      if (local) out = base::http::AsDetached(std::move(local), std::move(out));
      internal::StartWatchSink(std::move(watching), *notifier, std::move(out), sink_encoding(), req.gone, ctx.Done(),
                               scope.clock(), timeout);
      return;
    }
    // Served on this thread: the bytes go over the connection after all.
    if (local) local->Fail(base::Status(base::http::kErrNotLocal));
  }

  held.emplace();
  // The client leaving and the time-out end the watch, which closes its
  // queue and so ends the loop below.
  std::stop_callback on_gone(req.gone, [watching] { watching->Stop(); });
  std::stop_callback on_done(ctx.Done(), [watching] { watching->Stop(); });
  std::unique_ptr<base::clock::Timer> timer;
  if (timeout > base::clock::Duration::zero()) {
    timer = scope.clock().AfterFunc(timeout, [watching] { watching->Stop(); });
  }
  struct TimerStop {
    std::unique_ptr<base::clock::Timer>* t;
    ~TimerStop() {
      if (*t) (*t)->Stop();
    }
  } timer_stop{&timer};

  if (!w.Started() && !w.StartStream(200, std::move(headers)).ok()) return;

  std::string object_buf, envelope;
  auto encode = [&](const watch::Event& ev) -> bool {
    if (!EncodeEvent(ev, *info, scope, *embedded, *encoder, &object_buf, &envelope)) return false;
    return frames->Write(envelope).status.ok();
  };

  auto& queue = watching->ResultChan();
  while (auto ev = queue.Take()) {
    out.buf.clear();
    if (!encode(*ev)) return;
    // A burst of queued events goes out in one write.
    while (auto more = queue.TryTake()) {
      if (!encode(*more)) {
        (void)w.WriteChunk(out.buf);
        return;
      }
    }
    if (!w.WriteChunk(out.buf).ok()) return;
  }
}

}  // namespace unicorv::server::endpoints::handlers
