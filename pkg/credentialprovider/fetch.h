// HTTP exchanges of the credential providers with their services: one
// request through a client, ended after a time-out, the answer's body kept
// out of every error and log line (it may hold credentials).
#pragma once

#include <chrono>
#include <string>

#include "base/http/http.h"
#include "base/status.h"

namespace unicorv::pkg::credentialprovider {

// A provider's client: its requests go through the proxy the environment
// names (HTTPS_PROXY or HTTP_PROXY, NO_PROXY's hosts and ranges direct;
// loopback never proxied).
base::http::ClientOptions ProviderClientOptions();

// One exchange; `timeout` 0: none. A time-out is DeadlineExceeded.
base::Result<base::http::Response> DoWithTimeout(base::http::Client& client, const std::string& url,
                                                 base::http::Request req, std::chrono::nanoseconds timeout);

// DoWithTimeout, and the body of a 200 answer; another status is
// kErrHttpStatus naming the status and the URL.
base::Result<std::string> FetchOk(base::http::Client& client, const std::string& url, base::http::Request req,
                                  std::chrono::nanoseconds timeout);

// A POST with the form body (application/x-www-form-urlencoded).
base::http::Request FormPost(const std::string& body);

// Listings are read page by page up to this many pages.
inline constexpr int kMaxListPages = 100;
// Whether a service's next-page link may be followed with the credentials
// sent to `base`: the same scheme, host and port.
bool SameOrigin(const std::string& base, const std::string& link);

}  // namespace unicorv::pkg::credentialprovider
