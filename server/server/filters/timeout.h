// The time-out of requests that are not long-running: the next handler runs
// on the request's thread under a child of the request context that ends at
// the deadline, which waits on the clock's timers, not on a thread. At the
// deadline a request that has not answered yet gets 504 with a ServerTimeout
// status (written at once, by a pool thread, while the handler may still
// run); one whose answer has begun is cut (AbortConnection). Either way the
// handler's context is cancelled and the filter returns only once the
// handler has returned, so whatever encloses it (the in-flight slot, the
// request and writer the handler still uses) stays held until the work has
// really stopped. Later writes of the handler fail with "http: Handler
// timeout".
#pragma once

#include <chrono>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "server/endpoints/request/mapper.h"
#include "server/server/filters/longrunning.h"

namespace unicorv::server::server::filters {

inline constexpr base::ErrorKind kHandlerTimeout{base::Code::kDeadlineExceeded, "http: Handler timeout"};
inline constexpr base::ErrorKind kHijacked{base::Code::kFailedPrecondition, "http: connection has been hijacked"};

inline constexpr std::chrono::seconds kRequestTimeout{60};

// Without a long-running check the next handler is returned unchanged.
// `clock` (null: the real one) and `timeout` are for tests.
base::http::Handler WithTimeoutForNonLongRunningRequests(base::http::Handler next, std::shared_ptr<endpoints::request::RequestContextMapper> contexts,
                                                         LongRunningRequestCheck long_running,
                                                         base::clock::Clock* clock = nullptr,
                                                         base::clock::Duration timeout = kRequestTimeout);

}  // namespace unicorv::server::server::filters
