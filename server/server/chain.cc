#include "base/http/http.h"
#include "server/audit/filters/audit.h"
#include "server/endpoints/filters/authentication.h"
#include "server/endpoints/filters/authorization.h"
#include "server/endpoints/filters/impersonation.h"
#include "server/endpoints/filters/requestinfo.h"
#include "server/server/config.h"
#include "server/server/filters/answer_owner.h"
#include "server/server/filters/cors.h"
#include "server/server/filters/longrunning_limit.h"
#include "server/server/filters/maxinflight.h"
#include "server/server/filters/panic.h"
#include "server/server/filters/timeout.h"
#include "server/util/feature/feature_gate.h"

namespace unicorv::server::server {
namespace {

// Lists of one user made at the same time: the answer budget counts an
// answer once made, so this bounds what lists asked for all at once hold
// before the first of them is counted.
constexpr int kListsMadeAtOncePerUser = 4;

}  // namespace

base::http::Handler DefaultBuildHandlerChain(base::http::Handler director, const Config& c) {
  base::http::Handler h = std::move(director);
  h = endpoints::filters::WithAuthorization(std::move(h), c.RequestContextMapper, c.Authorizer);
  h = endpoints::filters::WithImpersonation(std::move(h), c.RequestContextMapper, c.Authorizer);
  // Which audit stage: decided when the chain is built.
  if (util::feature::DefaultFeatureGate().Enabled(util::feature::kAdvancedAuditing)) {
    h = audit::filters::WithAudit(std::move(h), c.RequestContextMapper, c.AuditBackend, c.AuditPolicyChecker,
                                  c.LongRunningFunc);
  } else {
    h = audit::filters::WithLegacyAudit(std::move(h), c.RequestContextMapper, c.LegacyAuditWriter);
  }
  h = filters::WithAnswerOwner(std::move(h), c.RequestContextMapper, kListsMadeAtOncePerUser,
                               base::clock::RealClock::Get(), c.LongRunningFunc);
  h = filters::WithLongRunningLimitPerUser(std::move(h), c.MaxLongRunningRequestsPerUser, c.RequestContextMapper,
                                          c.LongRunningFunc);
  // Seats are the authenticated user's: a request refused 401 takes none.
  h = filters::WithMaxInFlightLimit(std::move(h), c.MaxRequestsInFlight, c.MaxMutatingRequestsInFlight,
                                    c.RequestContextMapper, c.LongRunningFunc);
  h = endpoints::filters::WithAuthentication(
      std::move(h), c.RequestContextMapper, c.Authenticator,
      c.SupportsBasicAuth ? endpoints::filters::UnauthorizedBasicAuth : endpoints::filters::Unauthorized,
      endpoints::filters::Telling::kTell, c.KnownTokens);
  h = filters::WithCORS(std::move(h), c.CorsAllowedOriginList, {}, {}, {}, "true");
  h = filters::WithPanicRecovery(std::move(h));
  h = filters::WithTimeoutForNonLongRunningRequests(std::move(h), c.RequestContextMapper, c.LongRunningFunc, nullptr,
                                                   c.RequestTimeout);
  h = endpoints::filters::WithRequestInfo(std::move(h), NewRequestInfoResolver(c), c.RequestContextMapper);
  h = endpoints::request::WithRequestContext(std::move(h), c.RequestContextMapper);
  return h;
}

}  // namespace unicorv::server::server
