// The bound on a server's handler threads. A server runs each request's
// handler on a pool of threads: `threads` are kept however idle (none by
// default), more start while requests wait, up to
// `max_threads` (0: DefaultHandlerBudget), and past them requests queue,
// starting no thread, at most `max_queued`; a request beyond them is
// answered "429 Too Many Requests" with Retry-After at once. A handler that
// takes its connection over (Hijack) is out of the count for the rest of
// its run, as is one serving a session (base::WorkerPool::Session); one
// waiting in a base::WorkerPool::Blocking counts, but should every handler
// wait so while requests queue, one more thread starts for them.
// A thread beyond `threads` that idles for `idle_exit` ends, so a burst's
// threads are soon gone and an idle server holds none.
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

#include <chrono>
#include <cstddef>
#include <functional>

#include "base/http/http.h"

namespace unicorv::base::http {

struct HandlerPool {
  size_t threads = 0;
  size_t max_threads = 0;
  size_t max_queued = 4096;
  std::chrono::milliseconds idle_exit{2000};
  // Added to the nice value of each pool thread (base::SetThreadNice);
  // answers made on a loop keep the loop's.
  int nice = 0;
  std::function<bool(const ServerRequest&)> on_loop;
};

// Four handler threads per usable core, sixteen at least.
size_t DefaultHandlerBudget();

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
