#include "base/http/http.h"
#include "server/endpoints/filters/authentication.h"
#include "server/endpoints/filters/authorization.h"
#include "server/endpoints/filters/impersonation.h"
#include "server/endpoints/filters/requestinfo.h"
#include "server/server/config.h"
#include "server/server/filters/cors.h"
#include "server/server/filters/maxinflight.h"
#include "server/server/filters/panic.h"
#include "server/server/filters/timeout.h"

namespace unicorv::server::server {

base::http::Handler DefaultBuildHandlerChain(base::http::Handler director, const Config& c) {
  base::http::Handler h = std::move(director);
  h = endpoints::filters::WithAuthorization(std::move(h), c.RequestContextMapper, c.Authorizer);
  h = endpoints::filters::WithImpersonation(std::move(h), c.RequestContextMapper, c.Authorizer);
  // The audit stage (WithAudit with the "AdvancedAuditing" gate, else the
  // legacy audit lines) joins here once its filters exist.
  h = endpoints::filters::WithAuthentication(
      std::move(h), c.RequestContextMapper, c.Authenticator,
      c.SupportsBasicAuth ? endpoints::filters::UnauthorizedBasicAuth : endpoints::filters::Unauthorized);
  h = filters::WithCORS(std::move(h), c.CorsAllowedOriginList, {}, {}, {}, "true");
  h = filters::WithPanicRecovery(std::move(h));
  h = filters::WithTimeoutForNonLongRunningRequests(std::move(h), c.RequestContextMapper, c.LongRunningFunc);
  h = filters::WithMaxInFlightLimit(std::move(h), c.MaxRequestsInFlight, c.MaxMutatingRequestsInFlight,
                                    c.RequestContextMapper, c.LongRunningFunc);
  h = endpoints::filters::WithRequestInfo(std::move(h), NewRequestInfoResolver(c), c.RequestContextMapper);
  h = endpoints::request::WithRequestContext(std::move(h), c.RequestContextMapper);
  return h;
}

}  // namespace unicorv::server::server
