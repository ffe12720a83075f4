#include "server/server/filters/panic.h"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/status_keeping_later.h"
#include "base/log.h"
#include "machinery/util/runtime/runtime.h"
#include "server/server/filters/abort.h"
#include "server/server/httplog/httplog.h"

namespace unicorv::server::server::filters {

namespace http = base::http;
namespace runtime = machinery::util::runtime;

namespace {

constexpr const char* kPanicked = "This request caused apisever to panic. Look in log for details.";

// What is caught goes to every panic handler and is named: the guard ends
// the request whatever CrashOnPanic says, so one bad request cannot end the
// server. `answer` runs before the stack is written: naming its frames can
// take longer than the request may.
template <typename Answer>
void Recover(std::string_view method, std::string_view target, Answer answer) {
  (void)runtime::ReportPanic();
  runtime::Panic p(std::current_exception());
  answer();
  base::LogError("APIServer panic'd on {} {}: {}\n{}\n", method, target, p.Text(), runtime::CallStack());
}

// An answer made later, whose work on the handlers' threads (Post) is
// guarded as the handler's own call is: a throw there answers 500.
// It keeps the status the answer goes out with for the request line.
class GuardedLater final : public http::StatusKeepingLater, public std::enable_shared_from_this<GuardedLater> {
 public:
  GuardedLater(std::shared_ptr<http::LaterAnswer> inner, std::string method, std::string target,
               std::shared_ptr<std::atomic<int>> sent)
      : StatusKeepingLater(std::move(inner), std::move(sent)), method_(std::move(method)), target_(std::move(target)) {}
  void Post(std::function<void()> f) override {
    inner_->Post([self = shared_from_this(), f = std::move(f)] {
      try {
        f();
      } catch (const AbortConnection&) {
        // Whole answers only: there is no connection to cut here.
      } catch (...) {
        Recover(self->method_, self->target_, [&] { (void)self->Send(http::PlainError(500, kPanicked)); });
      }
    });
  }

 private:
  const std::string method_, target_;
};

}  // namespace

http::Handler WithPanicRecovery(http::Handler next) {
  return [next = std::move(next)](http::ServerRequest& r, http::ResponseWriter& w) {
    httplog::RespLogger rl(r, w);
    auto sent = std::make_shared<std::atomic<int>>(0);
    rl.WrapLater([&r, sent](std::shared_ptr<http::LaterAnswer> later) -> std::shared_ptr<http::LaterAnswer> {
      return std::make_shared<GuardedLater>(std::move(later), std::string(r.msg.method_string()),
                                            std::string(r.msg.target()), sent);
    });
    try {
      next(r, rl);
      // The request line of every request; an answer made later is logged
      // when it ends, with the status it went out with.
      if (const auto& later = rl.later()) {
        later->OnEnd([log = rl.LogLater(), sent] { log(sent->load()); });
      } else {
        rl.Log();
      }
    } catch (const AbortConnection&) {
      rl.Log();
      throw;
    } catch (...) {
      rl.Log();
      const bool started = rl.Started();
      Recover(std::string(r.msg.method_string()), std::string(r.msg.target()), [&] {
        if (!started) (void)rl.Send(http::PlainError(500, kPanicked));
      });
      if (started) throw AbortConnection();
    }
  };
}

}  // namespace unicorv::server::server::filters
