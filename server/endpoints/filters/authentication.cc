#include "server/endpoints/filters/authentication.h"

#include <array>

#include "base/log.h"
#include "base/metrics/metrics.h"
#include "server/authentication/user/user.h"
#include "server/endpoints/request/admitted.h"
#include "server/endpoints/request/context.h"

namespace unicorv::server::endpoints::filters {
namespace {

std::shared_ptr<base::metrics::CounterVec>& AuthenticatedUserCounter() {
  static auto& c = *new std::shared_ptr<base::metrics::CounterVec>([] {
    auto v = base::metrics::NewCounterVec(
        {.Name = "authenticated_user_requests",
         .Help = "Counter of authenticated requests broken out by username."},
        {"username"});
    base::metrics::DefaultRegistry().MustRegister(v);
    return v;
  }());
  return c;
}

}  // namespace

void RegisterMetrics() { (void)AuthenticatedUserCounter(); }

std::string CompressUsername(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kKnown = {
      "admin", "client", "corv_proxy", "corvlet", "system:serviceaccount:corv-system:default"};
  for (std::string_view k : kKnown) {
    if (name == k) return std::string(name);
  }
  return name.find('@') != std::string_view::npos ? "email_id" : "other";
}

void Unauthorized(base::http::ServerRequest&, base::http::ResponseWriter& w) {
  (void)w.Send(base::http::PlainError(401, "Unauthorized"));
}

void UnauthorizedBasicAuth(base::http::ServerRequest&, base::http::ResponseWriter& w) {
  base::http::Response res = base::http::PlainError(401, "Unauthorized");
  res.set(base::http::bh::field::www_authenticate, "Basic realm=\"corvane-master\"");
  (void)w.Send(std::move(res));
}

base::http::Handler WithAuthentication(base::http::Handler next,
                                       std::shared_ptr<request::RequestContextMapper> mapper,
                                       authentication::authenticator::RequestPtr auth,
                                       base::http::Handler failed, Telling telling,
                                       std::shared_ptr<base::http::KnownTokens> vouched) {
  RegisterMetrics();
  if (!failed) failed = Unauthorized;
  if (auth == nullptr) {
    base::LogError("Authentication is disabled: no authenticator is configured, every request is refused");
    return failed;
  }
  auto counter = AuthenticatedUserCounter();
  const bool tell = telling == Telling::kTell;
  base::http::Handler inner = [next = std::move(next), mapper, auth = std::move(auth),
                               failed = std::move(failed), counter, tell,
                               vouched = std::move(vouched)](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
    std::optional<request::Context> ctx = mapper->Get(req);
    // Taken before the authenticator, which may drop the header it used.
    std::string token;
    if (vouched) {
      if (auto t = base::http::BearerToken(req.msg)) token = *t;
    }
    authentication::authenticator::Response r;
    if (const request::AdmittedRequest* admitted = request::AdmittedOf(req);
        admitted && admitted->authenticated && admitted->authenticator == auth.get()) {
      // Authenticated by the body's admission, from the same header.
      r = authentication::authenticator::Response::Authenticated(admitted->authenticated);
    } else {
      r = auth->AuthenticateRequest(ctx ? *ctx : request::Context(), req);
    }
    if (tell && !r.error.ok()) {
      base::LogError("Unable to authenticate the request due to an error: {}", r.error.message());
    }
    if (!r.Succeeded()) {
      failed(req, w);
      return;
    }
    if (!token.empty() && r.user->GetName() != authentication::user::kAnonymous) vouched->Vouch(token);
    req.msg.erase(base::http::bh::field::authorization);
    if (ctx) (void)mapper->Update(req, request::WithUser(*ctx, r.user));
    if (tell) counter->WithLabelValues({CompressUsername(r.user->GetName())})->Inc();
    next(req, w);
  };
  return request::WithRequestContext(std::move(inner), std::move(mapper));
}

}  // namespace unicorv::server::endpoints::filters
