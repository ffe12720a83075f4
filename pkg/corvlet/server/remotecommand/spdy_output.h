// What an exec or attach session sends its client over SPDY streams
// (output, error output, the status), queued so that the caller never
// waits on the client: each stream's bytes go into the session as its
// window and the session's send queue take them (SpdyStream::TryWrite), the
// rest waits here and goes on from the session's loop once the stream is
// writable again. One budget covers every stream: Full tells the copy to
// stop reading the engine while kPending waits, as the WebSocket channels
// do, so a client that reads nothing holds a bounded amount.
//
// Thread safety: every call from any thread; the callbacks run on the
// caller's thread or on the session's loop.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "machinery/util/httpstream/spdy/session.h"

namespace unicorv::pkg::corvlet::server::remotecommand {

class SpdyOutput : public std::enable_shared_from_this<SpdyOutput> {
 public:
  // What may wait here before Full says so.
  static constexpr size_t kPending = 64 << 10;

  // Its streams' number, for Queue; before anything is queued.
  size_t Add(std::shared_ptr<::unicorv::machinery::util::httpstream::spdy::SpdyStream> s);
  // Takes `data` whole, in order after what stream `i` has waiting. Fails
  // once the stream or its session ended (what waited is dropped then).
  base::Status Queue(size_t i, std::string_view data);
  // Whether kPending waits; then `room` runs once, when less does or every
  // stream ended.
  bool Full(std::function<void()> room);
  // Once everything queued went into the session (or its stream ended),
  // each stream is half-closed and `sent` runs, once.
  void CloseWhenSent(std::function<void()> sent);

 private:
  struct Out {
    std::shared_ptr<::unicorv::machinery::util::httpstream::spdy::SpdyStream> s;
    std::deque<std::string> q;
    size_t off = 0;  // of q.front(), sent
    bool armed = false;  // a WhenWritable is under way
    bool failed = false;
  };
  // Sends what stream `i` can take now; on its caller's thread.
  void Pump(size_t i);
  void Drop(Out& o) REQUIRES(mu_);  // what waits, uncounted

  base::Mutex mu_;
  std::vector<Out> outs_ GUARDED_BY(mu_);
  size_t pending_ GUARDED_BY(mu_) = 0;
  std::vector<std::function<void()>> rooms_ GUARDED_BY(mu_);
  std::function<void()> sent_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace unicorv::pkg::corvlet::server::remotecommand
