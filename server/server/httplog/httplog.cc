/*
 * Sits between a handler and the real writer, passing each answer on while remembering what the
 * request line needs. Send, StartStream and WriteChunk go through RecordStatus, which applies the
 * stack-trace rule and so also decides whether bodies are captured as notes. Log formats the line
 * from that state at the end, while LogLater copies the parts it needs for an answer that outlives
 * the logger. LogOf finds the logger again from a plain writer.
 */
#include "server/server/httplog/httplog.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::server::server::httplog {
namespace {

constexpr size_t kMaxStack = 51200;

class PassthroughLogger final : public Logger {
 public:
  void AddNote(std::string note) override { UNICORV_V(2)("{}", note); }
};

}  // namespace

// So 404 takes no stack, while 503 does, and so does 0.
bool DefaultStacktracePred(int status) { return (status < 200 || status >= 500) && status != 101; }

StacktracePred StatusIsNot(std::vector<int> statuses) {
  return [statuses = std::move(statuses)](int status) {
    return std::find(statuses.begin(), statuses.end(), status) == statuses.end();
  };
}

// Keeps references to the request and the writer, so both must outlive the logger. The start time
// is read through clock_, which must therefore stay declared before start_.
RespLogger::RespLogger(const base::http::ServerRequest& req, base::http::ResponseWriter& w,
                       base::clock::PassiveClock* clock)
    : DetachForwarder(w), req_(req), w_(w), clock_(clock ? clock : &base::clock::RealClock::Get()),
      start_(clock_->SteadyNow()) {
  if (dynamic_cast<RespLogger*>(&w) != nullptr) base::LogFatal("multiple NewLogged calls!");
}

RespLogger& RespLogger::StacktraceWhen(StacktracePred pred) {
  pred_ = std::move(pred);
  return *this;
}

void RespLogger::AddNote(std::string note) {
  added_info_ += '\n';
  added_info_ += note;
}

void RespLogger::RecordStatus(int status) {
  status_ = status;
  status_recorded_ = true;
  if (pred_ && pred_(status)) {
    // Put into words only when the line is written (verbosity 2): the
    // first time loads the binary's debug information.
    status_stack_ = machinery::util::runtime::SavedStack::Take();
    // Never switched back off: once one status matches the rule, later bodies are captured too.
    capture_error_output_ = true;
  } else {
    // Drops the stack of an earlier status, so the line never pairs a stack with the wrong code.
    status_stack_.reset();
  }
}

std::string RespLogger::status_stack() const {
  if (!status_stack_) return "";
  std::string stack = status_stack_->String();
  // The limit is in bytes and applies to the rendered text, before the leading newline is added.
  if (stack.size() > kMaxStack) stack.resize(kMaxStack);
  return "\n" + stack;
}

void RespLogger::CaptureBody(std::string_view body) {
  if (capture_error_output_ && !body.empty()) {
    AddNote(fmt::format("logging error output: {}\n", base::strings::Quote(body)));
  }
}

base::Status RespLogger::Send(base::http::Response res) {
  // Must come before CaptureBody, which relies on the flag set here, and both must come before the
  // response is moved away.
  RecordStatus(res.result_int());
  CaptureBody(res.body());
  return w_.Send(std::move(res));
}

base::Status RespLogger::StartStream(int status, base::http::bh::fields headers) {
  RecordStatus(status);
  return w_.StartStream(status, std::move(headers));
}

base::Status RespLogger::WriteChunk(std::string_view data) {
  // A chunk sent with no status recorded counts as 200. Under the default rule that means no stack
  // and no captured body.
  if (!status_recorded_) RecordStatus(200);
  CaptureBody(data);
  return w_.WriteChunk(data);
}

std::shared_ptr<base::http::LaterAnswer> RespLogger::AnswerLater() {
  auto later = DetachForwarder::AnswerLater();
  if (!later || !wrap_later_) return later;
  return wrap_later_(std::move(later));
}

base::Result<std::unique_ptr<base::http::HijackedConn>> RespLogger::Hijack() {
  auto conn = w_.Hijack();
  // A failed take-over leaves the flag unset, so the line still shows the status.
  if (conn.ok()) hijacked_ = true;
  return conn;
}

std::string RespLogger::Line(base::clock::Duration latency) const {
  std::string lat = machinery::apis::meta::v1::Duration{latency.count()}.String();
  // A hijacked request's line leaves out the stack and the notes as well as the status.
  if (hijacked_) {
    return fmt::format("{} {}: ({}) hijacked [{}]", std::string(req_.msg.method_string()),
                       std::string(req_.msg.target()), lat, Caller());
  }
  return fmt::format("{} {}: ({}) {}{}{} [{}]", std::string(req_.msg.method_string()),
                     std::string(req_.msg.target()), lat, status_, status_stack(), added_info_, Caller());
}

std::string RespLogger::Caller() const {
  std::vector<std::string> agents;
  // The header may occur more than once: values "a" and "b" give "[a b]" before the address.
  for (auto [it, end] = req_.msg.equal_range(base::http::bh::field::user_agent); it != end; ++it) {
    agents.emplace_back(it->value());
  }
  return fmt::format("[{}] {}", fmt::join(agents, " "), req_.conn.remote_addr);
}

void RespLogger::Log() const {
  auto latency = clock_->Since(start_);
  if (!base::VEnabled(2)) return;
  base::LogInfo("{}", Line(latency));
}

// Notes are copied now, so those added after this call don't appear, and the line carries no
// stack. The clock is captured as a bare pointer and must live until the returned function runs.
std::function<void(int status)> RespLogger::LogLater() const {
  // Nothing is copied where the line would not be written.
  if (!base::VEnabled(2)) return [](int) {};
  return [head = fmt::format("{} {}", std::string(req_.msg.method_string()), std::string(req_.msg.target())),
          notes = added_info_, caller = Caller(), clock = clock_, start = start_](int status) {
    std::string lat = machinery::apis::meta::v1::Duration{clock->Since(start).count()}.String();
    base::LogInfo("{}: ({}) {}{} [{}]", head, lat, status, notes, caller);
  };
}

Logger& LogOf(base::http::ResponseWriter& w) {
  // Only the outermost writer is looked at; a RespLogger inside another wrapper isn't found, and
  // its notes go to the shared, stateless fallback.
  if (auto* rl = dynamic_cast<RespLogger*>(&w)) return *rl;
  static PassthroughLogger passthrough;
  return passthrough;
}

}  // namespace unicorv::server::server::httplog
