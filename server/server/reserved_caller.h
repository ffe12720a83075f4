// Whether the caller of a request waiting for a handler is one the handler
// queue keeps room for, known before authentication runs.
#pragma once

#include <string>

#include "base/http/http.h"

namespace unicorv::server::server {

// A client certificate the handshake verified against the client CAs that
// names an administrator or one of the cluster's components, or this
// server's own loopback client's token (`loopback_auth`, "Bearer ..."; empty
// when there is none). The queue's room is all it gives. What the
// certificate says is read once a connection and kept in its memo.
bool ReservedCaller(const base::http::ConnInfo& conn, const base::http::bh::fields& head,
                    const std::string& loopback_auth);

}  // namespace unicorv::server::server
