#include "base/http/h2_session.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>

#include <boost/beast/core/string.hpp>
#include <boost/container/small_vector.hpp>

#include "base/http/answer_budget.h"
#include "base/http/answer_later.h"
#include "base/http/queue_growth.h"
#include "base/http/body.h"
#include "base/http/bounded_parser.h"
#include "base/http/conn.h"
#include "base/http/conn_errors.h"
#include "base/http/detach.h"
#include "base/http/grpc_framing.h"
#include "base/http/handler_lines.h"
#include "base/log.h"
#include "base/worker_pool.h"

namespace unicorv::base::http::internal {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;
constexpr TimePoint kNever = TimePoint::max();

// A writer waits while more than this is queued on its stream, so a peer
// that reads slowly slows the handler instead of filling memory.
constexpr size_t kMaxQueued = 256 << 10;

// The most of a deferred body, answered before it came, that is let in and
// dropped rather than reset: the stream's window.
constexpr uint64_t kDrainBytes = 1 << 20;

// The most of a deferred gRPC body the loop's question may look at: a
// larger call goes to the pool.
constexpr size_t kMaxLoopBody = 64 << 10;

// Draining before the last GOAWAY: the PING it waits for, and how long at most.
const uint8_t kDrainPing[8] = {'u', 'n', 'c', 'v', 'd', 'r', 'a', 'i'};
constexpr auto kDrainTime = std::chrono::seconds(1);
// Fields of an answer's head or trailers listed without an allocation; a
// gRPC answer has three or four.
constexpr size_t kInlineFields = 8;

bool BodylessStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Fields HTTP/2 forbids: they describe an HTTP/1.1 connection.
bool ConnectionSpecific(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade";
}

TimePoint After(TimePoint from, std::chrono::steady_clock::duration d) {
  return d > std::chrono::steady_clock::duration::zero() ? from + d : kNever;
}

bool IsGrpc(const Request& msg) {
  auto it = msg.find(bh::field::content_type);
  return it != msg.end() &&
         std::string_view(it->value().data(), it->value().size()).find("application/grpc") != std::string_view::npos;
}

}  // namespace

struct H2Session::StreamState {
  int32_t id = 0;
  Request msg;
  std::string method, path, authority;
  size_t header_bytes = 0;
  bool header_too_large = false;
  bool refused = false;     // the session answered or reset it; its request is dropped
  bool dispatched = false;  // handed to a handler
  bool answered = false;    // response header submitted
  bool answer_done = false; // the answer's last frame went out
  bool reset_after_answer = false;
  bool closed = false;      // nghttp2 closed it, or the connection ended
  bool gone_fired = false;
  std::stop_source gone;
  // The answer's body bytes not yet taken by the session: `out`'s from
  // `out_off`, then those of `shared` (bytes others hold too, queued by
  // reference: a watch event's encoding), from `shared_off` of the first.
  std::string out;
  size_t out_off = 0;
  bool out_eof = false;
  struct Shared {
    std::shared_ptr<const std::string> bytes;
  };
  std::vector<Shared> shared;
  size_t shared_off = 0;
  size_t shared_unsent = 0;  // of `shared`, from `shared_off` on
  size_t shared_held = 0;    // the whole of each part in `shared`
  // The DATA frame being sent: its bytes' start in `out` and how many come
  // from there (the rest from `shared`), and whether `out` goes once they
  // are taken.
  size_t send_off = 0;
  size_t send_from_out = 0, send_from_shared = 0;
  bool free_after_send = false;
  bool deferred = false;
  TimePoint read_deadline = kNever, header_deadline = kNever;
  TimePoint next_bytes_deadline = kNever;  // the wait for the request's next bytes
  TimePoint write_deadline = kNever;
  bool write_timed_out = false;
  // The request's body: bytes so far, whether its last frame came, and,
  // for one handed to its handler before it came (a deferring policy), the bytes
  // the handler has not taken (nor the flow control window given back).
  size_t body_bytes = 0;
  bool body_end = false;
  bool body_deferred = false;
  bool body_discard = false;  // answered over it: what still comes is dropped
  bool body_streamed = false; // read piecewise by its handler (StreamBody)
  int body_refused = 0;       // a deferred body's answer: 413 too large
  std::string pending;
  // Told of new bytes in `pending` and of the body's end, for a streamed
  // body read after its handler returned (DetachedStream::OnBody).
  std::function<void()> on_body;
  // A body the server's admission is asked about: until the step's reads
  // are over (`undecided`; it may come whole with its header) its bytes wait
  // in `pending`. Admitted, its request waits in `parked`, holding its place
  // among the bodies read so, while the loop reads the body into
  // msg.body() as one read before its handler.
  bool undecided = false;
  std::optional<ServerRequest> parked;
  BodyShares::Place body_place;
  std::optional<uint64_t> content_length;
  std::unique_ptr<BodyBudget::Hold> hold;
  // A gRPC request's messages as they come, and when the one begun (or,
  // before any, the first) must be whole. Until its first message is whole
  // the request waits here (`first_wait`) in `early`, whose window went
  // back already and whose bytes the hold counts.
  std::optional<GrpcFraming> grpc;
  TimePoint message_deadline = kNever;
  bool first_wait = false;
  std::string early;
  // Its place in its client certificate's share of streams.
  std::unique_ptr<PerKey::Hold> cert_share;
  // Sent after the answer's body (SetTrailers), lower-case names.
  std::optional<std::vector<std::pair<std::string, std::string>>> trailers;
  // An answer's head held back (HoldHead) until its first bytes or its end.
  struct HeldHead {
    int status;
    bh::fields headers;
    bool with_body;
  };
  std::optional<HeldHead> held_head;
  // A detached answer: over its limit it waits for room, which `on_room`
  // is told of; a write time-out then resets the stream.
  bool detached = false;
  bool room_wanted = false;
  std::function<void()> on_room;
  // The answer budget's share of `out`: what it holds in memory, what was
  // sent of it included, until that goes (Append, or `out` freed).
  std::optional<AnswerBudget::Charge> charge;
  // A whole answer (Send) whose bytes wait for the peer's window: nobody
  // waits on it, so its write time-out resets the stream.
  bool whole = false;

  size_t Queued() const { return out.size() - out_off + shared_unsent; }
  // What the queue holds in memory: `out`'s room and the shared parts'
  // bytes, each counted whole for each stream that holds it.
  size_t Held() const { return out.capacity() + shared_held; }
  void Count() {
    if (!charge) return;
    const size_t held = charge->held(), room = Held();
    if (room > held) charge->Force(room - held);
    if (room < held) charge->Give(held - room);
  }
  // Queues a stream's next bytes. What was sent goes first once it is half
  // of the queue, so a peer that never quite catches up (a slow watcher)
  // does not keep all the stream ever sent. Between sends, when no DATA
  // frame points into `out`.
  void Append(std::string_view data) {
    Queue(data);
    Count();
  }
  // As Append; true when the budget then says to hold back (Over), asked in
  // the same look at the budget as the count.
  bool AppendOver(std::string_view data) {
    Queue(data);
    return charge && charge->HoldOver(Held());
  }
  // As AppendOver for bytes others hold too.
  bool AppendSharedOver(std::span<const std::shared_ptr<const std::string>> parts) {
    for (const auto& p : parts) QueueShared(p);
    return charge && charge->HoldOver(Held());
  }
  void QueueShared(std::shared_ptr<const std::string> bytes) {
    if (bytes->empty()) return;
    shared_unsent += bytes->size();
    shared_held += bytes->size();
    shared.push_back(Shared{std::move(bytes)});
  }
  void Queue(std::string_view data) {
    // Behind shared parts, bytes keep their order as a part of their own.
    if (!shared.empty()) {
      if (!data.empty()) QueueShared(std::make_shared<const std::string>(data));
      return;
    }
    if (out_off > 0 && out_off >= out.size() / 2) {
      out.erase(0, out_off);
      out_off = 0;
    }
    out.append(data);
  }
  // What the peer will never take goes at once, not with the last holder.
  void DropOut() {
    std::string().swap(out);
    out_off = 0;
    DropShared();
    charge.reset();
  }
  // A waiting stream keeps room for a couple of parts once they are sent,
  // no more: a watch among many is handed one event at a time, and 32
  // bytes kept spare it an allocation for each; a burst's room goes.
  void DropShared() {
    if (shared.capacity() > kKeptShared) {
      std::vector<Shared>().swap(shared);
    } else {
      shared.clear();
    }
    shared_off = shared_unsent = shared_held = send_from_shared = 0;
  }
  static constexpr size_t kKeptShared = 2;
  // The first `n` bytes of `shared` (those a DATA frame took, no longer
  // unsent) onto `to`; parts taken whole go.
  void TakeShared(size_t n, std::string& to) {
    size_t i = 0;
    while (n > 0) {
      const std::string& b = *shared[i].bytes;
      const size_t k = std::min(n, b.size() - shared_off);
      to.append(b, shared_off, k);
      n -= k;
      shared_off += k;
      if (shared_off < b.size()) break;
      shared_held -= b.size();
      shared_off = 0;
      ++i;
    }
    if (i == shared.size()) {
      DropShared();
    } else if (i > 0) {
      shared.erase(shared.begin(), shared.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
};

// The nghttp2 callbacks; nghttp2 calls them from inside Recv and Send, under
// the session's lock.
struct Callbacks {
  static H2Session::StreamState* Find(H2Session* s, int32_t id) REQUIRES(s->mu_) {
    auto it = s->streams_.find(id);
    return it == s->streams_.end() ? nullptr : it->second.get();
  }

  static int OnBeginHeadersImpl(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<H2Session*>(user);
    s->mu_.AssertHeld();
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<H2Session::StreamState>();
    st->id = frame->hd.stream_id;
    TimePoint now = s->clock_.SteadyNow();
    st->read_deadline = After(now, s->opts_.read_timeout);
    st->header_deadline = After(now, s->opts_.read_header_timeout);
    st->next_bytes_deadline = After(now, s->opts_.per_read_timeout);
    s->streams_next_stale_ = true;
    s->streams_[st->id] = st;
    s->last_active_ = now;
    return 0;
  }

  static int OnHeaderImpl(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* s = static_cast<H2Session*>(user);
    s->mu_.AssertHeld();
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
    H2Session::StreamState* st = Find(s, frame->hd.stream_id);
    if (!st) return 0;
    s->MoreBytes(*st);
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > s->opts_.max_header_bytes || FieldTooLarge(namelen, valuelen)) {
      st->header_too_large = true;
      return 0;
    }
    if (st->header_too_large) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      st->method = v;
    } else if (n == ":path") {
      st->path = v;
    } else if (n == ":authority") {
      st->authority = v;
    } else if (!n.empty() && n[0] != ':') {
      st->msg.insert(boost::beast::string_view(n.data(), n.size()), boost::beast::string_view(v.data(), v.size()));
    }
    return 0;
  }

  static int OnDataImpl(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* s = static_cast<H2Session*>(user);
    s->mu_.AssertHeld();
    H2Session::StreamState* st = Find(s, id);
    // Bytes nobody keeps give their window back at once.
    if (!st || st->refused || (st->dispatched && !st->body_deferred) || st->body_refused != 0 || st->body_discard) {
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    if (!st->body_streamed && st->body_bytes + len > s->opts_.max_body_bytes) {
      nghttp2_session_consume(session, id, len);
      if (st->body_deferred && st->dispatched) {
        st->body_refused = 413;
        s->cv_.NotifyAll();
      } else {
        s->Refuse(*st, Refusal(413));
      }
      return 0;
    }
    st->body_bytes += len;
    s->MoreBytes(*st);
    if (st->grpc) {
      const bool was_inside = st->grpc->Inside();
      const uint64_t before = st->grpc->Whole();
      st->grpc->Take(data, len);
      // The first message's deadline runs from the header.
      if (!st->grpc->Inside()) {
        st->message_deadline = kNever;
      } else if (st->grpc->Whole() != before || (!was_inside && !st->first_wait)) {
        st->message_deadline = After(s->clock_.SteadyNow(), s->opts_.grpc_message_timeout);
        s->streams_next_stale_ = true;
      }
    }
    if (st->first_wait) {
      nghttp2_session_consume(session, id, len);
      if (!st->hold) st->hold = std::make_unique<BodyBudget::Hold>(s->budget_);
      if (!st->hold->Reserve(st->early.size() + len, std::chrono::milliseconds(0))) {
        s->Refuse(*st, Refusal(429));
        return 0;
      }
      st->early.append(reinterpret_cast<const char*>(data), len);
      // A first message that can never fit goes on at once, for its
      // handler to refuse in its own words.
      if (st->grpc->Whole() > 0 || st->grpc->Declared() > s->opts_.max_body_bytes) {
        st->first_wait = false;
        st->body_deferred = true;
        s->Dispatch(*st);
      }
      return 0;
    }
    if (st->body_deferred) {
      // Taken, and its window given back, as the handler reads it: a body
      // nobody reads stops at the stream's window.
      st->pending.append(reinterpret_cast<const char*>(data), len);
      s->cv_.NotifyAll();
      if (st->on_body) st->on_body();
      return 0;
    }
    nghttp2_session_consume(session, id, len);
    // Read before the handler, on the connection's loop, which must not
    // wait: a body that finds no room is refused at once.
    if (!st->hold) st->hold = std::make_unique<BodyBudget::Hold>(s->budget_);
    if (!st->hold->Reserve(st->body_bytes, std::chrono::milliseconds(0))) {
      s->Refuse(*st, Refusal(429));
      return 0;
    }
    st->msg.body().append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrameRecvImpl(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<H2Session*>(user);
    s->mu_.AssertHeld();
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) && s->drain_deadline_ != kNever &&
        std::memcmp(frame->ping.opaque_data, kDrainPing, 8) == 0) {
      s->FinalGoaway();
      return 0;
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      // The peer is leaving: its streams' handlers should stop waiting.
      for (auto& [id, st] : s->streams_) s->Gone(*st);
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    H2Session::StreamState* st = Find(s, frame->hd.stream_id);
    if (!st || st->refused) return 0;
    if (st->dispatched) {
      if (st->body_deferred && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        st->body_end = true;
        st->message_deadline = kNever;
        s->cv_.NotifyAll();
        if (st->on_body) st->on_body();
      }
      return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      st->header_deadline = kNever;
      if (st->header_too_large) {
        s->Refuse(*st, Refusal(431));
        return 0;
      }
      if (auto cl = st->msg.find(bh::field::content_length); cl != st->msg.end()) {
        uint64_t n = 0;
        std::string_view text(cl->value().data(), cl->value().size());
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec != std::errc() || p != text.data() + text.size()) {
          s->Refuse(*st, Refusal(400));
          return 0;
        }
        if (n > s->opts_.max_body_bytes) {
          s->Refuse(*st, Refusal(413));
          return 0;
        }
        st->content_length = n;
      }
      if (s->cert_streams_ && s->info_.peer_cert_verified && !s->info_.peer_cert_chain.empty() && IsGrpc(st->msg)) {
        // Calls are counted by certificate (or its name), other requests
        // (an operator's look at the port) are not.
        st->cert_share = PerKey::TakeFor(s->cert_streams_, s->info_);
        if (!st->cert_share) {
          st->refused = true;
          nghttp2_submit_rst_stream(s->session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
          return 0;
        }
      }
      if (s->defer_body_ && !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
          s->opts_.grpc_message_timeout.count() > 0 && IsGrpc(st->msg)) {
        // A call goes on once its first message is in; until then it
        // holds no handler.
        st->grpc.emplace();
        st->first_wait = true;
        st->message_deadline = After(s->clock_.SteadyNow(), s->opts_.grpc_message_timeout);
        s->streams_next_stale_ = true;
        return 0;
      }
      if (s->defer_body_ && s->admission_ && !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        // Asked of the admission once this read is over, unless the body
        // came whole with it; its bytes wait meanwhile, their window kept.
        st->undecided = true;
        st->body_deferred = true;
        s->undecided_.push_back(st->id);
        return 0;
      }
      if (s->defer_body_ && !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        // The handler gets the request now and reads the body if it wants it.
        st->body_deferred = true;
        s->Dispatch(*st);
        return 0;
      }
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      st->body_end = true;
      if (st->undecided) {
        // Whole before anyone was asked: read as a body before its handler.
        st->undecided = false;
        st->body_deferred = false;
        if (!s->CollectPending(*st)) return 0;
      }
      if (st->first_wait) {
        // What came is in `early`: read as a deferred body.
        st->first_wait = false;
        st->body_deferred = true;
        st->message_deadline = kNever;
      }
      s->Dispatch(*st);
    }
    return 0;
  }

  static int OnFrameSendImpl(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<H2Session*>(user);
    s->mu_.AssertHeld();
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    H2Session::StreamState* st = Find(s, frame->hd.stream_id);
    if (!st) return 0;
    st->answer_done = true;
    // An answer the server gave on its own: the rest of the request is not
    // wanted.
    if (st->reset_after_answer) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int OnStreamCloseImpl(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* s = static_cast<H2Session*>(user);
    s->mu_.AssertHeld();
    auto it = s->streams_.find(id);
    if (it == s->streams_.end()) return 0;
    H2Session::StreamState& st = *it->second;
    st.closed = true;
    st.cert_share.reset();
    st.DropOut();
    if (!st.pending.empty()) {
      nghttp2_session_consume_connection(s->session_, st.pending.size());
      st.pending.clear();
    }
    // Reset by the peer, or cut before the answer was out.
    if (!st.answer_done) s->Gone(st);
    s->cv_.NotifyAll();
    s->streams_.erase(it);
    s->last_active_ = s->clock_.SteadyNow();
    return 0;
  }

  // nghttp2 is C: nothing may unwind through it. A callback that throws
  // fails the session (its GOAWAY goes out), not the process.
  template <class F>
  static int NoThrow(const char* what, F f) {
    try {
      return f();
    } catch (const std::exception& e) {
      LogError("http2: {}: {}", what, e.what());
    } catch (...) {
      LogError("http2: {}: an exception of unknown type", what);
    }
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  static int OnBeginHeaders(nghttp2_session* n, const nghttp2_frame* f, void* u) {
    return NoThrow("a request's header", [&] { return OnBeginHeadersImpl(n, f, u); });
  }
  static int OnHeader(nghttp2_session* n, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* u) {
    return NoThrow("a request's header",
                   [&] { return OnHeaderImpl(n, f, name, namelen, value, valuelen, flags, u); });
  }
  static int OnData(nghttp2_session* n, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* u) {
    return NoThrow("a request's body", [&] { return OnDataImpl(n, flags, id, data, len, u); });
  }
  static int OnFrameRecv(nghttp2_session* n, const nghttp2_frame* f, void* u) {
    return NoThrow("a frame received", [&] { return OnFrameRecvImpl(n, f, u); });
  }
  static int OnFrameSend(nghttp2_session* n, const nghttp2_frame* f, void* u) {
    return NoThrow("a frame sent", [&] { return OnFrameSendImpl(n, f, u); });
  }
  static int OnStreamClose(nghttp2_session* n, int32_t id, uint32_t code, void* u) {
    return NoThrow("a stream's end", [&] { return OnStreamCloseImpl(n, id, code, u); });
  }

  // The answer's last bytes: its trailers, when it has some, end the stream.
  static void EndBody(nghttp2_session* session, int32_t id, H2Session::StreamState* st, uint32_t* flags) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!st->trailers) return;
    boost::container::small_vector<nghttp2_nv, kInlineFields> nva;
    for (auto& [n, v] : *st->trailers) {
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                               v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    if (nghttp2_submit_trailer(session, id, nva.data(), nva.size()) == 0) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
  }

  static ssize_t ReadBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* user) {
    auto* s = static_cast<H2Session*>(user);
    s->mu_.AssertHeld();
    auto* st = static_cast<H2Session::StreamState*>(source->ptr);
    size_t queued = st->Queued();
    if (queued > 0) {
      size_t n = std::min(length, queued);
      // SendData takes the bytes from `out` at `send_off`, then from
      // `shared`, in this very send.
      *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
      st->send_off = st->out_off;
      st->send_from_out = std::min(n, st->out.size() - st->out_off);
      st->out_off += st->send_from_out;
      st->send_from_shared = n - st->send_from_out;
      st->shared_unsent -= st->send_from_shared;
      // A long stream that waits (a watch) keeps no room for its last bytes:
      // freed once SendData took them.
      st->free_after_send = st->out_off == st->out.size();
      // A whole answer's time-out runs from the last bytes its peer took.
      if (st->whole) {
        st->write_deadline =
            st->Queued() == 0 ? kNever
                              : After(s->clock_.SteadyNow(), std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                 s->opts_.write_timeout));
      }
      if (queued - n <= kMaxQueued) {
        s->cv_.NotifyAll();
        if (st->room_wanted) {
          st->room_wanted = false;
          st->write_deadline = kNever;
          if (st->on_room) st->on_room();
        }
      }
      if (st->out_eof && st->Queued() == 0) EndBody(session, id, st, flags);
      return static_cast<ssize_t>(n);
    }
    if (st->out_eof) {
      EndBody(session, id, st, flags);
      return 0;
    }
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }

  // A DATA frame ReadBody left in its stream's bytes: its header and bytes
  // go into Send's batch; a full batch pauses the send.
  static int SendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source* source, void* user) {
    auto* s = static_cast<H2Session*>(user);
    s->mu_.AssertHeld();
    auto* st = static_cast<H2Session::StreamState*>(source->ptr);
    if (s->send_out_ == nullptr || frame->data.padlen > 0 || st->send_from_out + st->send_from_shared != length ||
        st->send_off + st->send_from_out > st->out.size()) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    std::string& out = *s->send_out_;
    out.append(reinterpret_cast<const char*>(framehd), 9);
    out.append(st->out, st->send_off, st->send_from_out);
    const bool took_shared = st->send_from_shared > 0;
    if (took_shared) st->TakeShared(std::exchange(st->send_from_shared, 0), out);
    if (st->free_after_send) {
      st->free_after_send = false;
      std::string().swap(st->out);
      st->out_off = 0;
      st->Count();
    } else if (took_shared) {
      st->Count();
    }
    return out.size() >= s->send_max_ ? NGHTTP2_ERR_PAUSE : 0;
  }
};

// ---- the writer

// A detached answer: the handler returned, its stream stays open until
// Finish. `release` runs once then, as a handler's end would.
namespace {
// The session whose posted work this thread runs, if any.
thread_local const H2Session* running_posted = nullptr;
const H2Session* RunningPostedOf() { return running_posted; }
}  // namespace

H2Session::RunningPosted::RunningPosted(const H2Session* s) : prev_(running_posted) { running_posted = s; }
H2Session::RunningPosted::~RunningPosted() { running_posted = prev_; }

class H2Session::Detached final : public DetachedStream, public std::enable_shared_from_this<Detached> {
 public:
  Detached(H2Session* s, std::shared_ptr<StreamState> st, bool bodyless, std::function<void()> release)
      : s_(s), st_(std::move(st)), bodyless_(bodyless), release_(std::move(release)) {}
  // Once its place is let go the session may be gone with its connection:
  // a stream that outlives that (a budget's wake holding it) touches it no
  // more.
  ~Detached() override {
    if (!Released()) Finish();
  }

  bool Write(std::string_view data) override {
    base::MutexLock l(s_->mu_);
    if (finished_ || st_->closed || s_->ended_) return false;
    if (bodyless_) return true;
    // The budget is looked at once a write (its lock is every stream's).
    bool over = false;
    if (data.empty()) {
      // Asks only whether there is room, before the next bytes are made.
      over = st_->charge && st_->charge->Over();
      if (st_->Queued() <= kMaxQueued && !over) return true;
    } else {
      s_->ReleaseHead(*st_);
      over = st_->AppendOver(data);
      if (st_->deferred) {
        st_->deferred = false;
        nghttp2_session_resume_data(s_->session_, st_->id);
      }
      if (st_->Queued() <= kMaxQueued && !over) {
        s_->Wake();
        return true;
      }
    }
    HoldBackLocked(over, 0);
    return false;
  }

  Fit WriteIfFits(std::string_view data) override {
    {
      base::MutexLock l(s_->mu_);
      StreamState& st = *st_;
      if (!(finished_ || st.closed || s_->ended_ || bodyless_ || data.empty() || !st.charge || st.charge->reserved())) {
        // What the queue grows by to hold the bytes is taken from the
        // owner's room before anything is queued (Queue first drops what
        // was sent once it is half of the queue).
        const size_t cap = st.out.capacity();
        const size_t kept = st.out_off > 0 && st.out_off >= st.out.size() / 2 ? st.Queued() : st.out.size();
        const size_t grown = internal::GrownCapacity(kept, cap, {data.size()});
        const bool taken = grown > cap;
        if (taken && st.charge->TryTake(grown - cap) != base::Shares::Met::kNone) {
          HoldBackLocked(true, grown - cap);
          return Fit::kWaits;
        }
        s_->ReleaseHead(st);
        const bool over = st.AppendOver(data);
        if (st.deferred) {
          st.deferred = false;
          nghttp2_session_resume_data(s_->session_, st.id);
        }
        // What room the owner has left goes on to the next waiter.
        if (taken && st.charge) st.charge->PassRoom();
        if (st.Queued() <= kMaxQueued && !over) {
          s_->Wake();
          return Fit::kQueued;
        }
        HoldBackLocked(over, 0);
        return Fit::kFull;
      }
    }
    return Write(data) ? Fit::kQueued : Fit::kFull;
  }

  // As WriteIfFits, each part queued by reference: the owner's room is
  // asked for the parts' bytes, as a copy of them would take.
  Fit WriteSharedIfFits(std::span<const std::shared_ptr<const std::string>> parts) override {
    base::MutexLock l(s_->mu_);
    return WriteSharedLocked(parts);
  }

  // The look for room and the write under one take of the session's lock
  // (a watch among many on one connection writes each pass so).
  Fit WriteSharedIfRoom(std::span<const std::shared_ptr<const std::string>> parts) override {
    base::MutexLock l(s_->mu_);
    if (finished_ || st_->closed || s_->ended_) return Fit::kWaits;
    if (!bodyless_) {
      const bool over = st_->charge && st_->charge->Over();
      if (st_->Queued() > kMaxQueued || over) {
        HoldBackLocked(over, 0);
        return Fit::kWaits;
      }
    }
    return WriteSharedLocked(parts);
  }

  Fit WriteSharedLocked(std::span<const std::shared_ptr<const std::string>> parts) REQUIRES(s_->mu_) {
    StreamState& st = *st_;
    size_t bytes = 0;
    for (const auto& p : parts) bytes += p->size();
    if (finished_ || st.closed || s_->ended_) return Fit::kFull;
    if (bodyless_ || bytes == 0) return Fit::kQueued;
    const bool can_wait = st.charge && !st.charge->reserved();
    if (can_wait && st.charge->TryTake(bytes) != base::Shares::Met::kNone) {
      HoldBackLocked(true, bytes);
      return Fit::kWaits;
    }
    s_->ReleaseHead(st);
    const bool over = st.AppendSharedOver(parts);
    if (st.deferred) {
      st.deferred = false;
      nghttp2_session_resume_data(s_->session_, st.id);
    }
    // What room the owner has left goes on to the next waiter.
    if (can_wait) st.charge->PassRoom();
    if (st.Queued() <= kMaxQueued && !over) {
      s_->Wake();
      return Fit::kQueued;
    }
    HoldBackLocked(over, 0);
    return Fit::kFull;
  }

  void Finish() override { End(std::nullopt); }
  void FinishWithTrailers(std::vector<std::pair<std::string, std::string>> trailers) override {
    End(std::move(trailers));
  }

  // `holder`: false when the peer's going ends the answer; the holder's own
  // end (Finish, or its last reference) still lets go of the stream's place.
  void End(std::optional<std::vector<std::pair<std::string, std::string>>> trailers, bool holder = true) {
    std::vector<std::function<void()>> on_end;
    {
      base::MutexLock l(s_->mu_);
      if (finished_) {
        l.Unlock();
        if (holder) Release();
        return;
      }
      finished_ = true;
      if (trailers && !bodyless_) st_->trailers = std::move(trailers);
      // A streamed body nobody reads any more: the rest is not wanted.
      if (st_->body_streamed && !st_->body_end && !st_->closed && !s_->ended_) s_->DropBodyRest(*st_);
      st_->on_room = nullptr;
      st_->on_body = nullptr;
      st_->room_wanted = false;
      st_->write_deadline = kNever;
      if (!st_->closed && !s_->ended_) {
        s_->ReleaseHead(*st_);
        st_->out_eof = true;
        if (st_->deferred) {
          st_->deferred = false;
          nghttp2_session_resume_data(s_->session_, st_->id);
        }
        s_->Wake();
      }
      st_->hold.reset();
      on_end.swap(on_end_);
    }
    for (auto& f : on_end) f();
    if (holder) Release();
  }

  void Release() {
    std::function<void()> release;
    {
      base::MutexLock l(release_mu_);
      release = std::move(release_);
      release_ = nullptr;
      released_ = true;
    }
    if (release) release();
  }
  bool Released() {
    base::MutexLock l(release_mu_);
    return released_;
  }

  void OnRoom(std::function<void()> f) override {
    base::MutexLock l(s_->mu_);
    st_->on_room = std::move(f);
  }

  void OnBody(std::function<void()> f) override {
    base::MutexLock l(s_->mu_);
    if (st_->body_streamed) st_->on_body = std::move(f);
  }
  base::Result<bool> TakeBody(std::string& out) override {
    {
      base::MutexLock l(s_->mu_);
      if (!st_->body_streamed) return FailedPrecondition("http2: the request's body is not streamed");
    }
    static const std::stop_source now = [] {
      std::stop_source s;
      s.request_stop();
      return s;
    }();
    return s_->ReadPart(*st_, out, now.get_token());
  }

  // Held back (a write answered false, or bytes that wait for `fits` of
  // the owner's room): `on_room` tells when to go on.
  void HoldBackLocked(bool over, size_t fits) REQUIRES(s_->mu_) {
    if (!st_->room_wanted) {
      st_->room_wanted = true;
      // The peer has bytes to take: it takes them within the write time-out.
      if (st_->Queued() > 0) {
        auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(s_->opts_.write_timeout);
        st_->write_deadline = After(s_->clock_.SteadyNow(), timeout);
        s_->streams_next_stale_ = true;
      }
    }
    // Held back by the budget with nothing of its own left to send, no
    // drain would tell of room: the budget does once others gave some back.
    if (over && !budget_wait_) {
      budget_wait_ = true;
      std::weak_ptr<Detached> weak = weak_from_this();
      // The post holds the session's connection for the work it posts; the
      // wake itself may come after the stream let go of its place, when
      // the session may be gone (its lock never taken under this one).
      auto wake = [weak] {
        auto self = weak.lock();
        if (!self) return;
        base::MutexLock l(self->release_mu_);
        if (!self->released_) self->Post([self] { self->BudgetRoom(); });
      };
      if (fits > 0) {
        st_->charge->WhenFits(fits, weak, std::move(wake));
      } else {
        st_->charge->WhenRoom(weak, std::move(wake));
      }
    }
    s_->Wake();  // the loop learns of the deadline
  }

  // The budget has room again.
  void BudgetRoom() {
    std::function<void()> room;
    {
      base::MutexLock l(s_->mu_);
      budget_wait_ = false;
      // Bytes the peer has yet to take tell of room as they leave; the
      // budget's room goes to the next waiter meanwhile.
      if (finished_ || st_->closed || s_->ended_ || !st_->room_wanted || st_->Queued() > kMaxQueued ||
          !st_->on_room) {
        if (st_->charge) st_->charge->PassRoom();
        return;
      }
      st_->room_wanted = false;
      st_->write_deadline = kNever;
      room = st_->on_room;
    }
    room();
  }

  void OnEnd(std::function<void()> f) override {
    {
      base::MutexLock l(s_->mu_);
      if (!finished_) {
        on_end_.push_back(std::move(f));
        return;
      }
    }
    f();
  }

  // A stream the peer reset, or a connection that ended, ends the answer
  // for its holder too (OnEnd), as a hang-up does on HTTP/1. The session
  // fires `gone` outside its lock. Outside the session's lock.
  void WatchGone() {
    on_gone_.emplace(st_->gone.get_token(), [this] { End(std::nullopt, false); });
  }

  void Post(std::function<void()> f) override {
    if (s_->post_) return s_->post_(std::move(f));
    static net::io_context& loop = Loops::Get().Next();
    net::post(loop, std::move(f));
  }
  void PostTask(std::shared_ptr<Task> t) override {
    if (s_->post_ && s_->post_task_) return s_->post_task_(std::move(t));
    DetachedStream::PostTask(std::move(t));
  }
  bool InPostedWork() const override { return RunningPostedOf() == s_; }
  const void* LoopKey() const override { return s_->post_ && s_->post_task_ ? s_ : nullptr; }

 private:
  H2Session* const s_;
  const std::shared_ptr<StreamState> st_;
  const bool bodyless_;
  base::Mutex release_mu_;
  std::function<void()> release_ GUARDED_BY(release_mu_);
  bool released_ GUARDED_BY(release_mu_) = false;  // its place let go: the session may be gone
  bool finished_ GUARDED_BY(s_->mu_) = false;
  bool budget_wait_ GUARDED_BY(s_->mu_) = false;  // waits for the budget to tell of room
  std::vector<std::function<void()>> on_end_ GUARDED_BY(s_->mu_);
  // Last: it goes first, before what its callback uses.
  std::optional<std::stop_callback<std::function<void()>>> on_gone_;
};

class H2Session::Writer final : public ResponseWriter, public Detachable {
 public:
  Detachable* AsDetachable() override { return this; }
  // `on_loop`: the handler runs on the connection's loop, which cannot send
  // while a write waits for room: its chunks queue without a limit.
  // `owner`: whom the answer is for, read as it is written.
  Writer(H2Session* s, std::shared_ptr<StreamState> st, bool head, std::function<void()> release, bool on_loop,
         OwnerSlot owner)
      : s_(s), st_(std::move(st)), head_(head), on_loop_(on_loop), owner_(std::move(owner)), release_(std::move(release)) {}

  std::shared_ptr<DetachedStream> Detach() override {
    std::shared_ptr<Detached> d;
    {
      base::MutexLock l(s_->mu_);
      if (!streaming_ || detached_ || !release_ || st_->closed || s_->ended_) return nullptr;
      detached_ = true;
      st_->detached = true;
      if (s_->answers_ && !st_->charge) st_->charge.emplace(s_->answers_, *owner_);
      d = std::make_shared<Detached>(s_, st_, bodyless_, std::move(release_));
    }
    d->WatchGone();
    return d;
  }
  bool detached() const { return detached_; }
  std::shared_ptr<LaterAnswer> AnswerLater() override;
  // For a writer made without it: the handler's end, handed on by Detach;
  // taken back while no Detach took it.
  void GiveRelease(std::function<void()> f) { release_ = std::move(f); }
  std::function<void()> TakeRelease() { return std::exchange(release_, nullptr); }
  // Before StartStream, on the handler's thread.
  void HoldHead() { hold_head_ = true; }

  base::Status Send(Response res) override {
    // The whole body takes room in the answer budget or the client is asked
    // to come back: the request waited for room before its answer was made,
    // and waiting here would hold the bytes the budget bounds.
    std::optional<AnswerBudget::Charge> charge;
    const auto& budget = s_->answers_;
    if (budget && !head_ && !res.body().empty() && !BodylessStatus(res.result_int())) {
      charge.emplace(budget, *owner_);
      if (!charge->Take(res.body().size(), std::chrono::milliseconds(0))) {
        charge.reset();
        res = BudgetFull();
      }
    }
    base::MutexLock l(s_->mu_);
    base::Status st = SendLocked(std::move(res));
    // Any whole answer its peer's window holds back is reset after the
    // write time-out, a refusal's too.
    if (st.ok() && !st_->out.empty()) {
      if (charge) {
        st_->charge.emplace(std::move(*charge));
        st_->Count();  // the body's room beyond its bytes
      }
      st_->whole = true;
      if (s_->opts_.write_timeout.count() > 0) {
        st_->write_deadline = After(s_->clock_.SteadyNow(), std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                s_->opts_.write_timeout));
        s_->streams_next_stale_ = true;
        s_->Wake();
      }
    }
    return st;
  }

  base::Status StartStream(int status, bh::fields headers) override {
    base::MutexLock l(s_->mu_);
    if (started_) return FailedPrecondition("http: answer already started");
    started_ = true;
    if (st_->closed || s_->ended_) return Gone();
    streaming_ = true;
    bodyless_ = head_ || BodylessStatus(status);
    headers.erase(bh::field::content_length);
    if (hold_head_) {
      s_->HoldAnswer(*st_, status, std::move(headers), !bodyless_);
    } else if (s_->SubmitAnswer(*st_, status, headers, !bodyless_) != 0) {
      return Gone();
    }
    s_->Wake();
    return OkStatus();
  }

  base::Status WriteChunk(std::string_view data) override {
    base::MutexLock l(s_->mu_);
    if (!streaming_) return FailedPrecondition("http: WriteChunk without StartStream");
    if (st_->closed || s_->ended_) return Gone();
    if (data.empty() || bodyless_) return OkStatus();
    s_->ReleaseHead(*st_);
    if (s_->answers_ && !st_->charge) st_->charge.emplace(s_->answers_, *owner_);
    st_->Append(data);
    Resume();
    if (st_->Queued() <= kMaxQueued || on_loop_) return OkStatus();
    auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(s_->opts_.write_timeout);
    st_->write_deadline = After(s_->clock_.SteadyNow(), timeout);
    s_->streams_next_stale_ = true;
    st_->write_timed_out = false;
    s_->Wake();  // the loop learns of the deadline
    s_->cv_.Wait(l, [&]() REQUIRES(s_->mu_) {
      return st_->Queued() <= kMaxQueued || st_->closed || s_->ended_ || st_->write_timed_out;
    });
    st_->write_deadline = kNever;
    if (st_->write_timed_out && !st_->closed && !s_->ended_) {
      nghttp2_submit_rst_stream(s_->session_, NGHTTP2_FLAG_NONE, st_->id, NGHTTP2_CANCEL);
      s_->Wake();
      st_->closed = true;
      return Unavailable("http2: write answer to " + s_->info_.remote_addr + ": timed out");
    }
    if (st_->closed || s_->ended_) return Gone();
    return OkStatus();
  }

  bool Started() const override { return started_; }

  // The handler returned (`threw`: by an exception).
  void Finish(bool threw) {
    base::MutexLock l(s_->mu_);
    if (st_->closed || s_->ended_) return;
    if (threw && streaming_) {
      // Cut, so the peer sees the answer incomplete.
      nghttp2_submit_rst_stream(s_->session_, NGHTTP2_FLAG_NONE, st_->id, NGHTTP2_INTERNAL_ERROR);
      s_->Wake();
      return;
    }
    if (!started_) {
      (void)SendLocked(PlainError(500, "500 Internal Server Error"));
      return;
    }
    if (streaming_) {
      // A streamed body the handler no longer reads: the rest is not wanted.
      if (st_->body_streamed && !st_->body_end) s_->DropBodyRest(*st_);
      s_->ReleaseHead(*st_);
      st_->out_eof = true;
      Resume();
    }
  }

  base::Status SetTrailers(bh::fields trailers) {
    base::MutexLock l(s_->mu_);
    if (!streaming_ || bodyless_) return FailedPrecondition("http: trailers need a streamed answer");
    if (st_->closed || s_->ended_) return Gone();
    std::vector<std::pair<std::string, std::string>> kv;
    for (const auto& f : trailers) {
      std::string name(f.name_string());
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      if (ConnectionSpecific(name) || name.empty() || name[0] == ':') continue;
      kv.emplace_back(std::move(name), std::string(f.value()));
    }
    st_->trailers = std::move(kv);
    return OkStatus();
  }

 private:
  base::Status Gone() const REQUIRES(s_->mu_) {
    return Unavailable("http2: write answer to " + s_->info_.remote_addr + ": stream closed");
  }

  void Resume() REQUIRES(s_->mu_) {
    if (st_->deferred) {
      st_->deferred = false;
      nghttp2_session_resume_data(s_->session_, st_->id);
    }
    s_->Wake();
  }

  base::Status SendLocked(Response res) REQUIRES(s_->mu_) {
    if (started_) return FailedPrecondition("http: answer already started");
    started_ = true;
    if (st_->closed || s_->ended_) return Gone();
    int status = res.result_int();
    bool with_body = false;
    if (BodylessStatus(status)) {
      res.erase(bh::field::content_length);
    } else if (head_) {
      // A HEAD answer may announce the length of the GET answer it stands for.
      if (!(res.body().empty() && res.find(bh::field::content_length) != res.end())) {
        res.content_length(res.body().size());
      }
    } else {
      res.content_length(res.body().size());
      with_body = !res.body().empty();
    }
    if (with_body) {
      st_->out = std::move(res.body());
      st_->out_off = 0;
    }
    st_->out_eof = true;
    if (s_->SubmitAnswer(*st_, status, res.base(), with_body) != 0) return Gone();
    s_->Wake();
    return OkStatus();
  }

  H2Session* s_;
  std::shared_ptr<StreamState> st_;
  bool head_;
  const bool on_loop_;
  const OwnerSlot owner_;
  std::function<void()> release_;
  bool started_ = false, streaming_ = false, bodyless_ = false, detached_ = false;
  bool hold_head_ = false;
};

// What the holder of an HTTP/2 answer made later has: the writer of the
// handler call, kept for the one Send, and the handler's end (`release`)
// put off until the answer is over.
class H2Session::Later final : public LaterAnswer {
 public:
  Later(H2Session* s, std::shared_ptr<StreamState> st, bool head, OwnerSlot owner, std::function<void()> release,
        base::WorkerPool& pool)
      : s_(s), st_(st), w_(s, std::move(st), head, {}, false, std::move(owner)), release_(std::move(release)),
        pool_(pool), caller_(HandlerLines::Current()) {}
  ~Later() override {
    if (!sent_.exchange(true)) (void)w_.Send(PlainError(500, "500 Internal Server Error"));
    End();
    Release();
  }

  base::Status Send(Response res) override {
    if (sent_.exchange(true)) return FailedPrecondition("http: answer already started");
    base::Status st = w_.Send(std::move(res));
    End();
    Release();
    return st;
  }
  // The stream detached from the writer kept for the answer takes the
  // handler's end and what waits for the answer's: the session lasts as
  // long as the stream.
  base::Result<std::shared_ptr<DetachedStream>> StartStream(int status, bh::fields headers) override {
    if (sent_.exchange(true)) return FailedPrecondition("http: answer already started");
    if (released_.exchange(true)) return Unavailable("http: the stream is gone");
    w_.GiveRelease(std::move(release_));
    base::Status st = w_.StartStream(status, std::move(headers));
    std::shared_ptr<DetachedStream> d = st.ok() ? w_.Detach() : nullptr;
    if (!d) {
      release_ = w_.TakeRelease();
      released_ = false;
      End();
      Release();
      return st.ok() ? Unavailable("http: the stream is gone") : st;
    }
    {
      base::MutexLock l(s_->mu_);
      st_->hold.reset();  // the request body's share: the body was whole
    }
    std::vector<std::function<void()>> waiting;
    {
      base::MutexLock l(mu_);
      ended_ = true;  // from here on the stream's end is the answer's
      stream_ = d;
      waiting.swap(on_end_);
    }
    for (auto& f : waiting) d->OnEnd(std::move(f));
    return d;
  }
  void OnEnd(std::function<void()> f) override {
    std::shared_ptr<DetachedStream> d;
    {
      base::MutexLock l(mu_);
      if (!ended_) {
        on_end_.push_back(std::move(f));
        return;
      }
      d = stream_.lock();
    }
    if (d) return d->OnEnd(std::move(f));
    f();
  }
  void Post(std::function<void()> f) override {
    auto task = std::make_shared<std::function<void()>>(std::move(f));
    // In its caller's line, taking turns with the others, whatever its
    // bounds (its request was let in once); a handler that ran from no line
    // in the pool's queue, past its bound too: refused, the work would run
    // on a loop, every connection there waiting for it.
    if (HandlerLines::Again(caller_, [task] { RunPosted(*task); })) return;
    if (pool_.TrySubmit([task] { RunPosted(*task); })) return;
    // A stopped server: on a loop, rather than not at all.
    if (!released_.load() && s_->post_) return s_->post_([task] { RunPosted(*task); });
    net::post(Loops::Get().Next(), [task] { RunPosted(*task); });
  }

  // A stream the peer reset, or a connection that ended, ends the answer
  // for its holder too. Outside the session's lock.
  void WatchGone() {
    on_gone_.emplace(st_->gone.get_token(), [this] { End(); });
  }

 private:
  // The answer is over: sent, or its stream gone. The first call comes
  // while the session is sure to be there (before the release, or from
  // the session's own `gone`).
  void End() {
    std::vector<std::function<void()>> on_end;
    {
      base::MutexLock l(mu_);
      if (ended_) return;
      ended_ = true;
      on_end.swap(on_end_);
    }
    {
      // The body's share of the budget goes back with the answer.
      base::MutexLock l(s_->mu_);
      st_->hold.reset();
    }
    for (auto& f : on_end) f();
  }
  // The handler's end, once: the session may go after it.
  void Release() {
    if (released_.exchange(true)) return;
    auto release = std::move(release_);
    if (release) release();
  }

  H2Session* const s_;
  const std::shared_ptr<StreamState> st_;
  Writer w_;
  std::function<void()> release_;
  base::WorkerPool& pool_;
  const HandlerLines::Caller caller_;  // the handler's, when it ran from the lines
  std::atomic<bool> sent_{false}, released_{false};
  base::Mutex mu_;
  bool ended_ GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> on_end_ GUARDED_BY(mu_);
  std::weak_ptr<DetachedStream> stream_ GUARDED_BY(mu_);  // once the answer streams
  // Last: it goes first, before what its callback uses.
  std::optional<std::stop_callback<std::function<void()>>> on_gone_;
};

std::shared_ptr<LaterAnswer> H2Session::Writer::AnswerLater() {
  base::WorkerPool* pool = base::WorkerPool::Current();
  if (on_loop_ || pool == nullptr) return nullptr;
  std::shared_ptr<Later> later;
  {
    base::MutexLock l(s_->mu_);
    if (started_ || detached_ || !release_ || st_->closed || s_->ended_) return nullptr;
    detached_ = started_ = true;
    st_->detached = true;
  }
  later = std::make_shared<Later>(s_, st_, head_, owner_, std::move(release_), *pool);
  later->WatchGone();
  return later;
}

// ---- the session

H2Session::Ready::Ready(H2Session* s, std::shared_ptr<StreamState> st, ServerRequest req, bool admission)
    : session_(s), stream_(std::move(st)), req_(std::move(req)), admission_(admission) {}
H2Session::Ready::~Ready() = default;

bool H2Session::Ready::Closed() const {
  base::MutexLock l(session_->mu_);
  return stream_->closed;
}

bool H2Session::Ready::Whole() const { return !stream_->body_deferred; }

bool H2Session::Ready::AskOnLoop(const std::function<bool(const ServerRequest&)>& on_loop) {
  if (admission_) return false;
  if (!stream_->body_deferred) return on_loop(req_);
  std::string& body = req_.msg.body();
  {
    base::MutexLock l(session_->mu_);
    StreamState& st = *stream_;
    // A call's body that is over: the handler will read it without waiting.
    if (!st.grpc || !st.body_end || st.body_refused != 0 || st.body_streamed || st.closed ||
        st.early.size() + st.pending.size() > kMaxLoopBody) {
      return false;
    }
    body.reserve(st.early.size() + st.pending.size());
    body.append(st.early);
    body.append(st.pending);
  }
  if (!on_loop(req_)) {
    std::string().swap(body);
    return false;
  }
  // Taken: the body stays the request's, as one read before its handler.
  base::MutexLock l(session_->mu_);
  StreamState& st = *stream_;
  if (!st.pending.empty()) {
    nghttp2_session_consume(session_->session_, st.id, st.pending.size());
    std::string().swap(st.pending);
    session_->Wake();
  }
  std::string().swap(st.early);
  st.body_deferred = false;
  return true;
}

bool H2Session::Ready::Run(const Handler& h, std::function<void()> release, bool on_loop) {
  if (admission_ && session_->Admit(stream_, req_)) return false;
  OwnerScope owner(session_->answers_, &req_, !on_loop);
  Writer w(session_, stream_, req_.msg.method() == bh::verb::head, std::move(release), on_loop, owner.slot());
  // Set before the handoff to this thread, never changed after.
  const bool deferred = stream_->body_deferred;
  if (deferred) {
    RegisterBody(&req_, [s = session_, st = stream_](ServerRequest& r, ResponseWriter& w) {
      return s->ReadDeferred(*st, r, w);
    });
    RegisterBodyParts(&req_, BodyParts{
                                 [s = session_, st = stream_] { return s->BeginStreamed(*st); },
                                 [s = session_, st = stream_](std::string& out, std::stop_token stop) {
                                   return s->ReadPart(*st, out, std::move(stop));
                                 },
                             });
  }
  bool threw = false;
  try {
    h(req_, w);
  } catch (const std::exception& e) {
    LogError("http2: handler for {} {} from {} threw: {}", std::string(req_.msg.method_string()), req_.path,
             req_.conn.remote_addr, e.what());
    threw = true;
  } catch (...) {
    LogError("http2: handler for {} {} from {} threw an exception of unknown type",
             std::string(req_.msg.method_string()), req_.path, req_.conn.remote_addr);
    threw = true;
  }
  if (deferred) {
    UnregisterBody(&req_);
    UnregisterBodyParts(&req_);
  }
  if (w.detached()) {
    // The stream's Finish releases the handler's share (and the body's hold).
    if (threw) {
      base::MutexLock l(session_->mu_);
      if (!stream_->closed && !session_->ended_) {
        nghttp2_submit_rst_stream(session_->session_, NGHTTP2_FLAG_NONE, stream_->id, NGHTTP2_INTERNAL_ERROR);
        session_->Wake();
      }
    }
    return true;
  }
  w.Finish(threw);
  // The body's share of the budget goes back with the handler's end.
  base::MutexLock l(session_->mu_);
  stream_->hold.reset();
  return false;
}

bool H2Session::Admit(const std::shared_ptr<StreamState>& stp, ServerRequest& r) {
  std::optional<AnswerOwner> owner = admission_->Ask(r);
  if (!owner) return false;
  base::MutexLock l(mu_);
  StreamState& st = *stp;
  if (st.closed || st.refused || ended_) return true;
  // A body whole by now needs no place.
  BodyShares::Place place;
  if (!st.body_end && !(place = admission_->shares.Take(*owner))) {
    // Past a bound: refused at once.
    Refuse(st, Refusal(429));
    Wake();
    return true;
  }
  // From here the loop reads the body as one read before its handler (its
  // bytes take their share of the budget as they come), and the request's
  // deadlines are the loop's again, with the admission's own limit.
  if (admission_->body_timeout.count() > 0 && !st.body_end) {
    st.read_deadline = std::min(st.read_deadline, After(clock_.SteadyNow(), admission_->body_timeout));
  }
  st.body_place = std::move(place);
  if (!st.hold) st.hold = std::make_unique<BodyBudget::Hold>(budget_);
  st.hold->SetOwner(*owner);
  st.parked.emplace(std::move(r));
  st.parked->msg.body().clear();
  st.msg = Request();
  st.dispatched = false;
  st.body_deferred = false;
  streams_next_stale_ = true;
  if (CollectPending(st) && st.body_end) Dispatch(st);
  Wake();
  return true;
}

bool H2Session::CollectPending(StreamState& st) {
  if (st.pending.empty()) return true;
  nghttp2_session_consume(session_, st.id, st.pending.size());
  if (!st.hold) st.hold = std::make_unique<BodyBudget::Hold>(budget_);
  if (!st.hold->Reserve(st.body_bytes, std::chrono::milliseconds(0))) {
    std::string().swap(st.pending);
    Refuse(st, Refusal(429));
    return false;
  }
  st.msg.body().append(st.pending);
  std::string().swap(st.pending);
  MoreBytes(st);
  return true;
}

void H2Session::AskAdmission() {
  for (int32_t id : undecided_) {
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    StreamState& st = *it->second;
    if (!st.undecided || st.refused || st.closed) continue;
    st.undecided = false;
    Dispatch(st, true);
  }
  undecided_.clear();
}

bool H2Session::ReadDeferred(StreamState& st, ServerRequest& r, ResponseWriter& w) {
  int refused = 0;
  std::string& body = r.msg.body();
  st.hold->SetOwner(AnswerOwnerOf(r));
  if (st.content_length && !st.hold->Reserve(*st.content_length, kBodyBudgetWait)) {
    refused = 429;
  } else {
    base::MutexLock l(mu_);
    // What came before the handler: counted by the hold already.
    body.append(st.early);
    std::string().swap(st.early);
    for (;;) {
      if (st.body_refused != 0) {
        refused = st.body_refused;
        break;
      }
      if (!st.pending.empty()) {
        const size_t n = st.pending.size();
        if (st.hold->held() < body.size() + n) {
          // Room for this and the next bytes, waited for without the lock:
          // the connection's loop goes on meanwhile.
          l.Unlock();
          bool room = st.hold->Reserve(body.size() + n + kBodyBudgetStep, kBodyBudgetWait);
          l.Lock();
          if (!room) {
            refused = 429;
            break;
          }
          continue;
        }
        body.append(st.pending);
        st.pending.clear();
        nghttp2_session_consume(session_, st.id, n);
        MoreBytes(st);  // the window given back: the client may send again
        Wake();
        continue;
      }
      if (st.body_end) return true;
      if (st.closed || st.refused || st.body_discard || ended_) return false;
      cv_.Wait(l);
    }
  }
  if (!w.Started()) (void)w.Send(Refusal(refused));
  return false;
}

bool H2Session::BeginStreamed(StreamState& st) {
  base::MutexLock l(mu_);
  if (st.answered || st.body_refused != 0) return false;
  st.body_streamed = true;
  return true;
}

base::Result<bool> H2Session::ReadPart(StreamState& st, std::string& out, std::stop_token stop) {
  std::stop_callback wake(stop, [this] {
    base::MutexLock l(mu_);
    cv_.NotifyAll();
  });
  base::MutexLock l(mu_);
  if (!st.early.empty()) {
    // What came before the handler, its window given back already.
    out.append(st.early);
    std::string().swap(st.early);
    return true;
  }
  for (;;) {
    if (!st.pending.empty()) {
      const size_t n = st.pending.size();
      out.append(st.pending);
      st.pending.clear();
      nghttp2_session_consume(session_, st.id, n);
      MoreBytes(st);  // the window given back: the client may send again
      Wake();
      return true;
    }
    if (st.body_end) return false;
    if (st.closed || st.refused || st.body_discard || ended_) {
      return Unavailable("http2: read request of " + info_.remote_addr + ": stream closed");
    }
    if (stop.stop_requested()) return Cancelled("http2: reading the request stopped");
    cv_.Wait(l);
  }
}

H2Session::H2Session(const ServerOptions& o, ConnInfo info, base::clock::Clock& clock, BodyBudget& budget,
                     std::shared_ptr<AnswerBudget> answers, bool defer_body, std::function<void()> wake,
                     std::shared_ptr<PerKey> cert_streams, const BodyAdmission* admission)
    : opts_(o), info_(std::move(info)), clock_(clock), budget_(budget), answers_(std::move(answers)),
      defer_body_(defer_body),
      wake_(std::move(wake)), cert_streams_(std::move(cert_streams)), admission_(admission) {
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, Callbacks::OnFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::OnStreamClose);
  nghttp2_session_callbacks_set_send_data_callback(cbs, Callbacks::SendData);
  // A DATA frame with its header fills one TLS record (16 KB of plain
  // bytes) instead of spilling a few bytes into a record and a send of
  // their own.
  nghttp2_session_callbacks_set_data_source_read_length_callback(
      cbs, [](nghttp2_session*, uint8_t, int32_t, int32_t, int32_t, uint32_t, void*) -> ssize_t {
        constexpr ssize_t kRecord = 16 << 10, kFrameHeader = 9;
        return kRecord - kFrameHeader;  // nghttp2 lowers it to the windows
      });
  // The window goes back as bodies are taken (nghttp2_session_consume), so
  // a body nobody reads holds at most its stream's window.
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  base::MutexLock l(mu_);
  nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<uint32_t>(std::min<size_t>(opts_.max_header_bytes, UINT32_MAX))},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The stream limit goes in a frame of its own, whose ACK nghttp2 never
  // sees: a stream past an unacknowledged limit is refused alone
  // (RST_STREAM REFUSED_STREAM), past an acknowledged one the whole
  // connection would end.
  nghttp2_settings_entry limit[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opts_.http2_max_concurrent_streams}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, limit, std::size(limit));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 16 << 20);
  // The client acknowledges in order: an owed ACK first, then ours.
  owed_ack_.emplace(opts_.http2_peer_owes_settings_ack ? 0b101u : 0b10u);
  last_active_ = clock_.SteadyNow();
}

H2Session::~H2Session() {
  base::MutexLock l(mu_);
  ready_.clear();
  streams_.clear();
  nghttp2_session_del(session_);
  session_ = nullptr;
}

base::Status H2Session::Recv(const uint8_t* data, size_t n) {
  base::MutexLock l(mu_);
  if (ended_) return base::Status(kErrConnectionEnded, "http2: connection ended");
  ssize_t rv = 0;
  if (owed_ack_) {
    owed_ack_->Filter(data, n, [&](const uint8_t* d, size_t k) NO_THREAD_SAFETY_ANALYSIS {
      rv = nghttp2_session_mem_recv(session_, d, k);
      return rv >= 0;
    });
    if (owed_ack_->Settled()) owed_ack_.reset();
  } else {
    rv = nghttp2_session_mem_recv(session_, data, n);
  }
  if (rv < 0) return Unavailable(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
  return OkStatus();
}

base::Status H2Session::Send(std::string& out, size_t max) {
  base::MutexLock l(mu_);
  if (ended_) return OkStatus();
  send_out_ = &out;
  send_max_ = max;
  while (out.size() < max) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      send_out_ = nullptr;
      return Unavailable(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
    }
    if (n == 0) break;  // nothing more, or a batch filled by DATA frames
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  send_out_ = nullptr;
  return OkStatus();
}

bool H2Session::Alive() {
  base::MutexLock l(mu_);
  return !ended_ && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_));
}

bool H2Session::WantWrite() {
  base::MutexLock l(mu_);
  return !ended_ && nghttp2_session_want_write(session_);
}

std::vector<std::unique_ptr<H2Session::Ready>> H2Session::TakeReady() {
  base::MutexLock l(mu_);
  if (!undecided_.empty()) AskAdmission();
  return std::move(ready_);
}

std::vector<std::stop_source> H2Session::TakeGone() {
  base::MutexLock l(mu_);
  return std::move(gone_);
}

void H2Session::FinalGoaway() {
  drain_deadline_ = kNever;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
}

void H2Session::EndAll() {
  base::MutexLock l(mu_);
  ended_ = true;
  for (auto& [id, st] : streams_) {
    st->closed = true;
    st->cert_share.reset();
    st->DropOut();
    Gone(*st);
  }
  cv_.NotifyAll();
}

void H2Session::MoreBytes(StreamState& st) {
  if (opts_.per_read_timeout.count() > 0) st.next_bytes_deadline = After(clock_.SteadyNow(), opts_.per_read_timeout);
}

void H2Session::Gone(StreamState& st) {
  if (st.gone_fired) return;
  st.gone_fired = true;
  gone_.push_back(st.gone);
}

std::chrono::steady_clock::time_point H2Session::CheckDeadlines(std::chrono::steady_clock::time_point now) {
  base::MutexLock l(mu_);
  if (ended_) return kNever;
  TimePoint next = kNever;
  // Deadlines only move later or go while none was set earlier: the
  // streams (250 watches on a connection) are looked over only when one
  // may be due.
  const bool look = streams_next_stale_ || now >= streams_next_;
  for (auto& [id, st] : streams_) {
    if (!look) break;
    if ((!st->dispatched || (st->body_deferred && !st->body_end)) && !st->refused) {
      // Bytes its handler has not taken may hold the client back (its
      // window): the wait for the next ones counts only once they are taken.
      // So does a gRPC message's: bytes not taken may be its rest.
      TimePoint due = std::min({st->read_deadline, st->header_deadline,
                                st->pending.empty() ? st->next_bytes_deadline : kNever,
                                st->pending.empty() ? st->message_deadline : kNever});
      if (now >= due) {
        // A request that does not arrive in time is dropped.
        st->refused = true;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        cv_.NotifyAll();
      } else {
        next = std::min(next, due);
      }
    }
    if (st->write_deadline != kNever) {
      if (now >= st->write_deadline) {
        st->write_timed_out = true;
        cv_.NotifyAll();
        if ((st->detached || st->whole) && !st->closed) {
          // No handler waits for a detached or a whole answer: the reset is
          // ours.
          st->write_deadline = kNever;
          nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
          st->closed = true;
          st->DropOut();
          Gone(*st);
        }
      } else {
        next = std::min(next, st->write_deadline);
      }
    }
  }
  if (look) {
    streams_next_ = next;
    streams_next_stale_ = false;
  } else {
    next = streams_next_;
  }
  if (drain_deadline_ != kNever) {
    if (now >= drain_deadline_) {
      FinalGoaway();
    } else {
      next = std::min(next, drain_deadline_);
    }
  } else if (!draining_ && streams_.empty() && opts_.idle_timeout.count() > 0) {
    TimePoint idle = last_active_ + opts_.idle_timeout;
    if (now >= idle) {
      // Two steps, so no request is lost on the way: a GOAWAY that lets
      // everything through and a PING; once the PING comes back (or after a
      // while) the client has seen it, and the last GOAWAY names the last
      // stream it started.
      draining_ = true;
      drain_deadline_ = now + kDrainTime;
      nghttp2_submit_shutdown_notice(session_);
      nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, kDrainPing);
      next = std::min(next, drain_deadline_);
    } else {
      next = std::min(next, idle);
    }
  }
  return next;
}

void H2Session::Dispatch(StreamState& st, bool admission) {
  auto it = streams_.find(st.id);
  if (it == streams_.end()) return;
  st.dispatched = true;
  if (st.parked) {
    // Admitted, and its body is whole now.
    ServerRequest r = std::move(*st.parked);
    st.parked.reset();
    r.msg.body() = std::move(st.msg.body());
    st.body_place.reset();
    ready_.push_back(std::make_unique<Ready>(this, it->second, std::move(r)));
    return;
  }
  Request msg = std::move(st.msg);
  msg.method_string(st.method);
  msg.target(st.method == "CONNECT" && st.path.empty() ? st.authority : st.path);
  msg.version(20);
  if (msg.find(bh::field::host) == msg.end() && !st.authority.empty()) msg.set(bh::field::host, st.authority);
  // The request has them now; a long stream (a watch) keeps no copies.
  std::string().swap(st.method);
  std::string().swap(st.path);
  std::string().swap(st.authority);
  auto sr = MakeServerRequest(std::move(msg), info_);
  if (!sr.ok()) {
    st.dispatched = false;
    st.body_deferred = false;
    Refuse(st, Refusal(400));
    return;
  }
  sr->gone = st.gone.get_token();
  if (st.body_deferred && !st.hold) st.hold = std::make_unique<BodyBudget::Hold>(budget_);
  ready_.push_back(std::make_unique<Ready>(this, it->second, std::move(sr).value(), admission));
}

void H2Session::Refuse(StreamState& st, Response res) {
  st.refused = true;
  if (st.answered) return;
  const int status = res.result_int();
  st.out = std::move(res.body());
  st.out_off = 0;
  st.out_eof = true;
  st.reset_after_answer = true;
  res.content_length(st.out.size());
  SubmitAnswer(st, status, res.base(), true);
}

void H2Session::DropBodyRest(StreamState& st) {
  // Some clients take a reset while they send as a failure and lose the
  // answer, so a short rest is let in and thrown away.
  st.body_discard = true;
  if (!st.pending.empty()) {
    nghttp2_session_consume(session_, st.id, st.pending.size());
    st.pending.clear();
  }
  if (!st.content_length || *st.content_length > kDrainBytes) st.reset_after_answer = true;
}

void H2Session::HoldAnswer(StreamState& st, int status, bh::fields headers, bool with_body) {
  st.answered = true;
  if (st.body_deferred && !st.body_end && !st.body_streamed) DropBodyRest(st);
  st.held_head.emplace(StreamState::HeldHead{status, std::move(headers), with_body});
}

int H2Session::SubmitAnswer(StreamState& st, int status, const bh::fields& headers, bool with_body) {
  // Names lower-cased here; values stay in `headers` (nghttp2 copies both
  // before this returns).
  const size_t count = static_cast<size_t>(std::distance(headers.begin(), headers.end()));
  boost::container::small_vector<std::pair<std::string, std::string_view>, kInlineFields> kv;
  kv.reserve(count + 1);
  const std::string status_text = std::to_string(status);
  kv.emplace_back(":status", status_text);
  for (const auto& f : headers) {
    std::string name(f.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ConnectionSpecific(name)) continue;
    kv.emplace_back(std::move(name), std::string_view(f.value().data(), f.value().size()));
  }
  boost::container::small_vector<nghttp2_nv, kInlineFields> nva;
  nva.reserve(kv.size());
  for (auto& [n, v] : kv) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(n.data()),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                             NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prd{};
  prd.source.ptr = &st;
  prd.read_callback = Callbacks::ReadBody;
  st.answered = true;
  if (st.body_deferred && !st.body_end && !st.body_streamed) DropBodyRest(st);
  int rv = nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), with_body ? &prd : nullptr);
  if (rv != 0) LogWarning("http2: answer stream {} to {}: {}", st.id, info_.remote_addr, nghttp2_strerror(rv));
  return rv;
}

void H2Session::ReleaseHead(StreamState& st) {
  if (!st.held_head) return;
  StreamState::HeldHead h = std::move(*st.held_head);
  st.held_head.reset();
  if (st.closed || ended_) return;
  (void)SubmitAnswer(st, h.status, h.headers, h.with_body);
  Wake();
}

}  // namespace unicorv::base::http::internal

namespace unicorv::base::http {

void HoldHead(ResponseWriter& w) {
  if (auto* h2 = dynamic_cast<internal::H2Session::Writer*>(&w)) h2->HoldHead();
}

base::Status SetTrailers(ResponseWriter& w, bh::fields trailers) {
  auto* h2 = dynamic_cast<internal::H2Session::Writer*>(&w);
  if (h2 == nullptr) return FailedPrecondition("http: trailers need an HTTP/2 answer");
  return h2->SetTrailers(std::move(trailers));
}

}  // namespace unicorv::base::http
