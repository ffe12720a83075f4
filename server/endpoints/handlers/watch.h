// Serving an open watch: one frame per event on a chunked answer (JSON
// lines, or 4-byte length frames of protobuf), until the client leaves, the
// time-out passes or the watch ends. The watch is stopped on every way out.
#pragma once

#include <cstddef>
#include <memory>

#include "machinery/watch/watch.h"
#include "server/endpoints/handlers/rest.h"

namespace unicorv::server::endpoints::handlers {

// Over a WebSocket what the client sends is read and dropped; a frame or
// message larger than this closes the connection (1009).
inline constexpr size_t kWatchClientMessageBytes = 4 << 10;

// `timeout` 0: no end by time.
void ServeWatch(std::shared_ptr<machinery::watch::Interface> watch, const RequestScope& scope,
                base::http::ServerRequest& req, base::http::ResponseWriter& w, base::clock::Duration timeout);

}  // namespace unicorv::server::endpoints::handlers
