// Options, the statuses the error stream carries, and terminal resizing.
#include <cctype>

#include "base/log.h"
#include "base/strings/text.h"
#include "base/strings/url.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/value.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/corvlet/server/remotecommand/remotecommand.h"

namespace unicorv::pkg::corvlet::server::remotecommand {

namespace {

// A form posted in the body (POST, PUT, PATCH with a url-encoded body).
bool HasFormBody(const base::http::Request& m) {
  if (m.method() != base::http::bh::verb::post && m.method() != base::http::bh::verb::put &&
      m.method() != base::http::bh::verb::patch) {
    return false;
  }
  auto it = m.find(base::http::bh::field::content_type);
  if (it == m.end()) return false;
  std::string_view type(it->value().data(), it->value().size());
  // Parameters are cut off before the comparison, so "application/x-www-form-urlencoded;
  // charset=utf-8" still counts.
  type = base::strings::TrimSpace(type.substr(0, type.find(';')));
  return base::strings::ToLower(type) == "application/x-www-form-urlencoded";
}

}  // namespace

base::Result<Options> NewOptions(const base::http::ServerRequest& r) {
  // A form in the body comes first, the query after it.
  base::strings::QueryValues form, q;
  if (HasFormBody(r.msg)) (void)base::strings::ParseQuery(r.msg.body(), form);
  (void)base::strings::ParseQuery(r.raw_query, q);
  auto on = [&](const char* name) {
    for (const auto* values : {&form, &q}) {
      auto it = values->find(name);
      // The first source that has the name decides, whatever its value: output=0 in the body hides
      // output=1 in the query.
      if (it != values->end() && !it->second.empty()) return it->second.front() == "1";
    }
    return false;
  };
  Options o{.Stdin = on("input"), .Stdout = on("output"), .Stderr = on("error"), .TTY = on("tty")};
  // Has to come before the check below: tty=1&error=1 alone loses its one stream here and is then
  // refused.
  if (o.TTY && o.Stderr) {
    UNICORV_V(4)("Access to exec with tty and stderr is not supported, bypassing stderr");
    o.Stderr = false;
  }
  if (!o.Stdin && !o.Stdout && !o.Stderr) {
    return base::InvalidArgument("you must specify at least 1 of stdin, stdout, stderr");
  }
  return o;
}

metav1::Status SuccessStatus() {
  metav1::Status s;
  s.Status_ = "Success";
  return s;
}

namespace {

metav1::Status InternalStatus(const std::string& text) {
  metav1::Status s;
  s.Status_ = "Failure";
  s.Code = 500;
  s.Reason = "InternalError";
  s.Message = "Internal error occurred: " + text;
  s.Details = metav1::StatusDetails{};
  s.Details->Causes.push_back({.Message = text});
  return s;
}

}  // namespace

// A success wins over `exit`, which counts only beside a failed `err`. An exit skips HandleError
// and carries its code as text in a cause, "2" for exit code 2; another failure goes to the
// handler and becomes an internal error.
metav1::Status ExecStatus(const base::Status& err, const std::optional<ExitCode>& exit) {
  if (err.ok()) return SuccessStatus();
  if (exit) {
    metav1::Status s;
    s.Status_ = "Failure";
    s.Reason = "NonZeroExitCode";
    s.Message = "command terminated with non-zero exit code: " + err.message();
    s.Details = metav1::StatusDetails{};
    s.Details->Causes.push_back({.Type = "ExitCode", .Message = std::to_string(exit->code)});
    return s;
  }
  std::string text = "error executing command in container: " + err.message();
  machinery::util::runtime::HandleError(base::Status(err.code(), text));
  return InternalStatus(text);
}

metav1::Status AttachStatus(const base::Status& err) {
  if (err.ok()) return SuccessStatus();
  std::string text = "error attaching to container: " + err.message();
  machinery::util::runtime::HandleError(base::Status(err.code(), text));
  return InternalStatus(text);
}

std::string StatusBytes(const metav1::Status& s, bool json) {
  if (!json) return s.Status_ == "Success" ? std::string() : s.Message;
  auto j = machinery::reflect::ToJson(s);
  return j.ok() ? *j : std::string();
}

// The first wait lets a pusher add only to an empty queue, the second holds it until its size
// went. A sink ends the first wait too, since sizes then skip the queue.
bool SizeQueue::Push(TerminalSize s) {
  {
    base::MutexLock l(mu_);
    cv_.Wait(l, [&]() REQUIRES(mu_) { return waiting_.empty() || closed_ || sink_; });
    if (closed_) return false;
    if (!sink_) {
      waiting_.push_back(s);
      cv_.NotifyAll();
      // Handed over once the runtime took it (by Next or Deliver).
      cv_.Wait(l, [&]() REQUIRES(mu_) { return waiting_.empty() || closed_; });
      // A size taken before the close still counts as handed over; one left in the queue does not.
      return !closed_ || waiting_.empty();
    }
  }
  // mu_ must be released by now: Hand takes deliver_mu_ and then mu_, so entering it with mu_ held
  // would lock mu_ twice.
  return Hand(s);
}

bool SizeQueue::Offer(TerminalSize s) {
  {
    base::MutexLock l(mu_);
    if (closed_) return false;
    if (!sink_) {
      if (waiting_.size() >= kMaxWaiting) waiting_.pop_front();
      waiting_.push_back(s);
      cv_.NotifyAll();
      return true;
    }
  }
  return Hand(s);
}

// Callers saw sink_ set, and it is never unset, but Close may have run since they released mu_,
// hence the second look at closed_. The sink is called without mu_, so Close can still set closed_
// while a slow call runs.
bool SizeQueue::Hand(TerminalSize s) {
  base::MutexLock d(deliver_mu_);
  std::function<void(TerminalSize)> sink;
  {
    base::MutexLock l(mu_);
    if (closed_) return false;
    sink = sink_;
  }
  sink(s);
  return true;
}

// deliver_mu_ stays held from setting the sink until the backlog is through, so a newer size,
// which goes through Hand, cannot overtake an older one. The swap also releases a waiting Push,
// possibly before `f` has seen its size.
void SizeQueue::Deliver(std::function<void(TerminalSize)> f) {
  base::MutexLock d(deliver_mu_);
  std::deque<TerminalSize> waiting;
  {
    base::MutexLock l(mu_);
    if (closed_) return;
    sink_ = f;
    waiting.swap(waiting_);
    cv_.NotifyAll();
  }
  for (const TerminalSize& s : waiting) f(s);
}

std::optional<TerminalSize> SizeQueue::Next() {
  base::MutexLock l(mu_);
  cv_.Wait(l, [&]() REQUIRES(mu_) { return !waiting_.empty() || closed_; });
  // Closing does not discard what waits: the remaining sizes are given out first, and the end
  // shows only once the queue is empty.
  if (waiting_.empty()) return std::nullopt;
  TerminalSize s = waiting_.front();
  waiting_.pop_front();
  cv_.NotifyAll();
  return s;
}

// closed_ is set first, so a Hand that gets deliver_mu_ later finds it and calls nothing. mu_ is
// released before deliver_mu_ is taken, because Deliver and Hand lock them in the opposite order.
void SizeQueue::Close() {
  {
    base::MutexLock l(mu_);
    closed_ = true;
    cv_.NotifyAll();
  }
  // A delivery under way ends before the caller goes on.
  base::MutexLock d(deliver_mu_);
}

namespace {

// The size in a decoded object: keys in any case, numbers 0 to 65535.
std::optional<TerminalSize> SizeOf(const machinery::reflect::Value& v) {
  if (!v.is_map()) return std::nullopt;
  TerminalSize s;
  for (const auto& [key, val] : v.as_map()) {
    std::string k;
    for (char c : key) k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (k != "width" && k != "height") continue;
    int64_t n;
    if (val.type() == machinery::reflect::Value::Type::kInt) {
      n = val.as_int();
    } else if (val.type() == machinery::reflect::Value::Type::kNull) {
      // A null leaves that dimension as TerminalSize starts it, just as a missing key does.
      continue;
    } else {
      return std::nullopt;
    }
    // Checked before the cast, which would wrap 70000 to 4464.
    if (n < 0 || n > 65535) return std::nullopt;
    (k == "width" ? s.Width : s.Height) = static_cast<uint16_t>(n);
  }
  return s;
}

}  // namespace

bool ResizeDecoder::Feed(std::string_view data) {
  if (over_) return false;
  auto st = split_.Feed(data, [&](std::string text) {
    machinery::reflect::Value v;
    std::optional<TerminalSize> s;
    if (machinery::reflect::ParseJsonValue(text, &v).ok()) s = SizeOf(v);
    // A value that is no size and a queue already closed end the same way: the error comes back
    // out of split_.Feed, and Stop closes the queue for good.
    if (!s || !(wait_ ? q_.Push(*s) : q_.Offer(*s))) return base::Cancelled("no size");
    return base::OkStatus();
  });
  if (!st.ok()) return Stop();
  return true;
}

bool ResizeDecoder::Stop() {
  over_ = true;
  q_.Close();
  return false;
}

void DecodeResizeEvents(framer::Reader& in, SizeQueue& q) {
  ResizeDecoder d(q, /*wait=*/true);
  char buf[512];
  for (;;) {
    auto r = in.Read(buf);
    // The bytes are fed before the read's status is looked at, so sizes that arrive together with
    // the end or an error still count. On false the queue is already closed, so End is not needed.
    if (!d.Feed(std::string_view(buf, r.n))) return;
    if (!r.status.ok() || r.n == 0) break;
  }
  d.End();
}

}  // namespace unicorv::pkg::corvlet::server::remotecommand
