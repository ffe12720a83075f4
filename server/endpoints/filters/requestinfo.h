// The request-information filter: parses each request's method and URL once
// into a RequestInfo and stores it in the request context, where every later
// stage reads it.
#pragma once

#include <memory>

#include "base/http/http.h"
#include "server/endpoints/request/mapper.h"
#include "server/endpoints/request/requestinfo.h"

namespace unicorv::server::endpoints::filters {

base::http::Handler WithRequestInfo(base::http::Handler next,
                                    std::shared_ptr<const request::RequestInfoFactory> resolver,
                                    std::shared_ptr<request::RequestContextMapper> mapper);

}  // namespace unicorv::server::endpoints::filters
