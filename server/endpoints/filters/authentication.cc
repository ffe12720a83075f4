#include "server/endpoints/filters/authentication.h"

#include <array>

#include "base/log.h"
#include "base/metrics/metrics.h"
#include "server/authentication/user/user.h"
#include "server/endpoints/filters/park.h"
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

namespace {

namespace authn = authentication::authenticator;

struct Authenticating : std::enable_shared_from_this<Authenticating> {
  base::http::Handler next;
  std::shared_ptr<request::RequestContextMapper> mapper;
  authn::RequestPtr auth;
  base::http::Handler failed;
  std::shared_ptr<base::metrics::CounterVec> counter;
  bool tell;
  std::shared_ptr<base::http::KnownTokens> vouched;

  // `later`: the request's Later once an authenticator's wait was made for
  // it (the pass asked again), else null.
  void Serve(base::http::ServerRequest& req, base::http::ResponseWriter& w, std::shared_ptr<authn::Later> later) const {
    std::optional<request::Context> ctx = mapper->Get(req);
    // Taken before the authenticator, which may drop the header it used.
    std::string token;
    if (vouched) {
      if (auto t = base::http::BearerToken(req.msg)) token = *t;
    }
    authn::Response r;
    if (const request::AdmittedRequest* admitted = request::AdmittedOf(req);
        admitted && admitted->authenticated && admitted->authenticator == auth.get()) {
      // Authenticated by the body's admission, from the same header.
      r = authn::Response::Authenticated(admitted->authenticated);
    } else if (!later && !(ctx && (tell || request::AskedAhead()) && internal::MayWaitLater(req))) {
      r = auth->AuthenticateRequest(ctx ? *ctx : request::Context(), req);
    } else {
      // An authenticator that would wait on a remote waits holding no
      // thread: the pass it asked for is dropped and the chain asked again
      // once its wait is over.
      // On the stack until a wait is asked for: most passes ask for none.
      authn::Later first;
      authn::Later* l = later ? later.get() : &first;
      l->wait = nullptr;
      l->wait_by = nullptr;
      {
        authn::AskingLater asking(l);
        r = auth->AuthenticateRequest(*ctx, req);
      }
      if (l->wait) {
        if (!later) later = std::make_shared<authn::Later>(std::move(first));
        auto again = [self = shared_from_this()](base::http::ServerRequest& copy, base::http::ResponseWriter& out,
                                                 std::shared_ptr<authn::Later> asked) {
          self->Serve(copy, out, std::move(asked));
        };
        if (internal::Park(req, w, *ctx, std::move(later), mapper, std::move(again))) return;
        // The answer cannot be made later: asked on this thread.
        r = auth->AuthenticateRequest(*ctx, req);
      }
    }
    if (tell && !r.error.ok()) {
      base::LogError("Unable to authenticate the request due to an error: {}", r.error.message());
    }
    if (!r.Succeeded()) {
      failed(req, w);
      return;
    }
    // A request keyed by its certificate may have been authenticated by it
    // while its bearer header went unchecked: only a token that could have
    // named the user is vouched for.
    if (!token.empty() && !base::http::KeyedByCertificate(req.conn) &&
        r.user->GetName() != authentication::user::kAnonymous) {
      vouched->Vouch(token);
    }
    req.msg.erase(base::http::bh::field::authorization);
    if (ctx) (void)mapper->Update(req, request::WithUser(*ctx, r.user));
    if (tell) {
      // Looked up by view: the user's series costs no list of labels.
      const std::string name = CompressUsername(r.user->GetName());
      counter->With({name})->Inc();
    }
    next(req, w);
  }
};

}  // namespace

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
  auto a = std::make_shared<Authenticating>();
  a->next = std::move(next);
  a->mapper = mapper;
  a->auth = std::move(auth);
  a->failed = std::move(failed);
  a->counter = AuthenticatedUserCounter();
  a->tell = telling == Telling::kTell;
  a->vouched = std::move(vouched);
  base::http::Handler inner = [a = std::shared_ptr<const Authenticating>(std::move(a))](
                                  base::http::ServerRequest& req, base::http::ResponseWriter& w) {
    a->Serve(req, w, nullptr);
  };
  return request::WithRequestContext(std::move(inner), std::move(mapper));
}

}  // namespace unicorv::server::endpoints::filters
