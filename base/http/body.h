// Request bodies read when the handler asks for them, and the bound on the
// bodies one server holds at once.
//
// A handler opts in with WithBodyPolicy: its server then hands it each
// request as soon as the header is read, and the handler reads the body
// with ReadBody once it wants it, so a request refused on its header (its
// credentials) costs no body.
//
// Thread safety: ReadBody may be called from any thread during the handler
// call of its request.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/http/answer_budget.h"
#include "base/http/http.h"

namespace unicorv::base::http {

struct BodyPolicy {
  // Hand each request to the handler once its header is read. An answer
  // that leaves the body unread closes the connection after it (HTTP/2:
  // resets the stream); "100 Continue" goes out when the body is read.
  bool defer = false;
  // The bytes of request bodies the server holds at once over all its
  // connections, from the start of a body's reading until its handler
  // returns (never below max_body_bytes). A body that finds no room within
  // a second is answered 429 with Retry-After.
  size_t max_bytes_in_flight = 256 << 20;
  // Of those bytes, what one owner of bodies holds at most, and the part
  // kept for owners with the reserve (AnswerOwner::reserved); 0: no such
  // bound. A body's owner is its admission's (`admit`) or, for one its
  // handler reads, the request's answer owner (SetAnswerOwner) as the read
  // begins; bodies of neither share the owner "". An owner holding little
  // finds room however many others hold their part (ShareBounds::Fair).
  size_t max_bytes_per_owner = 0;
  size_t reserved_bytes = 0;
  // With `defer`: asked on a handler thread, with the header alone, of
  // each request whose body has not all come with it. Nothing: the handler
  // gets the request now (it answers without the body, or reads or streams
  // it itself). An owner: the body is read where its connection is served,
  // within the request's read time-out, holding no handler thread, and the
  // handler gets the request once the body is whole, in msg.body(), with
  // whatever the admission left in its `admitted`. Unset: every deferred
  // body is the handler's to read.
  std::function<std::optional<AnswerOwner>(ServerRequest&)> admit;
  // The bodies so admitted and not yet whole: at most `max_bodies` at once
  // (0: no bound), `max_bodies_per_owner` of one owner, and the owners
  // without the reserve (AnswerOwner::reserved) hold at most
  // max_bodies - `reserved_bodies` together, the last of those places for
  // an owner with one body under way (base::ShareBounds::Fair's small
  // room, given a per-owner bound). A body past either bound is
  // answered 429 with Retry-After at once, as is one that finds no room in
  // max_bytes_in_flight.
  size_t max_bodies = 1024;
  size_t max_bodies_per_owner = 32;
  size_t reserved_bodies = 256;
  // An admitted body must come whole within this from its admission, or
  // the connection is closed (HTTP/2: the stream reset); for servers whose
  // read time-outs cannot bound a request's read (their requests last, as
  // watches do). 0: only the server's read time-outs bound it.
  std::chrono::milliseconds body_timeout{0};
};

// `h` carrying a body policy for the server it is given to (Server::New).
// A server given a plain handler reads each body before the handler runs,
// within the default budget.
Handler WithBodyPolicy(Handler h, BodyPolicy p);

// Whom a body still coming is counted against (BodyPolicy::admit) when its
// request names no one yet: the verified client certificate's name, else
// the peer's address.
AnswerOwner BodySender(const ServerRequest& r);

// Reads the body the server deferred into r.msg.body(); true once it is
// there (at once when nothing was deferred). false: it is not, and the
// answer went out on `w` (413 too large, 429 with Retry-After while the
// server holds too many bodies) or the connection failed; the handler then
// returns.
bool ReadBody(ServerRequest& r, ResponseWriter& w);

// Streams: an HTTP/2 request handed on before its body is read piecewise
// from now on (its answer may start while the body still comes, and the
// body's length is not bounded by max_body_bytes). false for any other
// request. Call it before the answer starts.
bool StreamBody(ServerRequest& r);
// What came of a streamed body since the last call, appended to `out`,
// waiting for some of it or its end: true when bytes came, false once the
// body is over. Unavailable when the stream or connection ended, Cancelled
// on `stop`, FailedPrecondition unless StreamBody said yes.
base::Result<bool> ReadBodyPart(ServerRequest& r, std::string& out, std::stop_token stop);
// Fields sent as trailers after a streamed HTTP/2 answer's body; set after
// StartStream and before the handler returns. FailedPrecondition otherwise
// (HTTP/1 answers carry none here).
base::Status SetTrailers(ResponseWriter& w, bh::fields trailers);
// Over HTTP/2, the head StartStream gives is held until the answer's first
// bytes or its end, so an answer that comes whole soon after (a unary gRPC
// call's) leaves in one write with it; before StartStream. Elsewhere none.
void HoldHead(ResponseWriter& w);

namespace internal {

// What WithBodyPolicy makes; Server::New looks for it.
struct PolicyHandler {
  Handler h;
  BodyPolicy policy;
  void operator()(ServerRequest& r, ResponseWriter& w) const { h(r, w); }
};

// The reading of a deferred body, known to ReadBody by the request's
// identity while its handler runs.
using BodyReadFn = std::function<bool(ServerRequest&, ResponseWriter&)>;
void RegisterBody(const ServerRequest* r, BodyReadFn read);
void UnregisterBody(const ServerRequest* r);
// The piecewise reading of a streamed body, by the request's identity.
struct BodyParts {
  std::function<bool()> begin;
  std::function<base::Result<bool>(std::string&, std::stop_token)> read;
};
void RegisterBodyParts(const ServerRequest* r, BodyParts parts);
void UnregisterBodyParts(const ServerRequest* r);

}  // namespace internal
}  // namespace unicorv::base::http
