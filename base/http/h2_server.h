// HTTP/2 on a connection whose TLS handshake chose "h2": one loop thread
// moves bytes between the socket and the session, each request's handler
// runs on a thread of its own.
//
// Internal to base/http.
#pragma once

#include <stop_token>

#include "base/clock/clock.h"
#include "base/http/body_budget.h"
#include "base/http/conn.h"
#include "base/http/http.h"

namespace unicorv::base::http::internal {

// Serves until the peer goes, the session ends, a time-out closes it or
// `stop` is requested; returns once every handler has returned.
// `budget` bounds the request bodies held, the server's over all
// connections; with `defer_body` requests go to `h` before their bodies.
void ServeHttp2(Stream& s, const ConnInfo& info, std::stop_source stop, const Handler& h, const ServerOptions& o,
                base::clock::Clock& clock, BodyBudget& budget, bool defer_body);

}  // namespace unicorv::base::http::internal
