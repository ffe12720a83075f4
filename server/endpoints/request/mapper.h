// Ties a request context to the HTTP request it belongs to while that
// request is served: the outermost filter (WithRequestContext) registers an
// empty context, the filters below store grown ones with Update, and
// handlers read the current one with Get.
//
// Requests are told apart by the identity of their ServerRequest object, not
// by content: a request a handler copies or rebuilds has no context.
//
// Thread safety: a mapper is used by every request thread at once.
#pragma once

#include <memory>
#include <optional>
#include <unordered_map>

#include "base/http/handler.h"
#include "base/mutex.h"
#include "base/status.h"
#include "server/endpoints/request/context.h"

namespace unicorv::server::endpoints::request {

inline constexpr base::ErrorKind kNoContextAssociated{base::Code::kNotFound,
                                                      "No context associated"};

class RequestContextMapper {
 public:
  virtual ~RequestContextMapper() = default;
  // The request's current context; nullopt when it has none.
  virtual std::optional<Context> Get(const base::http::ServerRequest& req) const = 0;
  // Replaces the context of a request that has one; kNoContextAssociated
  // (and nothing stored) for any other.
  virtual base::Status Update(const base::http::ServerRequest& req, Context ctx) = 0;
};

std::shared_ptr<RequestContextMapper> NewRequestContextMapper();

// Wraps `h` so that each request has an empty context (no values, no
// deadline, never cancelled) in `mapper` while `h` runs, unless it has one
// already: a nested wrapper leaves the outer one in charge. The entry goes
// on every way out of `h`, an exception included. A mapper not made by
// NewRequestContextMapper ends the process here, when the chain is built.
base::http::Handler WithRequestContext(base::http::Handler h,
                                       std::shared_ptr<RequestContextMapper> mapper);

// Serves `copy`, a request copied to go on once its own handler call
// returned (its answer made later), through `h` with `ctx` as its context
// in `mapper` while `h` runs.
void ServeCopy(RequestContextMapper& mapper, base::http::ServerRequest& copy, Context ctx,
               const base::http::Handler& h, base::http::ResponseWriter& w);

}  // namespace unicorv::server::endpoints::request
