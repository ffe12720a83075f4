// The authorization filter: turns the context's user and request
// information into authorization attributes, asks the server's authorizer,
// and lets the request through, refuses it (403) or fails it (500).
#pragma once

#include <memory>

#include "base/http/http.h"
#include "server/authorization/authorizer/authorizer.h"
#include "server/endpoints/request/mapper.h"

namespace unicorv::server::endpoints::filters {

// Without an authorizer every request is refused with 403, the refusal
// naming the user and what was asked (and an error is logged once, here);
// the API server's authorization options never leave it without one.
base::http::Handler WithAuthorization(base::http::Handler next,
                                      std::shared_ptr<request::RequestContextMapper> mapper,
                                      authorization::authorizer::AuthorizerPtr authz);

// The attributes of the request the context belongs to; fails with "no
// RequestInfo found in the context" when it holds none. The exec, attach
// and portforward subresources of pods are asked for as "create" whatever
// the method (a GET upgrade too), so a right to read pods never runs a
// command in one.
base::Result<authorization::authorizer::AttributesRecord> GetAuthorizerAttributes(
    const request::Context& ctx);

}  // namespace unicorv::server::endpoints::filters
