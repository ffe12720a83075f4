/*
 * Wraps a handler so that the request's context holds a parsed RequestInfo before the next handler
 * runs. The context must already be in the mapper: without one, or when parsing fails, the answer
 * is an internal error and the next handler is not called. An info already resolved at admission
 * is reused, but only if its resolver is this one or compares equal to it.
 */
#include "server/endpoints/filters/requestinfo.h"

#include "server/endpoints/handlers/responsewriters/errors.h"
#include "server/endpoints/request/admitted.h"

namespace unicorv::server::endpoints::filters {

namespace rw = handlers::responsewriters;

base::http::Handler WithRequestInfo(base::http::Handler next,
                                    std::shared_ptr<const request::RequestInfoFactory> resolver,
                                    std::shared_ptr<request::RequestContextMapper> mapper) {
  return [next = std::move(next), resolver = std::move(resolver), mapper = std::move(mapper)](
             base::http::ServerRequest& req, base::http::ResponseWriter& w) {
    std::optional<request::Context> ctx = mapper->Get(req);
    if (!ctx) {
      rw::InternalError(w, req, base::Internal("no context found for request"));
      return;
    }
    // The body's admission resolved the same request already.
    if (const request::AdmittedRequest* admitted = request::AdmittedOf(req);
        admitted && admitted->info && admitted->resolver &&
        (admitted->resolver == resolver || *admitted->resolver == *resolver)) {
      (void)mapper->Update(req, request::WithRequestInfo(*ctx, admitted->info));
      return next(req, w);
    }
    // Filled in place and put in the context only once parsing succeeded, so a failure leaves the
    // context as it was.
    auto info = std::make_shared<request::RequestInfo>();
    base::Status st = resolver->NewRequestInfo(req, *info);
    if (!st.ok()) {
      rw::InternalError(w, req, base::Internal("failed to create RequestInfo: " + st.message()));
      return;
    }
    (void)mapper->Update(req, request::WithRequestInfo(*ctx, std::move(info)));
    next(req, w);
  };
}

}  // namespace unicorv::server::endpoints::filters
