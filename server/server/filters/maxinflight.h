// The in-flight limit: two pools of request seats, one for reads (get, list,
// watch) and one for writes, shared out per user. A request that finds no
// seat is refused at once with 429 and "Retry-After: 1"; nothing queues.
// Long-running requests take no seat.
//
// Each user holds at most an eighth of a pool; a quarter of it is kept for
// the cluster's administrators and its own components
// (user::IsAdminOrComponent), who are held to no one user's share (the
// components share one identity); and the last part of what the others
// share is for a user holding little (base::ShareBounds::Fair). So a few
// users whose requests hang (a service behind the aggregator that never
// answers) fill their own shares, not the pool: the components, the
// administrators and one more user's request still get a seat.
#pragma once

#include "base/http/http.h"
#include "server/endpoints/request/mapper.h"
#include "server/server/filters/longrunning.h"

namespace unicorv::server::server::filters {

// Runs after authentication: the seat is the context's user's (a request
// without one counts as the user ""). A limit of 0 (or less) leaves that kind of
// request unlimited; with neither above 0 the next handler is returned unchanged.
// `long_running` may be empty. The seat is given back when the next handler
// returns or throws, or, for an answer left for later, once it went.
base::http::Handler WithMaxInFlightLimit(base::http::Handler next, int non_mutating_limit, int mutating_limit,
                                         std::shared_ptr<endpoints::request::RequestContextMapper> contexts, LongRunningRequestCheck long_running);

// A user's share of a pool of `limit` seats: an eighth, at least one.
int InFlightPerUser(int limit);

// 500 "Internal Server Error: <quoted request URI>", `why` logged: a chain
// built without the filters that store the context or the request info.
void BadChain(const base::http::ServerRequest& r, base::http::ResponseWriter& w, std::string_view why);

}  // namespace unicorv::server::server::filters
