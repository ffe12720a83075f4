// The rest of a streamed answer (Client::Open) read without waiting, from
// the connection's loop, and relayed so to a detached answer: a relay that
// waits on both sides (a followed log, a proxied stream) holds no thread.
//
//   auto body = base::http::TakeReadyBody(**stream);  // null: read it with Next
//   base::http::RelayBody(std::move(body), base::http::DetachStream(w), r.gone);
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/status.h"

namespace unicorv::base::http {

class BodyStream;
class DetachedStream;

// Thread-safe; one call at a time.
class ReadyBody {
 public:
  virtual ~ReadyBody() = default;
  // Appends the body bytes here already to `out`: true when some came,
  // false at the end, kErrWouldBlock (ready.h) while nothing came, another
  // error once the answer failed (and after Close).
  virtual base::Result<bool> TryNext(std::string& out) = 0;
  // `f` runs once on the connection's loop when a TryNext that would block
  // may go on, or once the connection failed or closed. `f` must not block.
  virtual void WhenReadable(std::function<void()> f) = 0;
  // Ends the connection: a waiting WhenReadable runs, later tries fail.
  virtual void Close() = 0;
};

// What is left of `s`'s body, taken to be read without waiting; null (and
// `s` untouched) for streams of other makers and streams already over or
// failed. `s` fails after it; its connection is not pooled again.
std::unique_ptr<ReadyBody> TakeReadyBody(BodyStream& s);

// Copies `body` into `out` on the connections' loops until the body ends
// or fails (then `out` is finished) or `out`'s peer is gone (then `body`
// is closed), also when `gone` fires. What the body has at once is
// gathered into one write of up to 32 KiB; while `out` holds more than its
// limit unsent, nothing more is read, so a client that reads slowly holds
// the backend back through its flow control.
void RelayBody(std::unique_ptr<ReadyBody> body, std::shared_ptr<DetachedStream> out, std::stop_token gone = {});

}  // namespace unicorv::base::http
