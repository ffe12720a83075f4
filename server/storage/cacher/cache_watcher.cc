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
  w->thread_ = std::jthread([raw = w.get(), initial = std::move(initial)]() mutable { raw->Process(std::move(initial)); });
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

void CacheWatcher::Terminate() {
  {
    base::MutexLock l(mu_);
    if (stopped_) return;
    stopped_ = true;
    input_.clear();
    readable_.NotifyAll();
    writable_.NotifyAll();
  }
  // A send waiting for the consumer gives up; what is queued stays readable.
  result_.Abandon();
}

bool CacheWatcher::stopped() {
  base::MutexLock l(mu_);
  return stopped_;
}

bool CacheWatcher::Add(const EventPtr& event, TimeBudget& budget) {
  {
    base::MutexLock l(mu_);
    if (stopped_) return true;
    if (input_.size() < capacity_) {
      input_.push_back(event);
      readable_.NotifyOne();
      return true;
    }
  }
  const auto start = clock_->SteadyNow();
  const auto available = budget.TakeAvailable();
  bool accepted;
  {
    base::MutexLock l(mu_);
    accepted = writable_.WaitFor(l, available, [&]() REQUIRES(mu_) { return stopped_ || input_.size() < capacity_; });
    if (accepted && !stopped_) {
      input_.push_back(event);
      readable_.NotifyOne();
    }
  }
  budget.ReturnUnused(available - clock_->Since(start));
  return accepted;
}

void CacheWatcher::Send(const EventPtr& event) {
  const bool new_passes = event->Type != watch::kDeleted && filter_(event->Key, *event->ObjAttrs);
  const bool old_passes = event->PrevObject != nullptr && filter_(event->Key, *event->PrevObjAttrs);
  if (!new_passes && !old_passes) return;
  watch::Event out;
  if (new_passes) {
    out.type = std::string(old_passes ? watch::kModified : watch::kAdded);
    out.object = std::make_shared<runtime::Object>(*event->Object);
  } else {
    out.type = std::string(watch::kDeleted);
    out.object = std::make_shared<runtime::Object>(*event->PrevObject);
  }
  // Waits for the consumer until the watch is stopped (the put is then
  // abandoned).
  result_.Put(std::move(out));
}

void CacheWatcher::Process(std::vector<EventPtr> initial) {
  const auto start = clock_->SteadyNow();
  for (const EventPtr& ev : initial) {
    if (stopped()) break;
    Send(ev);
  }
  if (auto took = clock_->Since(start); took > std::chrono::milliseconds(500)) {
    UNICORV_V(2)("processing {} initEvents of {} took {}ms", initial.size(),
                 initial.empty() ? std::string("<null>") : initial.front()->Object->TypeName(),
                 std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }
  initial.clear();
  while (true) {
    EventPtr ev;
    {
      base::MutexLock l(mu_);
      readable_.Wait(l, [&]() REQUIRES(mu_) { return stopped_ || !input_.empty(); });
      if (stopped_) break;
      ev = std::move(input_.front());
      input_.pop_front();
      writable_.NotifyOne();
    }
    if (ev->ResourceVersion > version_) Send(ev);
  }
  // Leave the indexes (a no-op when whoever stopped us did it already).
  forget_();
  result_.Close();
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
