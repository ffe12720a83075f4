// Redirects whose location is made of the request's own URI.
//
// Thread safety: a pure function.
#pragma once

#include <string_view>

#include "base/http/http.h"

namespace unicorv::base::http {

// A redirect (`status`: 301, 302, ...) to `location`, with no body. A
// location too long for a header field (kMaxFieldBytes: the fields keep
// their lengths in 16 bits, and setting a longer one throws) is answered
// 414 "the request's URI is too long to redirect" instead.
Response RedirectTo(int status, std::string_view location);

}  // namespace unicorv::base::http
