// Park: a filter's answer made later while a member of its chain waits on
// a remote holding no thread (endpoints/request/later.h), the request then
// served again on a handler thread.
#pragma once

#include <functional>
#include <memory>

#include "base/http/handler.h"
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

}  // namespace unicorv::server::endpoints::filters::internal
