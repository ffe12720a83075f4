// The bound on a server's handler threads: a base::WorkerPool::Options, as
// every pool of the process has, with the handlers' defaults (HandlerBound).
// A server runs each request's handler on a pool of threads: `keep` are
// kept however idle (none by default), more start while requests wait, up
// to `max_threads` (DefaultHandlerBudget), and past them requests queue,
// starting no thread, at most `max_queue` (4096) and one a thread (the
// handler lines', below, are the bound); a request beyond them is
// answered "429 Too Many Requests" with Retry-After at once. A handler that
// takes its connection over (Hijack) is out of the count for the rest of
// its run, as is one serving a session (base::WorkerPool::Session); one
// waiting in a base::WorkerPool::Blocking counts, but should every handler
// wait so while requests queue, one more thread starts for them.
// A thread beyond `keep` that idles for `idle_exit` (2 s) ends, so a
// burst's threads are soon gone and an idle server holds none. `nice` is
// added to each pool thread's; answers made on a loop keep the loop's.
//
// Requests wait for a thread in one line per caller, as far as the
// connection shows who it is before a handler runs (HandlerKey: a verified
// client certificate, a bearer token, an address), and the lines are served
// in turn (HandlerLines); one caller waits with at most `max_queue_per_key`
// of them (0: no bound of its own), past which only its requests get 429.
// Callers `reserved` names (from the connection and header alone, on the
// loop) are held to the whole queue only, and `queue_reserve` of it is
// theirs. Given `known_tokens`, a bearer token is a caller of its own only
// once the server's authentication vouched for it there; before, its
// request waits in its address's line (a reserved caller's in its own).
//
// A request `on_loop` accepts runs its handler on its connection's event
// loop instead, with no hand-off to a pool thread and back: for handlers
// that answer at once, never waiting on a lock held for long, on I/O or on
// another thread, since every connection of that loop waits meanwhile. It
// is asked only of requests whose whole body (if any) came with them (over
// HTTP/1 also without 100-continue or an upgrade), and of HTTP/2 gRPC calls
// under a deferring body policy whose body all came before their handler
// (up to 64 KiB; on_loop sees it in msg.body(), and one it takes keeps it
// there, not streamed); their answers queue in
// memory whatever their size and the loop sends them without blocking.
// Over HTTP/1 such a request's connection cannot be taken over (Hijack)
// nor its answer detached. Unset: none.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/http/http.h"
#include "base/worker_pool.h"

namespace unicorv::base::http {

class KnownTokens;

// Four handler threads per usable core, sixteen at least.
size_t DefaultHandlerBudget();

// The handlers' pool as a server has it unless told otherwise: threads
// named "http-handler", DefaultHandlerBudget of them at most, 4096 requests
// queued at most, idle ones beyond `keep` ending after 2 s.
base::WorkerPool::Options HandlerBound();

// Set the fields of `bound` that differ: `.bound = {...}` whole starts from
// a plain pool's defaults, not the handlers'.
struct HandlerPool {
  base::WorkerPool::Options bound = HandlerBound();
  size_t max_queue_per_key = 0;
  size_t queue_reserve = 0;
  std::function<bool(const ConnInfo&, const bh::fields&)> reserved;
  std::shared_ptr<const KnownTokens> known_tokens;
  std::function<bool(const ServerRequest&)> on_loop;
  // Given, with ServerOptions::max_conns_per_client_cert: the connections
  // of verified client certificates at once, all of them, shared out by
  // the certificate's name (its first common name) instead of certificate
  // by certificate. A name holds at most max_conns_per_client_cert of them;
  // the names `reserved` takes (asked with the connection alone) are held
  // to the whole only and a quarter of it is theirs; of the rest the last
  // part is for a name holding little (base::ShareBounds::Fair). So the
  // holders of a few names, however many certificates each, leave room for
  // those and one more. 0: each certificate its own share, no whole.
  size_t client_cert_conns = 0;
  // Given, with ServerOptions::max_streams_per_client_cert: the gRPC calls
  // of verified client certificates open at once, all of them, shared out
  // by name the same way (a name at most max_streams_per_client_cert, the
  // `reserved` names too, a quarter of the whole theirs, the small room of
  // the rest for a name holding little). 0: each certificate its own
  // share, no whole.
  size_t client_cert_calls = 0;
};

// `h` carrying a pool bound for the server it is given to (Server::New);
// it may wrap a WithBodyPolicy handler. Without one a server has the
// defaults.
Handler WithHandlerPool(Handler h, HandlerPool p);

namespace internal {
struct PoolHandler {
  Handler h;
  HandlerPool pool;
  void operator()(ServerRequest& r, ResponseWriter& w) const { h(r, w); }
};
}  // namespace internal

}  // namespace unicorv::base::http
