#include "server/server/filters/panic.h"

#include "base/log.h"
#include "machinery/util/runtime/runtime.h"
#include "server/server/filters/abort.h"
#include "server/server/httplog/httplog.h"

namespace unicorv::server::server::filters {

namespace http = base::http;
namespace runtime = machinery::util::runtime;

http::Handler WithPanicRecovery(http::Handler next) {
  return [next = std::move(next)](http::ServerRequest& r, http::ResponseWriter& w) {
    httplog::RespLogger rl(r, w);
    try {
      next(r, rl);
    } catch (const AbortConnection&) {
      rl.Log();
      throw;
    } catch (...) {
      rl.Log();
      // The guard reports to every panic handler; the request ends here
      // whatever CrashOnPanic says, so one bad request cannot end the server.
      (void)runtime::ReportPanic();
      runtime::Panic p(std::current_exception());
      // The answer goes out before the stack is written: naming its frames
      // can take longer than the request may.
      const bool started = rl.Started();
      if (!started) (void)rl.Send(http::PlainError(500, "This request caused apisever to panic. Look in log for details."));
      base::LogError("APIServer panic'd on {} {}: {}\n{}\n", std::string(r.msg.method_string()),
                     std::string(r.msg.target()), p.Text(), runtime::CallStack());
      if (started) throw AbortConnection();
    }
  };
}

}  // namespace unicorv::server::server::filters
