// The sender a REST request goes through: one call per HTTP exchange, with a
// body that is read piecewise (whole answers and watch streams alike).
//
// This is the seam for other transports: the default one speaks HTTP/1.1
// through base/http; wrappers (credentials, tracing) and other protocols
// implement the same interface.
//
// Thread safety: an HTTPClient may be used from any number of threads; a
// response body belongs to one reader, except that Close may come from
// another thread to end a Read in progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock/clock.h"
#include "base/http/tls_files.h"
#include "base/status.h"
#include "machinery/util/framer/io.h"
#include "machinery/util/net/http.h"

namespace unicorv::client::rest {

using Header = machinery::util::net::Header;
using BodyReader = machinery::util::framer::ReadCloser;

// A connection the peer reset. Reads that meet it are retried.
inline constexpr base::ErrorKind kErrConnectionReset{base::Code::kUnavailable, "connection reset by peer"};

struct HTTPRequest {
  std::string method;
  std::string url;  // absolute: scheme://host[:port]/path?query
  Header header;
  std::shared_ptr<const std::string> body;  // null: none
  std::stop_token cancel;
};

struct HTTPResponse {
  int status = 0;
  Header header;
  int64_t content_length = -1;  // -1: not declared
  std::unique_ptr<BodyReader> body;  // never null; closing it ends the exchange
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual base::Result<HTTPResponse> Do(const HTTPRequest& req) = 0;
};

struct HTTPClientOptions {
  std::optional<base::http::TlsFiles> tls;
  // The whole exchange, body included; 0: none. Ends in DeadlineExceeded.
  std::chrono::nanoseconds timeout{0};
  size_t max_idle_per_host = 25;
  base::clock::Clock* clock = nullptr;  // the time-out's; null: real
  // The proxy for a URL ("" direct); unset: always direct. Proxied https
  // requests use HTTP/1.1 through a CONNECT tunnel.
  std::function<base::Result<std::string>(std::string_view url)> proxy;
};

// The proxy from HTTP_PROXY / HTTPS_PROXY (or their lower-case forms), with
// NO_PROXY's names and address ranges going direct and loopback never proxied.
std::function<base::Result<std::string>(std::string_view url)> EnvironmentProxy();

// HTTP/1.1 (or TLS) through base/http's pooling client.
std::shared_ptr<HTTPClient> NewHTTPClient(HTTPClientOptions o);

// The process's client without TLS settings or time-out (HTTP/2 for https
// servers that offer it).
std::shared_ptr<HTTPClient> DefaultHTTPClient();

// Reads a body to its end (at most `limit` bytes when limit > 0).
base::Result<std::string> ReadAll(BodyReader& r, size_t limit = 0);

}  // namespace unicorv::client::rest
