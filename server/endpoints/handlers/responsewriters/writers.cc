#include "server/endpoints/handlers/responsewriters/writers.h"

#include <array>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/http/answer_later.h"
#include "base/http/detach.h"
#include "base/http/ready_body.h"
#include "base/worker_pool.h"
#include "machinery/reflect/json.h"
#include "machinery/util/framer/readiness.h"
#include "machinery/runtime/serializer/json/json.h"
#include "machinery/util/runtime/runtime.h"
#include "server/audit/request.h"
#include "server/util/wsstream/stream.h"
#include "server/endpoints/handlers/negotiation/negotiate.h"

namespace unicorv::server::endpoints::handlers::responsewriters {

namespace bh = base::http::bh;
namespace negotiation = handlers::negotiation;

namespace {

// Headers an answer carries beside its type (Retry-After of an error).
using Extra = std::vector<std::pair<std::string, std::string>>;

void SendBody(base::http::ResponseWriter& w, int code, std::string_view content_type, std::string body,
              const Extra& extra = {}) {
  base::http::Response res{static_cast<bh::status>(SafeCode(code)), 11};
  if (!content_type.empty()) res.set(bh::field::content_type, std::string(content_type));
  for (const auto& [k, v] : extra) res.set(k, v);
  res.body() = std::move(body);
  (void)w.Send(std::move(res));
}

void RawJSON(int code, const Object& obj, base::http::ResponseWriter& w, const Extra& extra) {
  std::string json;
  base::Status st = machinery::reflect::EncodeJson(obj.type(), obj.record(), &json);
  if (!st.ok()) {
    (void)w.Send(base::http::PlainError(500, st.message()));
    return;
  }
  SendBody(w, code, "application/json", machinery::runtime::serializer::json::IndentJSON(json), extra);
}

void Serialize(std::string_view media_type, const machinery::runtime::Encoder& e, base::http::ResponseWriter& w,
               int code, const Object& obj, const Extra& extra) {
  std::string body;
  base::Status st = e.Encode(obj, &body);
  if (st.ok()) {
    SendBody(w, code, media_type, std::move(body), extra);
    return;
  }
  machinery::util::runtime::HandleError(
      base::Internal("apiserver was unable to write a JSON response: " + st.message()));
  metav1::Status status = ErrorToAPIStatus(Error(st));
  std::string out;
  if (e.Encode(Object::From(status), &out).ok()) {
    SendBody(w, status.Code, "application/json", std::move(out), extra);
  } else {
    SendBody(w, status.Code, "", status.Reason + ": " + status.Message, extra);
  }
}

// The audit event records the answer only once it is known to be the one
// sent: an unmet Accept header sends the 406 instead.
void Negotiated(const request::Context* ctx, const NegotiatedSerializer& s, const GroupVersion& gv,
                base::http::ResponseWriter& w, const base::http::ServerRequest& req, int code, const Object& obj,
                const Extra& extra, const negotiation::EndpointRestrictions* restrictions = nullptr) {
  negotiation::Negotiated n = negotiation::NegotiateOutputMediaType(
      req, s, restrictions ? *restrictions : negotiation::DefaultEndpointRestrictions());
  if (n.err) {
    metav1::Status status = ErrorToAPIStatus(n.err);
    RawJSON(status.Code, Object::From(status), w, extra);
    return;
  }
  if (ctx && ctx->AuditEvent()) audit::LogResponseObject(ctx->AuditEvent().get(), obj, gv, s);
  auto encoder = s.EncoderForVersion(n.info.Serializer, std::make_shared<GroupVersion>(gv));
  Serialize(n.info.MediaType, *encoder, w, code, obj, extra);
}

}  // namespace

void WriteRawJSON(int code, const Object& obj, base::http::ResponseWriter& w) { RawJSON(code, obj, w, {}); }

void WriteEncoded(int code, std::string_view media_type, std::string body, base::http::ResponseWriter& w) {
  SendBody(w, code, media_type, std::move(body));
}

void SerializeObject(std::string_view media_type, const machinery::runtime::Encoder& e,
                     base::http::ResponseWriter& w, const base::http::ServerRequest&, int code,
                     const Object& obj) {
  Serialize(media_type, e, w, code, obj, {});
}

void WriteObjectNegotiated(const request::Context* ctx, const NegotiatedSerializer& s, const GroupVersion& gv,
                           base::http::ResponseWriter& w, const base::http::ServerRequest& req, int code,
                           const Object& obj) {
  Negotiated(ctx, s, gv, w, req, code, obj, {});
}

int ErrorNegotiated(const request::Context* ctx, const Error& err, const NegotiatedSerializer& s,
                    const GroupVersion& gv, base::http::ResponseWriter& w, const base::http::ServerRequest& req,
                    const negotiation::EndpointRestrictions* restrictions) {
  metav1::Status status = ErrorToAPIStatus(err);
  int code = SafeCode(status.Code);
  Extra extra;
  if (status.Details && status.Details->RetryAfterSeconds > 0) {
    extra.emplace_back("Retry-After", std::to_string(status.Details->RetryAfterSeconds));
  }
  if (code == 204) {
    SendBody(w, 204, "", "", extra);
  } else {
    Negotiated(ctx, s, gv, w, req, code, Object::From(status), extra, restrictions);
  }
  return code;
}

namespace {

// What the error's negotiation reads of a request answered later: its head
// and connection (the request itself is gone by then).
std::shared_ptr<base::http::ServerRequest> KeptHead(const base::http::ServerRequest& req) {
  auto asked = std::make_shared<base::http::ServerRequest>();
  asked->msg.base() = req.msg.base();
  asked->conn = req.conn;
  asked->path = req.path;
  asked->raw_query = req.raw_query;
  asked->gone = req.gone;
  return asked;
}

// A source that failed to open is answered on a handler thread: its
// encoding may be large work.
void PostError(const request::Context& ctx, const GroupVersion& gv, std::shared_ptr<const NegotiatedSerializer> s,
               std::shared_ptr<base::http::LaterAnswer> later, std::shared_ptr<base::http::ServerRequest> asked,
               Error err) {
  later->Post([ctx, gv, s = std::move(s), later, asked = std::move(asked), err = std::move(err)] {
    base::http::LaterWriter w(later);
    ErrorNegotiated(&ctx, err, *s, gv, w, *asked);
  });
}

// The stream's source opened on the loops, its answer made later: a
// failure is written on a handler thread (its encoding may be large work),
// the body relayed from the loops.
void StreamLater(const request::Context& ctx, int code, const GroupVersion& gv,
                 std::shared_ptr<const NegotiatedSerializer> s, registry::rest::LoopOpener& opener,
                 std::shared_ptr<base::http::LaterAnswer> later, const base::http::ServerRequest& req) {
  auto asked = KeptHead(req);
  opener.OpenOnLoop(req.gone, [ctx, code, gv, s = std::move(s), later = std::move(later),
                               asked](registry::rest::LoopOpened got) mutable {
    if (got.err) return PostError(ctx, gv, s, later, asked, std::move(got.err));
    if (!got.body) {
      (void)later->Send(base::http::Response{bh::status::no_content, 11});
      return;
    }
    bh::fields headers;
    headers.set(bh::field::content_type, got.content_type.empty() ? "application/octet-stream" : got.content_type);
    auto out = later->StartStream(SafeCode(code), std::move(headers));
    if (!out.ok()) {
      got.body->Close();
      return;
    }
    base::http::RelayBody(std::move(got.body), std::move(*out), asked->gone);
  });
}

// The WebSocket readers' protocols of a stream: raw binary messages, or
// base64 text ones.
std::map<std::string, util::wsstream::ReaderProtocolConfig> StreamProtocols() {
  namespace ws = util::wsstream;
  return {{"", {.binary = true}},
          {std::string(ws::kBinaryWebSocketProtocol), {.binary = true}},
          {std::string(ws::kBase64BinaryWebSocketProtocol), {.binary = false}}};
}

void StreamFailed(const base::Status& st) {
  if (st.ok()) return;
  machinery::util::runtime::HandleError(
      base::Internal("error encountered while streaming results via websocket: " + st.message()));
}

// A reader with nothing to read: the relay's source is its own.
class NoSource final : public machinery::util::framer::Reader {
 public:
  machinery::util::framer::IoResult Read(std::span<char>) override { return {0, machinery::util::framer::Eof()}; }
};

// StreamLater for a WebSocket client: the source opened on the loops as
// over HTTP (a failure answered in HTTP before any upgrade), then the
// upgrade and the relay, with no thread waiting for either.
void StreamLaterWebSocket(const request::Context& ctx, const GroupVersion& gv,
                          std::shared_ptr<const NegotiatedSerializer> s, registry::rest::LoopOpener& opener,
                          std::shared_ptr<base::http::LaterAnswer> later, const base::http::ServerRequest& req,
                          std::vector<std::string> allowed_origins) {
  auto asked = KeptHead(req);
  // Only during the handler call.
  auto charge = std::make_shared<base::http::AnswerBudget::Charge>(base::http::ChargeFor(req));
  opener.OpenOnLoop(req.gone, [ctx, gv, s = std::move(s), later = std::move(later), asked, charge,
                               origins = std::move(allowed_origins)](registry::rest::LoopOpened got) mutable {
    if (got.err) return PostError(ctx, gv, s, later, asked, std::move(got.err));
    if (!got.body) {
      (void)later->Send(base::http::Response{bh::status::no_content, 11});
      return;
    }
    NoSource none;
    util::wsstream::Reader reader(none, true, StreamProtocols(),
                                  util::wsstream::OriginPolicy{.allowed_origins = std::move(origins)});
    reader.RelayLater(std::move(got.body), later, *asked, std::move(*charge), StreamFailed);
  });
}

}  // namespace

void StreamObject(const request::Context& ctx, int code, const GroupVersion& gv, const NegotiatedSerializer& s,
                  registry::rest::ResourceStreamer& streamer, base::http::ResponseWriter& w,
                  base::http::ServerRequest& req, std::shared_ptr<const NegotiatedSerializer> owned,
                  const std::vector<std::string>& allowed_origins) {
  if (owned) {
    auto* opener = dynamic_cast<registry::rest::LoopOpener*>(&streamer);
    if (opener && opener->OpensOnLoop()) {
      if (auto later = base::http::AnswerLater(w)) {
        if (!base::http::IsWebSocketRequest(req)) return StreamLater(ctx, code, gv, std::move(owned), *opener, later, req);
        return StreamLaterWebSocket(ctx, gv, std::move(owned), *opener, later, req, allowed_origins);
      }
    }
  }
  // A stream (a container's log followed) lasts as long as its source: its
  // thread is out of the handlers' count meanwhile, unless it is relayed
  // from the loops.
  base::WorkerPool::Session serving;
  auto accept = req.msg[bh::field::accept];
  registry::rest::StreamResult r = streamer.InputStream(gv.String(), std::string(accept.data(), accept.size()));
  if (r.err) {
    ErrorNegotiated(&ctx, r.err, s, gv, w, req);
    return;
  }
  if (!r.stream) {
    SendBody(w, 204, "", "");
    return;
  }
  struct Closer {
    machinery::util::framer::ReadCloser* s;
    ~Closer() { (void)s->Close(); }
  } closer{r.stream.get()};
  if (base::http::IsWebSocketRequest(req)) {
    namespace ws = util::wsstream;
    ws::Reader reader(*r.stream, true, StreamProtocols(), ws::OriginPolicy{.allowed_origins = allowed_origins});
    auto failed = StreamFailed;
    // Another server's answer goes on from the connections' loops, as over
    // HTTP below.
    auto* loop = dynamic_cast<registry::rest::LoopStream*>(r.stream.get());
    if (auto body = loop ? loop->TakeReady() : nullptr) {
      failed(reader.Relay(std::move(body), w, req, failed));
      return;
    }
    failed(reader.Copy(w, req));
    return;
  }
  bh::fields headers;
  headers.set(bh::field::content_type, r.content_type.empty() ? "application/octet-stream" : r.content_type);
  if (!w.StartStream(SafeCode(code), std::move(headers)).ok()) return;
  // Another server's answer goes on from the connections' loops, the
  // client's slowness holding the source back through its flow control.
  if (auto* loop = dynamic_cast<registry::rest::LoopStream*>(r.stream.get())) {
    if (auto out = base::http::DetachStream(w)) {
      if (auto body = loop->TakeReady()) {
        base::http::RelayBody(std::move(body), std::move(out), req.gone);
      } else {
        out->Finish();
      }
      return;
    }
  }
  // Every chunk is flushed to the client as it is written, so the flush flag
  // needs nothing more here. What the source has already (an upstream that
  // sends a line at a time, read while the client was slow) is gathered into
  // one chunk, so it leaves in full TLS records rather than one per read;
  // once the source would wait, what was gathered goes at once. Copy errors
  // end the copy and are not reported.
  auto* ready = dynamic_cast<machinery::util::framer::ReadinessReporter*>(r.stream.get());
  std::array<char, 32 * 1024> buf;
  size_t have = 0;
  while (!req.gone.stop_requested()) {
    auto [n, st] = r.stream->Read(std::span<char>(buf.data() + have, buf.size() - have));
    have += n;
    if (st.ok() && have < buf.size() && ready && ready->Ready()) continue;
    if (have > 0 && !w.WriteChunk(std::string_view(buf.data(), have)).ok()) return;
    have = 0;
    if (!st.ok()) return;
  }
}

}  // namespace unicorv::server::endpoints::handlers::responsewriters
