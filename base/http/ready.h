// A taken-over connection driven by one of the process's event loops, so no
// thread of its own waits on the peer: tries that never wait, and a function
// run on the loop once a try that found nothing may go on.
//
//   auto* r = base::http::AsReady(*conn);    // null: use the blocking calls
//   auto n = r->TryRead(buf, sizeof(buf));    // kErrWouldBlock: nothing yet
//   r->WhenReadable([...] { /* try again */ });
//
// Every connection the server or the client takes over is one.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::base::http {

class HijackedConn;

// Nothing to read yet, or no room to write: wait with WhenReadable or
// WhenWritable.
inline constexpr base::ErrorKind kErrWouldBlock{base::Code::kUnavailable, "http: the connection would block"};

// Thread-safe.
class ReadyConn {
 public:
  // Up to `n` bytes without waiting: 0 at the end, kErrWouldBlock when
  // nothing came yet, Unavailable on failure or after Close.
  virtual base::Result<size_t> TryRead(char* buf, size_t n) = 0;
  // As much of `data` as goes without waiting; kErrWouldBlock when nothing
  // went.
  virtual base::Result<size_t> TryWrite(std::string_view data) = 0;
  // `f` runs once on the connection's loop when the last TryRead (TryWrite)
  // that would block may go on, or once the connection failed or closed; at
  // most one of each waits at a time. `f` must not block.
  virtual void WhenReadable(std::function<void()> f) = 0;
  virtual void WhenWritable(std::function<void()> f) = 0;
  // Runs `f` soon on the connection's loop, never inside the call.
  virtual void Post(std::function<void()> f) = 0;
  // Whether the calling thread is the connection's loop.
  virtual bool OnLoop() const = 0;

 protected:
  ~ReadyConn() = default;
};

// `c` driven without blocking, or null when it cannot be. The connection
// may be used both ways at once: its blocking calls still work.
ReadyConn* AsReady(HijackedConn& c);

// A connected plain socket as a taken-over connection (and a ReadyConn),
// so that a server can copy between it and a client on the loops. Owns
// `fd`; `peer` names it in errors.
std::unique_ptr<HijackedConn> AdoptSocket(int fd, std::string peer);

}  // namespace unicorv::base::http
