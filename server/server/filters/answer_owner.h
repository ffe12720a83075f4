// Names the user an answer is for, so the server's budget of answer bytes
// held for clients that have not read them is shared out per user.
#pragma once

#include <memory>

#include "base/http/http.h"
#include "server/endpoints/request/mapper.h"

namespace unicorv::server::server::filters {

// Runs after authentication: the user is the context's (requests without one
// count as one user ""). While the user's share or the whole is full a
// request waits a moment, then gets 429 with Retry-After.
base::http::Handler WithAnswerOwner(base::http::Handler next,
                                    std::shared_ptr<endpoints::request::RequestContextMapper> contexts);

}  // namespace unicorv::server::server::filters
