#include "server/server/body_admission.h"

#include <utility>

#include "base/http/body.h"
#include "server/authentication/user/privileged.h"
#include "server/endpoints/filters/authentication.h"
#include "server/endpoints/filters/authorization.h"
#include "server/endpoints/filters/impersonation.h"
#include "server/endpoints/filters/requestinfo.h"
#include "server/endpoints/request/admitted.h"
#include "server/endpoints/request/context.h"
#include "server/endpoints/request/later.h"
#include "server/endpoints/request/mapper.h"
#include "server/endpoints/request/thread_watch.h"

namespace unicorv::server::server {
namespace {

namespace http = base::http;

// What the filters said of the request asked about on this thread.
struct Verdict {
  const http::ServerRequest* asked = nullptr;  // the request itself, not the filters' copy
  std::optional<http::AnswerOwner> owner;      // the user, known once authenticated
  bool passed = false;
  // For the request's own chain, when the authentication left the header
  // as it was (but for the credentials the filter takes out itself).
  std::shared_ptr<endpoints::request::AdmittedRequest> admitted;
};
thread_local Verdict* asked = nullptr;

// The same header fields in the same order, Authorization left out.
bool SameFields(const http::Request& a, const http::Request& b) {
  auto skip = [](const http::Request& m, http::Request::const_iterator it) {
    while (it != m.end() && it->name() == http::bh::field::authorization) ++it;
    return it;
  };
  auto i = skip(a, a.begin());
  auto j = skip(b, b.begin());
  while (i != a.end() && j != b.end()) {
    if (i->name_string() != j->name_string() || i->value() != j->value()) return false;
    i = skip(a, std::next(i));
    j = skip(b, std::next(j));
  }
  return i == a.end() && j == b.end();
}

// Drops what the filters write: their refusal is given by the chain itself.
class Discard final : public http::ResponseWriter {
 public:
  base::Status Send(http::Response) override {
    started_ = true;
    return base::OkStatus();
  }
  base::Status StartStream(int, http::bh::fields) override {
    started_ = true;
    return base::OkStatus();
  }
  base::Status WriteChunk(std::string_view) override { return base::OkStatus(); }
  bool Started() const override { return started_; }

 private:
  bool started_ = false;
};

}  // namespace

std::function<std::optional<http::AnswerOwner>(http::ServerRequest&)> BodyAdmission(const Config& c) {
  auto contexts = c.RequestContextMapper;
  auto resolver = NewRequestInfoResolver(c);
  http::Handler h = [contexts, authorizer = c.Authorizer.get()](http::ServerRequest& r, http::ResponseWriter&) {
    if (!asked) return;
    asked->passed = true;
    if (asked->admitted) {
      auto ctx = contexts->Get(r);
      if (ctx && ctx->User() && ctx->Info() == asked->admitted->info) {
        asked->admitted->authorizer = authorizer;
        asked->admitted->authorized = ctx->User();
      }
    }
  };
  h = endpoints::filters::WithAuthorization(std::move(h), contexts, c.Authorizer);
  h = endpoints::filters::WithImpersonation(std::move(h), contexts, c.Authorizer);
  // The share is the user's who sent the request, as the answer budget's.
  h = [next = std::move(h), contexts, resolver, authenticator = c.Authenticator.get()](http::ServerRequest& r,
                                                                                     http::ResponseWriter& w) {
    auto ctx = contexts->Get(r);
    if (asked && ctx && ctx->User()) {
      asked->owner = http::AnswerOwner{ctx->User()->GetName(), authentication::user::IsAdminOrComponent(*ctx->User())};
      if (ctx->Info() && asked->asked && SameFields(r.msg, asked->asked->msg)) {
        asked->admitted = std::make_shared<endpoints::request::AdmittedRequest>();
        asked->admitted->resolver = resolver;
        asked->admitted->info = ctx->Info();
        asked->admitted->authenticator = authenticator;
        asked->admitted->authenticated = ctx->User();
      }
    }
    next(r, w);
  };
  // The request's own pass counts its user and logs what went wrong.
  h = endpoints::filters::WithAuthentication(std::move(h), contexts, c.Authenticator, nullptr,
                                             endpoints::filters::Telling::kAskOnly);
  h = endpoints::filters::WithRequestInfo(std::move(h), resolver, contexts);
  // The request's own deadline: what the filters ask here (a token webhook,
  // say) waits no longer than the request itself may take.
  // On the real clock the thread's watch keeps that deadline: no timer of
  // its own each request.
  h = [next = std::move(h), contexts, timeout = c.RequestTimeout](http::ServerRequest& r, http::ResponseWriter& w) {
    namespace request = endpoints::request;
    auto parent = contexts->Get(r);
    if (!parent) return next(r, w);
    base::clock::Clock& clock = parent->Clock();
    request::ThreadWatch* watch = &clock == &base::clock::RealClock::Get()
                                      ? request::ThreadWatch::Mine(request::ThreadWatch::Use::kRequest)
                                      : nullptr;
    std::pair<request::Context, request::CancelFunc> timed;
    if (watch != nullptr) {
      const auto due = clock.SteadyNow() + timeout;
      timed = request::WithWatchedDeadline(*parent, due, &clock);
      watch->Begin(timed.second, due);
    } else {
      timed = request::WithTimeout(*parent, timeout, &clock);
    }
    struct End {
      request::ThreadWatch* watch;
      const request::CancelFunc& cancel;
      ~End() {
        if (watch != nullptr) watch->End();
        cancel();
      }
    } end{watch, timed.second};
    (void)contexts->Update(r, timed.first);
    next(r, w);
  };
  h = endpoints::request::WithRequestContext(std::move(h), contexts);
  return [h = std::move(h)](http::ServerRequest& r) -> std::optional<http::AnswerOwner> {
    // The filters change what they pass on (the credentials go): a copy.
    http::ServerRequest copy = r;
    Verdict v;
    v.asked = &r;
    struct Asking {
      Verdict* before;
      ~Asking() { asked = before; }
    } asking{std::exchange(asked, &v)};
    Discard w;
    endpoints::request::Ahead ahead;
    {
      endpoints::request::AskingAhead asking_ahead(&ahead);
      h(copy, w);
    }
    if (ahead.would_wait) {
      // A filter would wait on a remote (a review): the body is read first,
      // holding no thread, and the request's own chain waits for the remote
      // holding none either. Its share is the user's when known, else its
      // sender's.
      if (v.admitted) {
        r.admitted = std::move(v.admitted);
      } else {
        r.admitted = std::make_shared<endpoints::request::AdmittedRequest>();
      }
      return v.owner.value_or(http::BodySender(r));
    }
    if (!v.passed || w.Started()) return std::nullopt;
    if (v.admitted && v.admitted->authorized) r.admitted = std::move(v.admitted);
    return v.owner.value_or(http::AnswerOwner{});
  };
}

}  // namespace unicorv::server::server
