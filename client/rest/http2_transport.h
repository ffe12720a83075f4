// The TLS sender of a transport configuration: HTTP/2 when the server picks
// "h2" by ALPN (offered before "http/1.1"), base/http's HTTP/1.1 otherwise.
// One HTTP/2 connection per host carries every concurrent request as its own
// stream; a server's GOAWAY sends new requests to a new connection.
#pragma once

#include <memory>

#include "client/rest/http_client.h"

namespace unicorv::client::rest {

// A stream the server refused unprocessed (it sent GOAWAY first, or
// REFUSED_STREAM): safe to send again.
inline constexpr base::ErrorKind kErrStreamRefused{base::Code::kUnavailable, "http2: stream refused by the server"};

// HTTP/2 is off when "DISABLE_HTTP2" is set to anything non-empty; read
// when a transport is made.
bool HTTP2Disabled();

// HTTP/2-capable sender for https URLs (plain http goes through HTTP/1.1).
// With HTTP/2 disabled this is NewHTTPClient.
std::shared_ptr<HTTPClient> NewTLSTransport(HTTPClientOptions o);

}  // namespace unicorv::client::rest
