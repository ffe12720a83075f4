#include "pkg/corvapiserver/server/insecure_handler.h"

#include <unistd.h>

#include "base/http/body.h"
#include "base/http/pool.h"
#include "base/log.h"
#include "server/audit/filters/audit.h"
#include "server/authentication/user/user.h"
#include "server/endpoints/filters/authentication.h"
#include "server/endpoints/filters/requestinfo.h"
#include "server/server/filters/cors.h"
#include "server/server/filters/maxinflight.h"
#include "server/server/filters/panic.h"
#include "server/server/filters/timeout.h"
#include "server/util/feature/feature_gate.h"

namespace unicorv::pkg::corvapiserver::server {
namespace {

namespace gs = ::unicorv::server::server;
namespace authn = ::unicorv::server::authentication::authenticator;
namespace efilters = ::unicorv::server::endpoints::filters;

class Superuser final : public authn::Request {
 public:
  Superuser() {
    auto u = std::make_shared<::unicorv::server::authentication::user::DefaultInfo>();
    u->Name = "system:unsecured";
    u->Groups = {"system:masters", "system:authenticated"};
    user_ = u;
  }
  authn::Response AuthenticateRequest(const ::unicorv::server::endpoints::request::Context&,
                                      base::http::ServerRequest&) const override {
    authn::Response r;
    r.user = user_;
    r.ok = true;
    return r;
  }

 private:
  ::unicorv::server::authentication::user::InfoPtr user_;
};

}  // namespace

authn::RequestPtr InsecureSuperuser() { return std::make_shared<Superuser>(); }

base::http::Handler BuildInsecureHandlerChain(base::http::Handler handler, const gs::Config& c) {
  base::http::Handler h = std::move(handler);
  if (::unicorv::server::util::feature::DefaultFeatureGate().Enabled(::unicorv::server::util::feature::kAdvancedAuditing)) {
    h = ::unicorv::server::audit::filters::WithAudit(std::move(h), c.RequestContextMapper, c.AuditBackend,
                                                     c.AuditPolicyChecker, c.LongRunningFunc);
  } else {
    h = ::unicorv::server::audit::filters::WithLegacyAudit(std::move(h), c.RequestContextMapper, c.LegacyAuditWriter);
  }
  // Seats are shared out per user, so the limit sits inside authentication,
  // as on the secure chain.
  h = gs::filters::WithMaxInFlightLimit(std::move(h), c.MaxRequestsInFlight, c.MaxMutatingRequestsInFlight,
                                        c.RequestContextMapper, c.LongRunningFunc);
  h = efilters::WithAuthentication(std::move(h), c.RequestContextMapper, InsecureSuperuser(), efilters::Unauthorized);
  if (!c.CorsAllowedOriginList.empty()) {
    h = gs::filters::WithCORS(std::move(h), c.CorsAllowedOriginList, {}, {}, {}, "true");
  }
  h = gs::filters::WithPanicRecovery(std::move(h));
  h = gs::filters::WithTimeoutForNonLongRunningRequests(std::move(h), c.RequestContextMapper, c.LongRunningFunc,
                                                       nullptr, c.RequestTimeout);
  h = efilters::WithRequestInfo(std::move(h), gs::NewRequestInfoResolver(c), c.RequestContextMapper);
  h = ::unicorv::server::endpoints::request::WithRequestContext(std::move(h), c.RequestContextMapper);
  return h;
}

InsecureServer::~InsecureServer() {
  relay_.reset();
  if (server_) (void)server_->Stop();
  if (serve_.joinable()) serve_.join();
}

base::Result<std::unique_ptr<InsecureServer>> InsecureServer::NonBlockingRun(const options::InsecureServingInfo& info,
                                                                             base::http::Handler handler,
                                                                             std::stop_token stop,
                                                                             std::chrono::seconds write_timeout) {
  std::unique_ptr<InsecureServer> s(new InsecureServer());
  // The secure port's deadlines: a header, a request, an idle connection and
  // a write of its answer each end.
  base::http::ServerOptions o;
  o.max_header_bytes = 1 << 20;
  o.read_header_timeout = gs::kReadHeaderTimeout;
  o.read_timeout = gs::kReadTimeout;
  o.idle_timeout = gs::kIdleTimeout;
  o.write_timeout = write_timeout;
  // A body still coming is read on its connection's loop and the handler
  // gets the whole request, so bodies that never finish hold no handler
  // thread until the read time-out ends them. Every caller is the
  // superuser: they are held to the whole alone.
  base::http::HandlerPool pool;
  pool.bound.name = "api-insecure";
  auto served = base::http::WithHandlerPool(
      base::http::WithBodyPolicy(std::move(handler),
                                 {.defer = true,
                                  .admit = [](base::http::ServerRequest& r) -> std::optional<base::http::AnswerOwner> {
                                    base::http::AnswerOwner owner = base::http::BodySender(r);
                                    owner.reserved = true;
                                    return owner;
                                  }}),
      std::move(pool));
  UNICORV_ASSIGN_OR_RETURN(s->server_, base::http::Server::New(std::move(served), std::move(o)));
  auto fd = base::http::Listen(info.BindAddress);
  if (!fd.ok()) return fd.status().WithContext("failed to listen on " + info.BindAddress);
  s->address_ = base::http::LocalAddress(*fd);
  base::LogInfo("Serving insecurely on {}", info.BindAddress);
  auto* server = s->server_.get();
  int lfd = *fd;
  // The listener goes as soon as nothing accepts on it, so a connection
  // after the stop is refused instead of left queued.
  s->serve_ = std::jthread([server, lfd] {
    (void)server->Serve(lfd);
    ::close(lfd);
  });
  s->relay_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      stop, std::function<void()>([server] { server->RequestStop(); }));
  return s;
}

}  // namespace unicorv::pkg::corvapiserver::server
