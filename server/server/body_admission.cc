#include "server/server/body_admission.h"

#include <utility>

#include "server/authentication/user/privileged.h"
#include "server/endpoints/filters/authentication.h"
#include "server/endpoints/filters/authorization.h"
#include "server/endpoints/filters/impersonation.h"
#include "server/endpoints/filters/requestinfo.h"
#include "server/endpoints/request/context.h"
#include "server/endpoints/request/mapper.h"
#include "server/endpoints/request/thread_watch.h"

namespace unicorv::server::server {
namespace {

namespace http = base::http;

// What the filters said of the request asked about on this thread.
struct Verdict {
  std::optional<http::AnswerOwner> owner;  // the user, known once authenticated
  bool passed = false;
};
thread_local Verdict* asked = nullptr;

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

std::function<std::optional<http::AnswerOwner>(const http::ServerRequest&)> BodyAdmission(const Config& c) {
  auto contexts = c.RequestContextMapper;
  http::Handler h = [](http::ServerRequest&, http::ResponseWriter&) {
    if (asked) asked->passed = true;
  };
  h = endpoints::filters::WithAuthorization(std::move(h), contexts, c.Authorizer);
  h = endpoints::filters::WithImpersonation(std::move(h), contexts, c.Authorizer);
  // The share is the user's who sent the request, as the answer budget's.
  h = [next = std::move(h), contexts](http::ServerRequest& r, http::ResponseWriter& w) {
    auto ctx = contexts->Get(r);
    if (asked && ctx && ctx->User()) {
      asked->owner = http::AnswerOwner{ctx->User()->GetName(), authentication::user::IsAdminOrComponent(*ctx->User())};
    }
    next(r, w);
  };
  // The request's own pass counts its user and logs what went wrong.
  h = endpoints::filters::WithAuthentication(std::move(h), contexts, c.Authenticator, nullptr,
                                             endpoints::filters::Telling::kAskOnly);
  h = endpoints::filters::WithRequestInfo(std::move(h), NewRequestInfoResolver(c), contexts);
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
  return [h = std::move(h)](const http::ServerRequest& r) -> std::optional<http::AnswerOwner> {
    // The filters change what they pass on (the credentials go): a copy.
    http::ServerRequest copy = r;
    Verdict v;
    struct Asking {
      Verdict* before;
      ~Asking() { asked = before; }
    } asking{std::exchange(asked, &v)};
    Discard w;
    h(copy, w);
    if (!v.passed || w.Started()) return std::nullopt;
    return v.owner.value_or(http::AnswerOwner{});
  };
}

}  // namespace unicorv::server::server
