// Park: a filter's answer made later while a member of its chain waits on
// a remote holding no thread (endpoints/request/later.h), the request then
// served again on a handler thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/http/handler.h"
#include "server/authorization/authorizer/authorizer.h"
#include "server/endpoints/request/context.h"
#include "server/endpoints/request/later.h"
#include "server/endpoints/request/mapper.h"

namespace unicorv::server::endpoints::filters::internal {

// A request whose body may still come after its header: its copy would
// lack it, so it cannot be asked again later. One whose body the server
// read before its handler (its admission's, or its bytes in msg.body())
// has it whole.
bool BodyMayFollow(const base::http::ServerRequest& r);

// Whether a member of the filter's chain that would wait may do so holding
// no thread: the request's body is whole, or the pass is asked ahead of it.
bool MayWaitLater(const base::http::ServerRequest& r);

// Serves a request through the filter with the Later of its pass asked
// again.
using ServeAgain = std::function<void(base::http::ServerRequest&, base::http::ResponseWriter&,
                                      std::shared_ptr<request::Later>)>;

// Starts `later`'s wait with the request's answer made later: a copy of
// the request goes on through `serve` on a handler thread once the wait is
// over, with `ctx` in `mapper`. False when the answer cannot be made later.
// A pass asked ahead of its request starts no wait: it is told so, and
// true is returned.
bool Park(const base::http::ServerRequest& req, base::http::ResponseWriter& w, const request::Context& ctx,
          std::shared_ptr<request::Later> later, std::shared_ptr<request::RequestContextMapper> mapper,
          ServeAgain serve);

// Asks `authz` about `attrs` for a filter that may park: where the
// request may wait later and a member of the chain asks for a wait on a
// remote (none allowing it meanwhile), the request is parked through the
// ServeAgain `again` makes (only then) and none is returned. `later` is the pass's Later when the
// request is asked again, else null; once a wait is made it holds it.
// Where the answer cannot be made later, asked on this thread.
std::optional<authorization::authorizer::Decision> AuthorizeOrPark(
    const base::http::ServerRequest& req, base::http::ResponseWriter& w, const request::Context& ctx,
    const authorization::authorizer::Authorizer& authz, const authorization::authorizer::Attributes& attrs,
    std::shared_ptr<request::Later>& later, std::shared_ptr<request::RequestContextMapper> mapper,
    const std::function<ServeAgain()>& again);

}  // namespace unicorv::server::endpoints::filters::internal
