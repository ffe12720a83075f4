#include "server/server/filters/timeout.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/worker_pool.h"
#include "machinery/api/errors/errors.h"
#include "machinery/reflect/json.h"
#include "server/endpoints/request/thread_watch.h"
#include "server/server/filters/abort.h"

namespace unicorv::server::server::filters {
namespace {

namespace http = base::http;
namespace request = endpoints::request;
namespace errors = machinery::api::errors;

// Serialises the handler's writes (on the request's thread) against the
// deadline's answer (on a pool thread): the client gets the handler's answer
// or the 504, never both.
class TimeoutWriter final : public http::ResponseWriter {
 public:
  // Once `ended` fires (the deadline, or the client went away) the handler's
  // writes fail: it learns of the end at the same moment as the filter, and
  // whatever it writes then must not race the filter's answer.
  TimeoutWriter(http::ResponseWriter& w, std::stop_token ended) : w_(w), ended_(std::move(ended)) {}

  base::Status Send(http::Response res) override {
    base::MutexLock lock(mu_);
    if (timed_out_ || ended_.stop_requested()) return base::Status(kHandlerTimeout);
    if (hijacked_) return base::Status(kHijacked);
    wrote_ = true;
    return w_.Send(std::move(res));
  }
  base::Status StartStream(int status, http::bh::fields headers) override {
    base::MutexLock lock(mu_);
    if (timed_out_ || ended_.stop_requested()) return base::Status(kHandlerTimeout);
    if (hijacked_) return base::Status(kHijacked);
    wrote_ = true;
    return w_.StartStream(status, std::move(headers));
  }
  base::Status WriteChunk(std::string_view data) override {
    base::MutexLock lock(mu_);
    if (timed_out_ || ended_.stop_requested()) return base::Status(kHandlerTimeout);
    // A chunk needs a stream that StartStream began (and marked).
    return w_.WriteChunk(data);
  }
  bool Started() const override {
    base::MutexLock lock(mu_);
    return wrote_;
  }
  base::Result<std::unique_ptr<http::HijackedConn>> Hijack() override {
    base::MutexLock lock(mu_);
    if (timed_out_ || ended_.stop_requested()) return base::Status(kHandlerTimeout);
    auto conn = w_.Hijack();
    if (conn.ok()) hijacked_ = true;
    return conn;
  }

  // Answers 504 with the status when nothing was written; true when an
  // answer had begun and the connection must be cut instead.
  bool Timeout(const errors::StatusError& err) {
    base::MutexLock lock(mu_);
    timed_out_ = true;
    if (wrote_ || hijacked_) return true;
    auto status = err.Status();
    auto body = machinery::reflect::ToJson(status);
    http::Response res{http::bh::status::gateway_timeout, 11};
    res.set(http::bh::field::content_type, "application/json");
    res.body() = body.ok() ? *body + "\n" : std::string("{}\n");
    (void)w_.Send(std::move(res));
    return false;
  }

 private:
  http::ResponseWriter& w_;
  const std::stop_token ended_;
  mutable base::Mutex mu_;
  bool timed_out_ GUARDED_BY(mu_) = false;
  bool wrote_ GUARDED_BY(mu_) = false;
  bool hijacked_ GUARDED_BY(mu_) = false;
};

// The answer at the deadline, on a thread of the shared pool below while the
// handler goes on on the request's own. The filter hands it over to this only
// when the deadline passed while the handler ran; once the handler has
// returned, the filter decides itself.
struct DeadlineAnswer {
  base::Mutex mu;
  base::CondVar cv;
  bool handler_returned GUARDED_BY(mu) = false;
  bool running GUARDED_BY(mu) = false;
  bool answered GUARDED_BY(mu) = false;
  bool cut GUARDED_BY(mu) = false;
};

}  // namespace

http::Handler WithTimeoutForNonLongRunningRequests(http::Handler next, std::shared_ptr<endpoints::request::RequestContextMapper> contexts,
                                                   LongRunningRequestCheck long_running, base::clock::Clock* clock,
                                                   base::clock::Duration timeout) {
  if (!long_running) return next;
  return [next = std::move(next), contexts = std::move(contexts), long_running = std::move(long_running), clock,
          timeout](http::ServerRequest& r, http::ResponseWriter& w) {
    auto parent = contexts->Get(r);
    errors::StatusErrorPtr err;
    std::shared_ptr<const request::RequestInfo> info;
    if (!parent) {
      err = errors::NewInternalError(base::Internal("no context found for request during timeout"));
    } else if (!parent->Info()) {
      err = errors::NewInternalError(base::Internal("no request info found for request during timeout"));
    } else if (long_running(r, *parent->Info())) {
      return next(r, w);
    } else {
      info = parent->Info();  // its time-out status is made only when it times out
    }
    auto timeout_error = [&err, &info]() -> const errors::StatusError& {
      if (!err) err = errors::NewServerTimeout({info->APIGroup, info->Resource}, info->Verb, 0);
      return *err;
    };
    request::Context base_ctx = parent ? *parent : request::Context();
    base::clock::Clock& ctx_clock = clock != nullptr ? *clock : base_ctx.Clock();
    request::ThreadWatch* watch = &ctx_clock == &base::clock::RealClock::Get()
                                        ? request::ThreadWatch::Mine(request::ThreadWatch::Use::kRequest)
                                        : nullptr;
    std::pair<request::Context, request::CancelFunc> timed;
    if (watch != nullptr) {
      auto due = ctx_clock.SteadyNow() + timeout;
      timed = request::WithWatchedDeadline(base_ctx, due, &ctx_clock);
      watch->Begin(timed.second, due);
    } else {
      timed = request::WithTimeout(base_ctx, timeout, clock);
    }
    struct Unwatch {
      request::ThreadWatch* w;
      ~Unwatch() {
        if (w) w->End();
      }
    } unwatch{watch};
    request::Context ctx = timed.first;
    request::CancelFunc cancel = timed.second;
    if (parent) (void)contexts->Update(r, ctx);

    TimeoutWriter tw(w, ctx.Done());
    auto answer = std::make_shared<DeadlineAnswer>();
    // At the deadline the client is answered at once, not when the handler
    // gives up. The context ends on the clock's timer thread, where only a
    // hand-over may run.
    auto at_deadline = [answer, &tw, &ctx, &timeout_error] {
      {
        base::MutexLock lock(answer->mu);
        if (answer->handler_returned) return;
        answer->running = true;
      }
      bool deadline = base::Is(ctx.Err(), request::kDeadlineExceeded);
      bool cut = deadline && tw.Timeout(timeout_error());
      base::MutexLock lock(answer->mu);
      answer->running = false;
      answer->answered = deadline;
      answer->cut = cut;
      answer->cv.NotifyAll();
    };
    std::exception_ptr thrown;
    bool late;
    {
      std::stop_callback on_end(ctx.Done(), [&at_deadline] {
        // Refused only when thousands time out at once: the filter then
        // answers once the handler returns.
        (void)request::DeadlinePool().TrySubmit(at_deadline);
      });
      try {
        next(r, tw);
      } catch (...) {
        thrown = std::current_exception();
      }
      late = base::Is(ctx.Err(), request::kDeadlineExceeded);
    }
    bool answered;
    bool cut;
    {
      base::MutexLock lock(answer->mu);
      answer->handler_returned = true;
      answer->cv.Wait(lock, [&]() REQUIRES(answer->mu) { return !answer->running; });
      answered = answer->answered;
      cut = answer->cut;
    }
    // A handler that returned after its deadline gave up: what it wrote is
    // not a whole answer.
    if (late && !answered) cut = tw.Timeout(timeout_error());
    // The handler's context ends with its request.
    cancel();
    if (parent) (void)contexts->Update(r, *parent);
    if (thrown) std::rethrow_exception(thrown);
    if (cut) throw AbortConnection();
  };
}

}  // namespace unicorv::server::server::filters
