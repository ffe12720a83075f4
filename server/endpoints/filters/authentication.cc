#include "server/endpoints/filters/authentication.h"

#include <array>

#include "base/http/answer_later.h"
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

namespace {

namespace authn = authentication::authenticator;

// A request whose body may still come after its header: its copy would
// lack it, so it cannot be asked again later.
bool BodyMayFollow(const base::http::ServerRequest& r) {
  if (r.msg.chunked()) return true;
  auto it = r.msg.find(base::http::bh::field::content_length);
  return it != r.msg.end() && r.msg.body().empty() && it->value() != "0";
}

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
    } else if (!later && !(tell && ctx && !BodyMayFollow(req))) {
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
        if (Park(req, w, *ctx, std::move(later))) return;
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
    if (!token.empty() && r.user->GetName() != authentication::user::kAnonymous) vouched->Vouch(token);
    req.msg.erase(base::http::bh::field::authorization);
    if (ctx) (void)mapper->Update(req, request::WithUser(*ctx, r.user));
    if (tell) counter->WithLabelValues({CompressUsername(r.user->GetName())})->Inc();
    next(req, w);
  }

  // Starts `later`'s wait with the request's answer made later: a copy of
  // the request goes on on a handler thread once the wait is over. False
  // when the answer cannot be made later.
  bool Park(const base::http::ServerRequest& req, base::http::ResponseWriter& w, const request::Context& ctx,
            std::shared_ptr<authn::Later> later) const {
    auto answer = base::http::AnswerLater(w);
    if (!answer) return false;
    struct Parked {
      std::shared_ptr<const Authenticating> self;
      base::http::ServerRequest copy;
      request::Context ctx;
      std::shared_ptr<base::http::LaterAnswer> answer;
      std::shared_ptr<authn::Later> later;
    };
    auto p = std::make_shared<Parked>(Parked{shared_from_this(), req, ctx, answer, later});
    auto wait = std::move(later->wait);
    later->wait = nullptr;
    std::shared_ptr<void> kept = wait([p, by = later->wait_by](std::shared_ptr<const void> found) {
      p->answer->Post([p, found = std::move(found), by]() mutable {
        p->later->found = std::move(found);
        p->later->found_by = by;
        base::http::LaterWriter lw(p->answer);
        request::ServeCopy(*p->self->mapper, p->copy, p->ctx,
                           [p](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
                             p->self->Serve(r, w, p->later);
                           },
                           lw);
        lw.Flush();
        if (!lw.Answered()) (void)p->answer->Send(base::http::PlainError(500, "500 Internal Server Error"));
      });
    });
    // The wait's state lives as long as the answer; its end lets both go.
    answer->OnEnd([kept = std::move(kept)] {});
    return true;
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
