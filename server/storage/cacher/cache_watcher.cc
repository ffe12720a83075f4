#include "server/storage/cacher/cache_watcher.h"

#include <utility>

#include "base/log.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/runtime/runtime.h"
#include "server/storage/util.h"

namespace unicorv::server::storage::cacher {
namespace watch = ::unicorv::machinery::watch;
namespace apierrors = ::unicorv::machinery::api::errors;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

WatchFilterFunc WatchFilterFunction(std::string prefix, SelectionPredicate pred) {
  return [prefix = std::move(prefix), pred = std::move(pred)](const std::string& key, const Attrs& attrs) {
    return KeyHasPathPrefix(key, prefix) && pred.MatchesObjectAttributes(attrs.Labels, attrs.Fields, attrs.Uninitialized);
  };
}

CacheWatcher::CacheWatcher(size_t capacity, uint64_t version, WatchFilterFunc filter, ForgetFunc forget,
                           std::string type_name, base::clock::Clock* clock)
    : capacity_(capacity),
      version_(version),
      filter_(std::move(filter)),
      forget_(std::move(forget)),
      type_name_(std::move(type_name)),
      clock_(clock ? clock : &base::clock::RealClock::Get()),
      result_(capacity) {}

std::shared_ptr<CacheWatcher> CacheWatcher::New(size_t capacity, uint64_t version, std::vector<EventPtr> initial,
                                                WatchFilterFunc filter, ForgetFunc forget, std::string type_name,
                                                base::clock::Clock* clock) {
  std::shared_ptr<CacheWatcher> w(
      new CacheWatcher(capacity, version, std::move(filter), std::move(forget), std::move(type_name), clock));
  // No one else knows the watcher yet: what fits goes in at once.
  size_t sent = 0;
  for (; sent < initial.size(); ++sent) {
    std::optional<watch::Event> out = w->Convert(initial[sent]);
    if (out && w->result_.size() >= w->result_.capacity()) break;
    if (out) (void)w->result_.TryPut(std::move(*out));
  }
  if (sent == initial.size()) return w;
  initial.erase(initial.begin(), initial.begin() + static_cast<std::ptrdiff_t>(sent));
  {
    base::MutexLock l(w->mu_);
    w->backlog_ = true;
  }
  w->thread_ = std::jthread([raw = w.get(), initial = std::move(initial)]() mutable { raw->SendBacklog(std::move(initial)); });
  return w;
}

CacheWatcher::~CacheWatcher() {
  Terminate();
  // thread_ joins here: it ends promptly once stopped. Should the last
  // reference ever be dropped on the watcher's own thread, it cannot join
  // itself; it is about to return anyway.
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) thread_.detach();
}

void CacheWatcher::Stop() {
  forget_();
  Terminate();
}

void CacheWatcher::SetReady(std::function<void()> ready) {
  base::MutexLock l(mu_);
  ready_ = std::move(ready);
  if (ready_ && (result_.size() > 0 || result_.closed())) ready_();
}

void CacheWatcher::Ready() {
  base::MutexLock l(mu_);
  if (ready_) ready_();
}

void CacheWatcher::Terminate() {
  {
    base::MutexLock l(mu_);
    if (stopped_) return;
    stopped_ = true;
    pending_.clear();
  }
  // A hand-over waiting for the consumer gives up; what is queued stays
  // readable, then the stream ends.
  result_.Abandon();
  result_.Close();
  Ready();
}

std::optional<watch::Event> CacheWatcher::Convert(const EventPtr& event) const {
  const bool new_passes = event->Type != watch::kDeleted && filter_(event->Key, *event->ObjAttrs);
  const bool old_passes = event->PrevObject != nullptr && filter_(event->Key, *event->PrevObjAttrs);
  if (!new_passes && !old_passes) return std::nullopt;
  // The cache's objects never change; every consumer shares them.
  if (new_passes) {
    return watch::Event{std::string(old_passes ? watch::kModified : watch::kAdded),
                        std::const_pointer_cast<runtime::Object>(event->Object)};
  }
  return watch::Event{std::string(watch::kDeleted), std::const_pointer_cast<runtime::Object>(event->PrevObject)};
}

bool CacheWatcher::Add(const EventPtr& event) {
  if (event->ResourceVersion <= version_) return true;
  base::MutexLock l(mu_);
  if (stopped_) return true;
  if (backlog_) {
    if (pending_.size() >= capacity_) return false;
    pending_.push_back(event);
    return true;
  }
  std::optional<watch::Event> out = Convert(event);
  if (!out) return true;
  // The dispatcher is the only writer now: the order holds.
  if (!result_.TryPut(std::move(*out))) return false;
  if (ready_) ready_();
  return true;
}

void CacheWatcher::SendBacklog(std::vector<EventPtr> initial) {
  const auto start = clock_->SteadyNow();
  const size_t count = initial.size();
  for (const EventPtr& ev : initial) {
    std::optional<watch::Event> out = Convert(ev);
    // Waits for the consumer until the watch is stopped (the put is then
    // abandoned).
    if (out && !result_.Put(std::move(*out))) break;
    if (out) Ready();
  }
  if (auto took = clock_->Since(start); took > std::chrono::milliseconds(500)) {
    UNICORV_V(2)("processing {} initEvents of {} took {}ms", count,
                 initial.empty() ? std::string("<null>") : initial.front()->Object->TypeName(),
                 std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }
  initial.clear();
  while (true) {
    EventPtr ev;
    {
      base::MutexLock l(mu_);
      if (stopped_) return;
      if (pending_.empty()) {
        backlog_ = false;  // from here on the dispatcher hands over directly
        return;
      }
      ev = std::move(pending_.front());
      pending_.pop_front();
    }
    std::optional<watch::Event> out = Convert(ev);
    if (out && !result_.Put(std::move(*out))) return;
    if (out) Ready();
  }
}

std::shared_ptr<watch::Interface> NewErrWatcher(const Error& err) {
  class ErrWatcher final : public watch::Interface {
   public:
    explicit ErrWatcher(watch::Event ev) : result_(1) {
      result_.TryPut(std::move(ev));
      result_.Close();
    }
    watch::Queue<watch::Event>& ResultChan() override { return result_; }
    void Stop() override {}

   private:
    watch::Queue<watch::Event> result_;
  };
  metav1::Status status;
  if (const apierrors::StatusError* se = apierrors::AsStatusError(err)) {
    status = se->ErrStatus;
  } else {
    status.Status_ = metav1::kStatusFailure;
    status.Message = err.Text();
    status.Reason = apierrors::kReasonInternalError;
    status.Code = 500;
  }
  return std::make_shared<ErrWatcher>(watch::Event{std::string(watch::kError), runtime::MakeObject(std::move(status))});
}

}  // namespace unicorv::server::storage::cacher
