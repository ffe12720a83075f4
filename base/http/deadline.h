// One client exchange under an overall time limit: connecting, sending and
// reading the whole answer. Past it the exchange is cancelled (its
// connection closed) and the error is DeadlineExceeded.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/http/http.h"

namespace unicorv::base::http {

// `timeout` 0 or less: no limit.
base::Result<Response> DoWithin(Client& client, std::string_view url, Request req, std::chrono::nanoseconds timeout);

}  // namespace unicorv::base::http
