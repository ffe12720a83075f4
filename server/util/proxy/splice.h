// Both directions of an upgraded connection copied on the connections'
// event loops, so a joined session holds no thread: each
// direction keeps at most kHeld bytes read and not yet written and reads
// only while it has room, so a side that does not read holds the other back
// through its own flow control. One that copies nothing for kStallTimeout
// while a side waits for its peer to take what is held, or once the backend
// ended its sending, closes both connections: a client that stopped reading
// is let go as the server's answers let it go.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/http/http.h"
#include "base/http/ready.h"
#include "base/stop.h"
#include "server/util/proxy/spdy_streams.h"

namespace unicorv::server::util::proxy {

class Splice {
 public:
  static constexpr size_t kHeld = 64 << 10;
  static constexpr std::chrono::seconds kStallTimeout{30};
  // Null unless both connections can be driven from a loop. With `streams`
  // every read is counted first: a stream past its share ends both. With
  // `rate` above 0 each direction copies at most that many bytes a second
  // (its next read waits on a timer, not on a thread).
  static std::shared_ptr<Splice> New(base::http::HijackedConn& client, base::http::HijackedConn& backend,
                                     SpdyStreamBudget::Session* streams, int64_t rate = 0);
  virtual ~Splice() = default;
  // Starts both copies; `at_end` runs once both ended (each ends the other's
  // sending side at its end; a failure or a stall closes both connections), on a
  // connection's loop, never inside a copy's step: it may drop the
  // connections.
  virtual void Start(std::function<void()> at_end) = 0;
};

}  // namespace unicorv::server::util::proxy
