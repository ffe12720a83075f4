// The request context: an immutable bag of values with a deadline and a
// cancellation signal that travels with one request from the outermost
// filter down to storage.
//
// A Context is a cheap value (two shared pointers). "With" functions return
// a child and leave their argument alone; the child answers for its own
// value and keeps every other value, the deadline and the cancellation of
// its parent. A child made by WithCancel, WithDeadline, WithTimeout or
// WithStop also ends when its parent ends.
//
//   auto [ctx, cancel] = request::WithTimeout(parent, 60s);
//   ctx = request::WithNamespace(ctx, "default");
//   if (ctx.Done().stop_requested()) return ctx.Err();
//
// Thread safety: a Context may be copied and read from any thread; cancel
// functions may be called from any thread, any number of times.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock/clock.h"
#include "base/status.h"
#include "server/authentication/user/user.h"

namespace unicorv::server::apis::audit {
struct Event;
}

namespace unicorv::server::endpoints::request {

struct RequestInfo;  // requestinfo.h

// Why a context ended: base::Is(ctx.Err(), kCanceled) ...
inline constexpr base::ErrorKind kCanceled{base::Code::kCancelled, "context canceled"};
inline constexpr base::ErrorKind kDeadlineExceeded{base::Code::kDeadlineExceeded,
                                                   "context deadline exceeded"};

class Context {
 public:
  // The background context: no values, no deadline, never ends.
  Context();

  // The time at which the context expires, on its clock's steady time.
  std::optional<base::clock::SteadyTime> Deadline() const;
  // The clock the deadline runs on (the real one unless a test chose another).
  base::clock::Clock& Clock() const;
  // Fires once the context is cancelled or expires.
  std::stop_token Done() const;
  // OK while the context lives; once Done fired, kCanceled or kDeadlineExceeded.
  base::Status Err() const;

  // The values the API server keeps; absent ones read as nullopt / null.
  const std::optional<std::string>& Namespace() const { return values_->ns; }
  const authentication::user::InfoPtr& User() const { return values_->user; }
  const std::optional<std::string>& UID() const { return values_->uid; }
  const std::optional<std::string>& UserAgent() const { return values_->user_agent; }
  const std::shared_ptr<apis::audit::Event>& AuditEvent() const { return values_->audit_event; }
  const std::shared_ptr<const RequestInfo>& Info() const { return values_->request_info; }

  struct Values {
    std::optional<std::string> ns;
    authentication::user::InfoPtr user;
    std::optional<std::string> uid;
    std::optional<std::string> user_agent;
    std::shared_ptr<apis::audit::Event> audit_event;
    std::shared_ptr<const RequestInfo> request_info;
  };
  struct Cancellation;

 private:
  friend class ContextAccess;
  std::shared_ptr<const Values> values_;
  std::shared_ptr<Cancellation> cancel_;  // null: never ends
};

// Ends the context it came with (kCanceled) and frees its timer; a no-op
// once the context ended. Copies share the one context.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<Context::Cancellation> c) : c_(std::move(c)) {}
  void operator()() const;
  // Ends the context as its deadline does (kDeadlineExceeded); a no-op once
  // the context ended.
  void Expire() const;

 private:
  std::shared_ptr<Context::Cancellation> c_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The earlier of `deadline` and the parent's deadline holds. `clock`: null
// takes the parent's clock.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, base::clock::SteadyTime deadline,
                                            base::clock::Clock* clock = nullptr);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, base::clock::Duration timeout,
                                           base::clock::Clock* clock = nullptr);
// As WithDeadline, but no timer of its own watches the deadline: whoever
// made it ends it then with CancelFunc::Expire (one timer watching the
// deadlines of many contexts, which most end well before).
std::pair<Context, CancelFunc> WithWatchedDeadline(const Context& parent, base::clock::SteadyTime deadline,
                                                   base::clock::Clock* clock = nullptr);
// A child that ends (kCanceled) when `stop` fires, e.g. when the client hangs up.
Context WithStop(const Context& parent, std::stop_token stop);

Context WithNamespace(const Context& parent, std::string ns);
// The namespace, or "" when none was stored.
inline std::string_view NamespaceValue(const Context& ctx) {
  return ctx.Namespace() ? std::string_view(*ctx.Namespace()) : std::string_view();
}
Context WithUser(const Context& parent, authentication::user::InfoPtr user);
Context WithUID(const Context& parent, std::string uid);
Context WithUserAgent(const Context& parent, std::string user_agent);
Context WithAuditEvent(const Context& parent, std::shared_ptr<apis::audit::Event> event);
Context WithRequestInfo(const Context& parent, std::shared_ptr<const RequestInfo> info);

}  // namespace unicorv::server::endpoints::request
