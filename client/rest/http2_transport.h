// The TLS sender of a transport configuration: HTTP/2 when the server picks
// "h2" by ALPN (offered before "http/1.1"), base/http's HTTP/1.1 otherwise.
// One HTTP/2 connection per host carries every concurrent request as its own
// stream; a server's GOAWAY sends new requests to a new connection. A
// stream the server refused unprocessed is sent once more on a fresh
// connection; streams lost with their connection fail with
// kErrConnectionReset, which the REST client retries for reads.
#pragma once

#include <memory>

#include "client/rest/http_client.h"

namespace unicorv::client::rest {

// HTTP/2 is off when "DISABLE_HTTP2" is set to anything non-empty; read
// when a transport is made.
bool HTTP2Disabled();

// HTTP/2-capable sender for https URLs (plain http goes through HTTP/1.1).
// With HTTP/2 disabled this is NewHTTPClient.
std::shared_ptr<HTTPClient> NewTLSTransport(HTTPClientOptions o);

}  // namespace unicorv::client::rest
