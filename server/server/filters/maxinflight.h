// The in-flight limit: two pools of request slots, one for reads (get, list,
// watch) and one for writes. A request that finds its pool full is refused
// at once with 429 and "Retry-After: 1"; nothing queues. Long-running
// requests take no slot.
#pragma once

#include "base/http/http.h"
#include "server/endpoints/request/mapper.h"
#include "server/server/filters/longrunning.h"

namespace unicorv::server::server::filters {

// A limit of 0 leaves that kind of request unlimited; with both 0 the next
// handler is returned unchanged. `long_running` may be empty. The slot is
// given back when the next handler returns or throws.
base::http::Handler WithMaxInFlightLimit(base::http::Handler next, int non_mutating_limit, int mutating_limit,
                                         std::shared_ptr<endpoints::request::RequestContextMapper> contexts, LongRunningRequestCheck long_running);

// 500 "Internal Server Error: <quoted request URI>", `why` logged: a chain
// built without the filters that store the context or the request info.
void BadChain(const base::http::ServerRequest& r, base::http::ResponseWriter& w, std::string_view why);

}  // namespace unicorv::server::server::filters
