// Container runtime endpoints: "unix://" and an absolute socket path (a bare
// path is taken as one, with a deprecation warning). Only unix sockets are
// served or dialled; "tcp://" parses but is refused by both.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::pkg::corvlet::util {

struct ParsedEndpoint {
  std::string Protocol;  // "unix", "tcp", another scheme, or "" when none
  std::string Address;   // the socket path, or host:port for tcp
};

// The scheme and address of `endpoint`, read as a URL: a unix socket path
// has its "%XX" escapes decoded, and a malformed escape or a control byte
// fails the parse ("parse %q: ..."). Another scheme fails with
// "protocol %q not supported"; no scheme fails with "Using %q as endpoint is
// deprecated, please consider using full url format".
base::Result<ParsedEndpoint> ParseEndpoint(std::string_view endpoint);
// ParseEndpoint; when that finds no protocol, the same of `fallback` "://"
// `endpoint`, logging the deprecation warning when it parses.
base::Result<ParsedEndpoint> ParseEndpointWithFallbackProtocol(std::string_view endpoint, std::string_view fallback);

// The socket path to dial for `endpoint` ("only support unix socket
// endpoint" for anything but a unix socket). The gRPC target is
// GrpcTarget(path).
base::Result<std::string> GetAddressAndDialer(std::string_view endpoint);
std::string GrpcTarget(const std::string& socket_path);

// Makes `endpoint` ready for a server to listen on: a unix socket only; a
// file left at the path is removed first ("failed to unlink socket file
// %q: %v" when that fails for a reason other than its absence). Returns the
// socket path; the gRPC server listens on GrpcTarget(path) and reports the
// listen error itself.
base::Result<std::string> CreateListener(std::string_view endpoint);

}  // namespace unicorv::pkg::corvlet::util
