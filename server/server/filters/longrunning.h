// The long-running check: requests it recognises (watches, proxies, exec
// and log streams ...) are neither counted by the in-flight limit nor timed
// out.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "base/http/http.h"
#include "server/endpoints/request/requestinfo.h"

namespace unicorv::server::server::filters {

using LongRunningRequestCheck =
    std::function<bool(const base::http::ServerRequest&, const endpoints::request::RequestInfo&)>;

// True when the verb is in `verbs`, or for a resource request whose
// subresource is in `subresources`.
LongRunningRequestCheck BasicLongRunningRequestCheck(std::set<std::string> verbs, std::set<std::string> subresources);

}  // namespace unicorv::server::server::filters
