// CORS: requests from an allowed origin get the Access-Control-* headers on
// their answer, and a pre-flight (OPTIONS) from one is answered 204 here,
// before authentication.
//
// Origin patterns are regular expressions (RE2) matched against the whole
// origin, so "example\.com" allows only that origin and not
// "evil-example.com.attacker.net"; a pattern that does not compile ends the
// process when the filter is built. Requests from any other origin pass
// untouched, without CORS headers, so credentials are allowed only for
// listed origins.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/http/http.h"

namespace unicorv::server::server::filters {

// Absent lists take the defaults: methods POST, GET, OPTIONS, PUT, DELETE,
// PATCH; headers Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token,
// Authorization, X-Requested-With, If-Modified-Since; exposed headers Date.
// Without patterns the next handler is returned unchanged.
base::http::Handler WithCORS(base::http::Handler next, const std::vector<std::string>& allowed_origin_patterns,
                             std::optional<std::vector<std::string>> allowed_methods,
                             std::optional<std::vector<std::string>> allowed_headers,
                             std::optional<std::vector<std::string>> exposed_headers,
                             std::string allow_credentials);

}  // namespace unicorv::server::server::filters
