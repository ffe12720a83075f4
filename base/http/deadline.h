// One client exchange under an overall time limit: connecting, sending and
// reading the whole answer. Past it the exchange is cancelled (its
// connection closed) and the error is DeadlineExceeded.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/http/http.h"

namespace unicorv::base::http {

// `timeout` 0 or less: no limit.
base::Result<Response> DoWithin(Client& client, std::string_view url, Request req, std::chrono::nanoseconds timeout);

// The same, also ended by the caller's `cancel` (the client's Cancelled
// error then), with the limit timed on `clock`.
base::Result<Response> DoWithin(Client& client, std::string_view url, Request req, std::chrono::nanoseconds timeout,
                                std::stop_token cancel, base::clock::Clock& clock);

}  // namespace unicorv::base::http
