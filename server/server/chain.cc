#include "base/http/http.h"
#include "server/server/config.h"
#include "server/server/filters/cors.h"
#include "server/server/filters/maxinflight.h"
#include "server/server/filters/panic.h"
#include "server/server/filters/timeout.h"

namespace unicorv::server::server {
namespace {

namespace http = base::http;
namespace request = endpoints::request;

// Stores the request's RequestInfo in its context.
http::Handler WithRequestInfoStage(http::Handler next, std::shared_ptr<const request::RequestInfoFactory> resolver,
                                   std::shared_ptr<request::RequestContextMapper> mapper) {
  return [next = std::move(next), resolver = std::move(resolver), mapper = std::move(mapper)](
             http::ServerRequest& r, http::ResponseWriter& w) {
    auto ctx = mapper->Get(r);
    if (!ctx) return filters::BadChain(r, w, "no context found for request, handler chain must be wrong");
    auto info = std::make_shared<request::RequestInfo>();
    if (auto st = resolver->NewRequestInfo(r, *info); !st.ok()) {
      (void)w.Send(http::PlainError(500, "Internal Server Error: " + st.message()));
      return;
    }
    (void)mapper->Update(r, request::WithRequestInfo(*ctx, std::move(info)));
    next(r, w);
  };
}

// Authenticates the request; one that does not authenticate is answered 401.
http::Handler WithAuthenticationStage(http::Handler next, std::shared_ptr<request::RequestContextMapper> mapper,
                                      authentication::authenticator::RequestPtr auth, bool basic) {
  if (!auth) return next;
  return [next = std::move(next), mapper = std::move(mapper), auth = std::move(auth), basic](
             http::ServerRequest& r, http::ResponseWriter& w) {
    auto ctx = mapper->Get(r);
    if (!ctx) return filters::BadChain(r, w, "no context found for request, handler chain must be wrong");
    auto resp = auth->AuthenticateRequest(*ctx, r);
    if (!resp.Succeeded()) {
      auto res = http::PlainError(401, "Unauthorized");
      if (basic) res.set(http::bh::field::www_authenticate, "Basic realm=\"corvane-master\"");
      (void)w.Send(std::move(res));
      return;
    }
    r.msg.erase(http::bh::field::authorization);
    (void)mapper->Update(r, request::WithUser(*ctx, resp.user));
    next(r, w);
  };
}

}  // namespace

http::Handler DefaultBuildHandlerChain(http::Handler director, const Config& c) {
  http::Handler h = std::move(director);
  h = WithAuthenticationStage(std::move(h), c.RequestContextMapper, c.Authenticator, c.SupportsBasicAuth);
  h = filters::WithCORS(std::move(h), c.CorsAllowedOriginList, {}, {}, {}, "true");
  h = filters::WithPanicRecovery(std::move(h));
  h = filters::WithTimeoutForNonLongRunningRequests(std::move(h), c.RequestContextMapper, c.LongRunningFunc);
  h = filters::WithMaxInFlightLimit(std::move(h), c.MaxRequestsInFlight, c.MaxMutatingRequestsInFlight,
                                    c.RequestContextMapper, c.LongRunningFunc);
  h = WithRequestInfoStage(std::move(h), NewRequestInfoResolver(c), c.RequestContextMapper);
  h = request::WithRequestContext(std::move(h), c.RequestContextMapper);
  return h;
}

}  // namespace unicorv::server::server
