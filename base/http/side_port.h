// A port of short requests beside a component's main one: health checks,
// metrics, configuration, profiles, a node agent's own API. Whatever a
// client leaves waiting there has a deadline and holds no handler thread,
// so that a few clients that stall cannot keep the cluster's own probes
// (or anyone's short request) waiting for the handlers:
// - a request's header must be whole within kSidePortReadTimeout of its
//   first byte;
// - a body that did not come with its header is read on its connection's
//   loop, whole within kSidePortReadTimeout, counted against its sender
//   (BodySender) at most 32 at once and 1,024 in all, past which it is
//   answered 429 with Retry-After;
// - a body holds at most kSidePortBodyBytes (larger: 413), so the bodies
//   the port admits hold at most a quarter of its body budget: senders at
//   their share leave another's body room in it;
// - an answer the client stops taking ends its connection once nothing of
//   it went for kSidePortWriteTimeout (the API server's write time-out), so
//   a client that never reads a large answer (metrics) holds its
//   connection and the answer's bytes no longer; one that keeps reading is
//   never cut;
// - the port holds at most kSidePortConns connections: one more ends the
//   one open longest, so the process's descriptors stay for the rest of it.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/http/http.h"

namespace unicorv::base::http {

inline constexpr std::chrono::seconds kSidePortReadTimeout{30};
inline constexpr std::chrono::seconds kSidePortWriteTimeout{60};
inline constexpr size_t kSidePortConns = 256;
inline constexpr size_t kSidePortBodyBytes = 64 << 10;

// The server options of such a port (no TLS: set it on the result).
ServerOptions SidePortOptions();

// `h` with its bodies read as above (a WithBodyPolicy handler): it finds
// each request's body whole in msg.body(), as without it.
Handler WithSidePortBodies(Handler h);

}  // namespace unicorv::base::http
