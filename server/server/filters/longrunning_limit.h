// The per-user limit of long-running requests (watches, log follows, exec,
// attach, port-forward, proxies). They take no slot of the in-flight limit,
// so that a user's streams never starve everyone's short requests; instead
// each user holds at most so many at once, all users together at most
// eight times that, a quarter of it kept for the cluster's components (held
// to that whole alone) and the last part of the rest for a user holding
// few (base::ShareBounds::Fair); one more is refused at once with 429 and
// "Retry-After: 1". Requests that are not long-running pass untouched, and
// so do the cluster's administrators (group "system:masters"), whose
// identity the process's own components share.
#pragma once

#include <memory>

#include "base/http/http.h"
#include "server/endpoints/request/mapper.h"
#include "server/server/filters/longrunning.h"

namespace unicorv::server::server::filters {

// Runs after authentication: the user is the context's (requests without one
// count as one user ""). A limit of 0 or less, or no check, returns `next`
// unchanged. The count goes down when `next` returns; a stream that goes on
// after its handler returned counts until then only.
base::http::Handler WithLongRunningLimitPerUser(base::http::Handler next, int limit,
                                                std::shared_ptr<endpoints::request::RequestContextMapper> contexts,
                                                LongRunningRequestCheck long_running);

}  // namespace unicorv::server::server::filters
