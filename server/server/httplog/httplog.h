// The response logger: wraps the writer of one request, records the status it
// answers with (and, for the statuses its rule picks, a stack trace and the
// error body), collects notes that handlers add, and writes one request line
// at verbosity 2 when the request ends.
//
//   httplog::RespLogger rl(req, w);     // the panic-recovery filter does this
//   next(req, rl);
//   rl.Log();
//
// Thread safety: a logger belongs to the one request it wraps.
#pragma once

#include <fmt/core.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/http/detach.h"
#include "base/http/http.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::server::server::httplog {

// Whether a status takes a stack trace.
using StacktracePred = std::function<bool(int status)>;

// Below 200 or at least 500, except 101 (switching protocols).
bool DefaultStacktracePred(int status);
// True for every status not in `statuses`.
StacktracePred StatusIsNot(std::vector<int> statuses);

// Where handlers add notes to the request line.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void AddNote(std::string note) = 0;
  template <typename... Args>
  void Addf(fmt::format_string<Args...> f, Args&&... args) {
    AddNote(fmt::format(f, std::forward<Args>(args)...));
  }
};

class RespLogger final : public base::http::ResponseWriter, public base::http::DetachForwarder, public Logger {
 public:
  base::http::Detachable* AsDetachable() override { return this; }
  // Wrapping a writer that is already a RespLogger is a programming error and
  // ends the process ("multiple NewLogged calls!"). `clock`: null is the real one.
  RespLogger(const base::http::ServerRequest& req, base::http::ResponseWriter& w,
             base::clock::PassiveClock* clock = nullptr);

  // Replaces the stack-trace rule; returns *this for chaining.
  RespLogger& StacktraceWhen(StacktracePred pred);

  void AddNote(std::string note) override;

  base::Status Send(base::http::Response res) override;
  base::Status StartStream(int status, base::http::bh::fields headers) override;
  base::Status WriteChunk(std::string_view data) override;
  bool Started() const override { return w_.Started(); }
  // Hands the take-over to the wrapped writer; once it succeeded the request
  // line says "hijacked" in place of a status.
  base::Result<std::unique_ptr<base::http::HijackedConn>> Hijack() override;

  // An answer made later, as `wrap` makes it (set by whoever wraps this
  // logger's handler).
  std::shared_ptr<base::http::LaterAnswer> AnswerLater() override;
  using LaterWrap =
      std::function<std::shared_ptr<base::http::LaterAnswer>(std::shared_ptr<base::http::LaterAnswer>)>;
  void WrapLater(LaterWrap wrap) { wrap_later_ = std::move(wrap); }

  // Writes the request line (verbosity 2).
  void Log() const;
  // The request line of an answer made later, written (verbosity 2) when
  // the returned function is called with the status the answer went out
  // with (0 when none did). It holds copies of what the line needs, so it
  // outlives the handler's call; the latency is taken when it is called.
  std::function<void(int status)> LogLater() const;
  // The request line as Log writes it, with `latency`.
  std::string Line(base::clock::Duration latency) const;

  int status() const { return status_; }
  const std::string& added_info() const { return added_info_; }
  std::string status_stack() const;

 private:
  void RecordStatus(int status);
  // The User-Agent values as a bracketed list and the remote address.
  std::string Caller() const;
  void CaptureBody(std::string_view body);

  const base::http::ServerRequest& req_;
  base::http::ResponseWriter& w_;
  base::clock::PassiveClock* clock_;
  base::clock::SteadyTime start_;
  StacktracePred pred_ = DefaultStacktracePred;
  bool hijacked_ = false;
  bool status_recorded_ = false;
  int status_ = 0;
  std::optional<machinery::util::runtime::SavedStack> status_stack_;
  std::string added_info_;
  bool capture_error_output_ = false;
  LaterWrap wrap_later_;
};

// The writer's RespLogger, or a logger whose notes go straight to the log at
// verbosity 2 when the writer is not wrapped.
Logger& LogOf(base::http::ResponseWriter& w);

}  // namespace unicorv::server::server::httplog
