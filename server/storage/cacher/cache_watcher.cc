#include "server/storage/cacher/cache_watcher.h"

#include <algorithm>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "base/log.h"
#include "base/serial_turns.h"
#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/util/runtime/runtime.h"
#include "server/storage/util.h"

namespace unicorv::server::storage::cacher {
namespace watch = ::unicorv::machinery::watch;
namespace apierrors = ::unicorv::machinery::api::errors;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

WatchFilterFunc WatchFilterFunction(std::string prefix, SelectionPredicate pred) {
  // Each watch keeps its filter: only what matching attributes reads.
  pred.GetAttrs = nullptr;
  std::vector<std::string>().swap(pred.IndexFields);
  return [prefix = std::move(prefix), pred = std::move(pred)](const std::string& key, const Attrs& attrs) {
    return KeyHasPathPrefix(key, prefix) && pred.MatchesObjectAttributes(attrs.Labels, attrs.Fields, attrs.Uninitialized);
  };
}

std::optional<PlainFilter> PlainFilterOf(std::string prefix, const SelectionPredicate& pred) {
  if (!pred.Label.Empty() || !pred.Field.Empty()) return std::nullopt;
  return PlainFilter{std::move(prefix), pred.IncludeUninitialized};
}

CacheWatcher::CacheWatcher(size_t capacity, uint64_t version, WatchFilterFunc filter, ForgetFunc forget,
                           std::string type_name, base::clock::Clock* clock, SinceFunc since,
                           std::optional<PlainFilter> plain, base::WorkerPool* pool, JoinFunc join)
    : capacity_(capacity),
      version_(version),
      filter_(std::move(filter)),
      plain_(std::move(plain)),
      forget_(std::move(forget)),
      type_name_(std::move(type_name)),
      clock_(clock ? clock : &base::clock::RealClock::Get()),
      since_(std::move(since)),
      pool_(pool ? *pool : base::DeliveryPool()),
      join_(std::move(join)),
      last_rv_(version),
      result_(capacity) {}

std::shared_ptr<CacheWatcher> CacheWatcher::New(size_t capacity, uint64_t version, std::vector<EventPtr> initial,
                                                WatchFilterFunc filter, ForgetFunc forget, std::string type_name,
                                                base::clock::Clock* clock, SinceFunc since,
                                                std::optional<PlainFilter> plain, base::WorkerPool* pool, JoinFunc join) {
  std::shared_ptr<CacheWatcher> w(new CacheWatcher(capacity, version, std::move(filter), std::move(forget),
                                                   std::move(type_name), clock, std::move(since), std::move(plain),
                                                   pool, std::move(join)));
  w->self_ = w;
  // The hand-over of the initial events is timed from here, as one.
  const auto start = w->clock_->SteadyNow();
  const size_t count = initial.size();
  // No one else knows the watcher yet: what fits goes in at once.
  size_t sent = 0;
  for (; sent < initial.size(); ++sent) {
    std::optional<watch::Event> out = w->Convert(initial[sent]);
    if (out && w->result_.size() >= w->result_.capacity()) break;
    if (out) (void)w->result_.TryPut(std::move(*out));
  }
  if (sent == initial.size()) return w;
  {
    base::MutexLock l(w->mu_);
    w->backlog_ = true;
    w->initial_count_ = count;
    w->start_ = start;
    for (size_t i = sent; i < initial.size(); ++i) w->initial_.push_back(std::move(initial[i]));
  }
  // The queue is full: this only asks to be told of its room (and so never
  // reaches the end of the backlog here, under the Cacher's locks).
  w->RunBacklog();
  return w;
}

CacheWatcher::~CacheWatcher() { Terminate(); }

void CacheWatcher::Stop() {
  forget_();
  Terminate();
}

void CacheWatcher::SetReady(std::function<void()> ready) {
  base::MutexLock l(mu_);
  ready_ = std::move(ready);
  if (ready_ && (result_.size() > 0 || result_.closed())) ready_();
}

void CacheWatcher::SetLoopSink(std::shared_ptr<watch::LoopSink> sink) {
  if (!join_ || !since_) return;
  const void* loop = sink ? sink->LoopKey() : nullptr;
  {
    base::MutexLock l(mu_);
    if (stopped_ && sink) return;
    if (!sink && !loop_sink_) return;  // in no group
    loop_sink_ = std::move(sink);
  }
  if (auto self = self_.lock()) join_(self, loop);
}

bool CacheWatcher::PostToLoop(std::function<void()> f) {
  base::MutexLock l(mu_);
  if (!loop_sink_) return false;
  loop_sink_->PostToLoop(std::move(f));
  return true;
}

bool CacheWatcher::FallBehindLocked(uint64_t version) {
  if (behind_) {
    passed_rv_ = std::max(passed_rv_, version);
    return false;
  }
  behind_ = true;
  passed_rv_ = version;
  return true;
}

void CacheWatcher::TakeFromGroup(std::span<const EventPtr> events) {
  // What passes the filter, with its version: most passes carry an event
  // or a few, which need no allocation here.
  boost::container::small_vector<watch::Event, 4> out;
  boost::container::small_vector<uint64_t, 4> rvs;
  uint64_t fell_at = 0;
  {
    base::MutexLock l(mu_);
    if (stopped_) return;
    uint64_t newest = 0;  // the newest version this pass brings the watcher
    for (const EventPtr& event : events) {
      const uint64_t rv = event->ResourceVersion;
      if (rv <= version_ || rv <= last_rv_) continue;
      newest = rv;
      if (behind_) {
        passed_rv_ = std::max(passed_rv_, rv);
      } else if (backlog_) {
        if (pending_.size() < capacity_) {
          pending_.push_back(event);
          last_rv_ = rv;
        } else if (FallBehindLocked(rv)) {
          fell_at = rv;
        }
      } else if (std::optional<watch::Event> e = Convert(event)) {
        out.push_back(std::move(*e));
        rvs.push_back(rv);
      }
    }
    if (behind_ || backlog_) {
      if (fell_at == 0) return;
    } else {
      // Nothing queued before them: the consumer writes them now, on this
      // loop, in one go; else (or what it did not take) they go behind
      // what is queued, in order.
      size_t handed = 0;
      if (!out.empty() && loop_sink_ && result_.size() == 0) handed = loop_sink_->TakeNow({out.data(), out.size()});
      const size_t taken = handed;
      while (handed < out.size() && result_.TryPut(std::move(out[handed]))) ++handed;
      if (handed > taken && ready_) ready_();
      if (handed == out.size()) {
        // Filtered out, the newest still counts as passed.
        if (newest > 0) last_rv_ = newest;
        return;
      }
      // No room: behind at once (no thread waits for a consumer here).
      if (handed > 0) last_rv_ = rvs[handed - 1];
      fell_at = rvs[handed];
      (void)FallBehindLocked(fell_at);
      passed_rv_ = std::max(passed_rv_, newest);
    }
  }
  base::LogWarning("watcher of {} fell behind at version {}; it catches up from the watch cache", type_name_, fell_at);
  if (!ScheduleCatchUp()) {
    base::LogWarning("Forcing watcher close due to unresponsiveness: {}", type_name_);
    Stop();
  }
}

void CacheWatcher::PassedBy(uint64_t version) {
  {
    base::MutexLock l(mu_);
    if (stopped_ || version <= last_rv_ || !FallBehindLocked(version)) return;
  }
  base::LogWarning("watcher of {} fell behind at version {}; it catches up from the watch cache", type_name_, version);
  if (ScheduleCatchUp()) return;
  // Under the Cacher's lock here: it is stopped from its loop.
  base::LogWarning("Forcing watcher close due to unresponsiveness: {}", type_name_);
  (void)PostToLoop([weak = self_] {
    if (auto self = weak.lock()) self->Stop();
  });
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
    initial_.clear();
    pending_.clear();
    room_.NotifyAll();
    loop_sink_.reset();
  }
  // A hand-over waiting for the consumer gives up; what is queued stays
  // readable, then the stream ends.
  result_.Abandon();
  result_.Close();
  Ready();
}

std::optional<watch::Event> CacheWatcher::Convert(const EventPtr& event) const {
  bool new_passes, old_passes;
  if (plain_) {
    // Both objects share the key: it is looked at once.
    if (!KeyHasPathPrefix(event->Key, plain_->prefix)) return std::nullopt;
    const bool all = plain_->include_uninitialized;
    new_passes = event->Type != watch::kDeleted && (all || !event->ObjAttrs->Uninitialized);
    old_passes = event->PrevObject != nullptr && (all || !event->PrevObjAttrs->Uninitialized);
  } else {
    new_passes = event->Type != watch::kDeleted && filter_(event->Key, *event->ObjAttrs);
    old_passes = event->PrevObject != nullptr && filter_(event->Key, *event->PrevObjAttrs);
  }
  if (!new_passes && !old_passes) return std::nullopt;
  // The cache's objects never change; every consumer shares them.
  if (new_passes) {
    return watch::Event{std::string(old_passes ? watch::kModified : watch::kAdded),
                        std::const_pointer_cast<runtime::Object>(event->Object)};
  }
  return watch::Event{std::string(watch::kDeleted), std::const_pointer_cast<runtime::Object>(event->PrevObject)};
}

TimeBudget::TimeBudget(base::clock::Clock* clock, base::clock::Duration refresh, base::clock::Duration max)
    : clock_(clock ? clock : &base::clock::RealClock::Get()), refresh_(refresh), max_(max) {
  base::MutexLock l(mu_);
  refreshed_ = clock_->SteadyNow();
}

void TimeBudget::RefreshLocked() {
  const auto ticks = (clock_->SteadyNow() - refreshed_) / std::chrono::seconds(1);
  if (ticks <= 0) return;
  refreshed_ += ticks * std::chrono::seconds(1);
  if (refresh_ <= base::clock::Duration::zero()) return;
  budget_ = ticks > max_ / refresh_ ? max_ : std::min(max_, budget_ + ticks * refresh_);
}

base::clock::Duration TimeBudget::TakeAvailable() {
  base::MutexLock l(mu_);
  RefreshLocked();
  return std::exchange(budget_, base::clock::Duration::zero());
}

void TimeBudget::ReturnUnused(base::clock::Duration d) {
  if (d < base::clock::Duration::zero()) return;
  base::MutexLock l(mu_);
  RefreshLocked();
  budget_ = std::min(max_, budget_ + d);
}

base::clock::Duration TimeBudget::Available() {
  base::MutexLock l(mu_);
  RefreshLocked();
  return budget_;
}

bool CacheWatcher::Add(const EventPtr& event, TimeBudget& budget) {
  if (event->ResourceVersion <= version_) return true;
  if (TryAdd(event)) return true;
  // Full: wait for room, as long as the budget allows (a real wait: the
  // condition below waits on the steady clock).
  const auto start = base::clock::RealClock::Get().SteadyNow();
  const base::clock::Duration taken = budget.TakeAvailable();
  const bool added = AddUntil(event, start + taken);
  budget.ReturnUnused(taken - (base::clock::RealClock::Get().SteadyNow() - start));
  if (added) return true;
  if (!since_) return false;
  {
    base::MutexLock l(mu_);
    if (stopped_) return true;
    behind_ = true;
    passed_rv_ = event->ResourceVersion;
  }
  // Where a watcher used to be cut off: worth the same warning.
  base::LogWarning("watcher of {} fell behind at version {}; it catches up from the watch cache", type_name_,
                   event->ResourceVersion);
  return ScheduleCatchUp();
}

bool CacheWatcher::Behind() const {
  base::MutexLock l(mu_);
  return behind_;
}

bool CacheWatcher::ScheduleCatchUp() {
  return pool_.TrySubmit([weak = self_] {
    if (auto self = weak.lock()) self->RunCatchUp();
  });
}

void CacheWatcher::RunCatchUp() {
  {
    base::MutexLock l(mu_);
    if (stopped_ || !behind_ || backlog_) return;
    if (catching_) {
      again_ = true;
      return;
    }
    catching_ = true;
  }
  CatchUpLoop();
}

void CacheWatcher::CatchUpLoop() {
  while (true) {
    CatchUp();
    base::MutexLock l(mu_);
    if (again_ && !stopped_ && behind_) {
      again_ = false;
      continue;
    }
    catching_ = false;
    again_ = false;
    return;
  }
}

void CacheWatcher::CatchUp() {
  while (true) {
    if (missed_.empty()) {
      uint64_t from;
      {
        base::MutexLock l(mu_);
        if (stopped_ || !behind_) return;
        from = last_rv_;
      }
      auto [events, err] = since_(std::max<uint64_t>(from, 1), filter_);
      if (err) {
        // The ring moved past what it missed: the consumer starts again.
        base::LogWarning("Forcing watcher close due to unresponsiveness: {}", type_name_);
        Stop();
        return;
      }
      for (EventPtr& ev : events) {
        if (ev->ResourceVersion > from) missed_.push_back(std::move(ev));
      }
    }
    while (!missed_.empty()) {
      const EventPtr& ev = missed_.front();
      if (std::optional<watch::Event> out = Convert(ev)) {
        // Room or the end wakes another pass (under the queue's lock: it
        // only hands over to the pool); with no pass to go on, the watch
        // ends there.
        auto st = result_.OfferOrEnd(*out, [this] {
          if (ScheduleCatchUp()) return true;
          base::LogError("no thread for a watcher of {} to catch up on", type_name_);
          return false;
        });
        if (st != watch::Queue<watch::Event>::OfferStatus::kQueued) return;
        Ready();
      }
      base::MutexLock l(mu_);
      last_rv_ = ev->ResourceVersion;
      missed_.pop_front();
    }
    base::MutexLock l(mu_);
    // The dispatcher passed nothing newer than what went over: it hands
    // over directly again (an event it offers later that went over already
    // is skipped by its version).
    if (passed_rv_ <= last_rv_) {
      behind_ = false;
      return;
    }
  }
}

bool CacheWatcher::TryAdd(const EventPtr& event) {
  base::MutexLock l(mu_);
  if (stopped_ || event->ResourceVersion <= last_rv_) return true;
  if (behind_) {
    passed_rv_ = std::max(passed_rv_, event->ResourceVersion);
    return true;
  }
  if (backlog_) {
    if (pending_.size() >= capacity_) return false;
    pending_.push_back(event);
    last_rv_ = event->ResourceVersion;
    return true;
  }
  std::optional<watch::Event> out = Convert(event);
  if (out) {
    // The dispatcher is the only writer now: the order holds.
    if (!result_.TryPut(std::move(*out))) return false;
    if (ready_) ready_();
  }
  last_rv_ = event->ResourceVersion;
  return true;
}

bool CacheWatcher::AddUntil(const EventPtr& event, std::chrono::steady_clock::time_point deadline) {
  {
    base::MutexLock l(mu_);
    if (backlog_) {
      room_.WaitUntil(l, deadline,
                      [&]() REQUIRES(mu_) { return stopped_ || !backlog_ || pending_.size() < capacity_; });
      if (stopped_) return true;
      if (backlog_) {
        if (pending_.size() >= capacity_) return false;
        pending_.push_back(event);
        last_rv_ = event->ResourceVersion;
        return true;
      }
      // The backlog is through: the event goes straight in after it.
    }
    if (stopped_) return true;
  }
  std::optional<watch::Event> out = Convert(event);
  if (!out) return true;
  while (true) {
    uint64_t seen;
    {
      base::MutexLock l(room_mu_);
      seen = room_seq_;
    }
    // Runs under the queue's lock when room comes or the watch ends: it
    // only wakes this wait.
    auto on_room = [this] {
      base::MutexLock l(room_mu_);
      ++room_seq_;
      room_cv_.NotifyAll();
    };
    switch (result_.Offer(*out, on_room)) {
      case watch::Queue<watch::Event>::OfferStatus::kQueued: {
        base::MutexLock l(mu_);
        last_rv_ = event->ResourceVersion;
        if (ready_) ready_();
        return true;
      }
      case watch::Queue<watch::Event>::OfferStatus::kGone:
        return true;  // stopped meanwhile
      case watch::Queue<watch::Event>::OfferStatus::kFull:
        break;
    }
    base::MutexLock l(room_mu_);
    if (!room_cv_.WaitUntil(l, deadline, [&]() REQUIRES(room_mu_) { return room_seq_ != seen; })) return false;
  }
}

bool CacheWatcher::ScheduleBacklog() {
  // Runs under the queue's lock, on whatever thread made room: it joins
  // no ended pool thread there.
  return pool_.TrySubmitHolding([weak = self_] {
    if (auto self = weak.lock()) self->RunBacklog();
  });
}

void CacheWatcher::RunBacklog() {
  bool behind;
  {
    base::MutexLock l(mu_);
    if (stopped_ || !backlog_) return;
    while (!initial_.empty() || !pending_.empty()) {
      const bool initial = !initial_.empty();
      EventPtr& ev = initial ? initial_.front() : pending_.front();
      if (std::optional<watch::Event> out = Convert(ev)) {
        // Room or the end wakes the next pass (under the queue's lock: it
        // only hands over to the pool; with no pass to go on, the watch
        // ends there). Gone: stopped, which lets the rest go.
        auto st = result_.OfferOrEnd(*out, [this] {
          if (ScheduleBacklog()) return true;
          base::LogError("no thread for a watcher of {} to hand over its start", type_name_);
          return false;
        });
        if (st != watch::Queue<watch::Event>::OfferStatus::kQueued) return;
        if (ready_) ready_();
      }
      if (!initial) {
        pending_.pop_front();
        room_.NotifyAll();
        continue;
      }
      if (initial_.size() > 1) {
        initial_.pop_front();
        continue;
      }
      const std::string type = ev->Object->TypeName();
      initial_.pop_front();
      // Told before the lock goes: a consumer's Stop comes after it.
      if (auto took = clock_->Since(start_); took > std::chrono::milliseconds(500)) {
        UNICORV_V(2)("processing {} initEvents of {} took {}", initial_count_, type,
                     metav1::Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()}.String());
      }
    }
    backlog_ = false;  // from here on the dispatcher hands over directly
    room_.NotifyAll();
    behind = behind_;
  }
  // Fell behind while the backlog went over: what it missed comes now.
  if (behind && !ScheduleCatchUp()) {
    base::LogWarning("Forcing watcher close due to unresponsiveness: {}", type_name_);
    Stop();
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
