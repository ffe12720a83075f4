#include "server/endpoints/request/context.h"

#include <atomic>
#include <functional>

namespace unicorv::server::endpoints::request {

namespace {
enum Reason : int { kLive = 0, kCanceledReason = 1, kExpiredReason = 2 };
}  // namespace

// The shared end of one cancellable context and of every value-only child of it.
struct Context::Cancellation {
  base::clock::Clock* clock = &base::clock::RealClock::Get();
  std::optional<base::clock::SteadyTime> deadline;
  std::stop_source source;
  std::atomic<int> reason{kLive};
  // Keeps the parent's end alive while this one follows it.
  std::shared_ptr<Cancellation> parent;
  std::optional<std::stop_callback<std::function<void()>>> follow;
  std::optional<std::stop_callback<std::function<void()>>> follow_stop;
  std::unique_ptr<base::clock::Timer> timer;

  void End(int why) {
    int expected = kLive;
    if (reason.compare_exchange_strong(expected, why)) source.request_stop();
  }
  // Once ended, the parent's end would change nothing here: its callback goes
  // (a callback the parent's end runs costs that end a wake-up). Not while
  // the parent is ending, whose run of it may be under way; if that run
  // begins meanwhile it finds this ended and returns at once.
  void Unfollow() {
    if (!parent || unfollowed.exchange(true) || parent->source.stop_requested()) return;
    follow.reset();
  }
  std::atomic<bool> unfollowed{false};
  ~Cancellation() {
    follow.reset();
    follow_stop.reset();
    if (timer) timer->Stop();
  }
};

class ContextAccess {
 public:
  static Context WithValues(const Context& parent, Context::Values v) {
    Context c = parent;
    c.values_ = std::make_shared<const Context::Values>(std::move(v));
    return c;
  }
  static const Context::Values& ValuesOf(const Context& c) { return *c.values_; }

  // A child that ends with the parent, and on its own when told to.
  static std::shared_ptr<Context::Cancellation> Child(Context& c, base::clock::Clock* clock) {
    auto st = std::make_shared<Context::Cancellation>();
    const std::shared_ptr<Context::Cancellation>& parent = c.cancel_;
    if (parent) {
      st->clock = parent->clock;
      st->deadline = parent->deadline;
      st->parent = parent;
    }
    if (clock != nullptr) st->clock = clock;
    if (parent) {
      Context::Cancellation* self = st.get();
      Context::Cancellation* from = parent.get();
      // Registered last: when the parent has ended already, this runs at once.
      st->follow.emplace(parent->source.get_token(),
                         std::function<void()>([self, from] { self->End(from->reason.load()); }));
    }
    c.cancel_ = st;
    return st;
  }
};

namespace {
// The background's values, none: one for every context made so, as they
// never change (a child with values gets values of its own).
const std::shared_ptr<const Context::Values>& NoValues() {
  static const auto* none = new std::shared_ptr<const Context::Values>(std::make_shared<const Context::Values>());
  return *none;
}
}  // namespace

Context::Context() : values_(NoValues()) {}

std::optional<base::clock::SteadyTime> Context::Deadline() const {
  return cancel_ ? cancel_->deadline : std::nullopt;
}

base::clock::Clock& Context::Clock() const {
  return cancel_ ? *cancel_->clock : base::clock::RealClock::Get();
}

std::stop_token Context::Done() const { return cancel_ ? cancel_->source.get_token() : std::stop_token(); }

base::Status Context::Err() const {
  if (!cancel_) return base::OkStatus();
  switch (cancel_->reason.load()) {
    case kCanceledReason:
      return base::Status(kCanceled);
    case kExpiredReason:
      return base::Status(kDeadlineExceeded);
    default:
      return base::OkStatus();
  }
}

void CancelFunc::operator()() const {
  if (!c_) return;
  c_->End(kCanceledReason);
  if (c_->timer) c_->timer->Stop();
  c_->Unfollow();
}

void CancelFunc::Expire() const {
  if (c_) c_->End(kExpiredReason);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  Context c = parent;
  auto st = ContextAccess::Child(c, nullptr);
  return {std::move(c), CancelFunc(std::move(st))};
}

namespace {
// `own_timer`: a timer of the context's clock ends it at its deadline; else
// whoever made it does.
std::pair<Context, CancelFunc> WithDeadlineAt(const Context& parent, base::clock::SteadyTime deadline,
                                              base::clock::Clock* clock, bool own_timer) {
  Context c = parent;
  auto st = ContextAccess::Child(c, clock);
  if (!st->deadline || deadline < *st->deadline) {
    st->deadline = deadline;
    base::clock::Duration left = deadline - st->clock->SteadyNow();
    if (left <= base::clock::Duration::zero()) {
      st->End(kExpiredReason);
    } else if (own_timer) {
      std::weak_ptr<Context::Cancellation> weak = st;
      st->timer = st->clock->AfterFunc(left, [weak] {
        if (auto s = weak.lock()) s->End(kExpiredReason);
      });
    }
  }
  return {std::move(c), CancelFunc(std::move(st))};
}
}  // namespace

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, base::clock::SteadyTime deadline,
                                            base::clock::Clock* clock) {
  return WithDeadlineAt(parent, deadline, clock, true);
}

std::pair<Context, CancelFunc> WithWatchedDeadline(const Context& parent, base::clock::SteadyTime deadline,
                                                   base::clock::Clock* clock) {
  return WithDeadlineAt(parent, deadline, clock, false);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, base::clock::Duration timeout,
                                           base::clock::Clock* clock) {
  base::clock::Clock& k = clock != nullptr ? *clock : parent.Clock();
  return WithDeadline(parent, k.SteadyNow() + timeout, &k);
}

Context WithStop(const Context& parent, std::stop_token stop) {
  Context c = parent;
  auto st = ContextAccess::Child(c, nullptr);
  Context::Cancellation* self = st.get();
  st->follow_stop.emplace(std::move(stop), std::function<void()>([self] { self->End(kCanceledReason); }));
  return c;
}

Context WithNamespace(const Context& parent, std::string ns) {
  Context::Values v = ContextAccess::ValuesOf(parent);
  v.ns = std::move(ns);
  return ContextAccess::WithValues(parent, std::move(v));
}

Context WithUser(const Context& parent, authentication::user::InfoPtr user) {
  Context::Values v = ContextAccess::ValuesOf(parent);
  v.user = std::move(user);
  return ContextAccess::WithValues(parent, std::move(v));
}

Context WithUID(const Context& parent, std::string uid) {
  Context::Values v = ContextAccess::ValuesOf(parent);
  v.uid = std::move(uid);
  return ContextAccess::WithValues(parent, std::move(v));
}

Context WithUserAgent(const Context& parent, std::string user_agent) {
  Context::Values v = ContextAccess::ValuesOf(parent);
  v.user_agent = std::move(user_agent);
  return ContextAccess::WithValues(parent, std::move(v));
}

Context WithAuditEvent(const Context& parent, std::shared_ptr<apis::audit::Event> event) {
  Context::Values v = ContextAccess::ValuesOf(parent);
  v.audit_event = std::move(event);
  return ContextAccess::WithValues(parent, std::move(v));
}

Context WithRequestInfo(const Context& parent, std::shared_ptr<const RequestInfo> info) {
  Context::Values v = ContextAccess::ValuesOf(parent);
  v.request_info = std::move(info);
  return ContextAccess::WithValues(parent, std::move(v));
}

}  // namespace unicorv::server::endpoints::request
