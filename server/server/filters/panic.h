// Panic recovery and response logging: every request is wrapped in a
// response logger whose line is written when the request leaves; an
// exception escaping the next handler is reported to the process's panic
// handlers and answered 500, and the server goes on serving.
#pragma once

#include "base/http/http.h"

namespace unicorv::server::server::filters {

// The answer to a request whose handler threw, when it had not answered yet;
// one whose answer had begun is cut (AbortConnection).
base::http::Handler WithPanicRecovery(base::http::Handler next);

}  // namespace unicorv::server::server::filters
