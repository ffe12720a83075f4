// One watch served from the watch cache. The dispatcher filters each shared
// event on the attributes the watch cache computed once per event and puts
// what passes straight into the consumer's bounded result queue. When the
// queue is full it waits for room as long as the Cacher's time budget
// allows. Then the watcher falls behind instead of being cut off: the
// dispatcher passes it by, and once its consumer makes room it hands over
// what it missed from the watch cache's ring, in order, and rejoins the
// dispatcher. Only a watcher whose missed events the ring no longer holds
// is cut off (its consumer has to list again whatever it does). The event
// objects are shared by every watcher (consumers copy what they change).
//
// A start with more initial events than the queue holds hands the rest over
// as catching up does: in passes on the delivery pool, each putting what
// fits, the queue's room scheduling the next. Events that arrive meanwhile
// wait behind them (up to the queue's size again). No thread waits for the
// consumer, and a watch stopped meanwhile lets the rest go at once.
//
// A watcher ends when its consumer stops it, when the dispatcher cuts it off
// for not keeping up, or when the Cacher starts a new caching cycle or stops;
// each way its result queue closes after what was already queued.
//
// A consumer may drain the queue when told (SetReady) instead of waiting on
// it: then no thread of its own waits for the watch. One that writes on a
// loop shared with others (SetLoopSink) joins their delivery group
// (delivery_group.h): the events then come on that loop (TakeFromGroup),
// straight to the consumer while nothing is queued for it.
//
// Thread safety: Stop, ResultChan, SetReady and the dispatcher's Add may be
// called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/lazy_cond_var.h"
#include "base/lazy_fifo.h"
#include "base/mutex.h"
#include "base/worker_pool.h"
#include "machinery/watch/notifier.h"
#include "machinery/watch/watch.h"
#include "server/storage/cacher/watch_cache.h"

namespace unicorv::server::storage::cacher {

// How long the dispatcher may wait for watchers whose queue is full, shared
// by all watchers of one Cacher so that slow consumers stall the others
// only a little: it starts empty and grows by `refresh` for each second of
// `clock` that passes, up to `max`. A wait takes all of it and gives back
// what it did not use.
class TimeBudget {
 public:
  static constexpr base::clock::Duration kRefresh = std::chrono::milliseconds(50);
  static constexpr base::clock::Duration kMax = std::chrono::milliseconds(100);

  explicit TimeBudget(base::clock::Clock* clock, base::clock::Duration refresh = kRefresh,
                      base::clock::Duration max = kMax);
  base::clock::Duration TakeAvailable() EXCLUDES(mu_);
  // A negative duration is ignored.
  void ReturnUnused(base::clock::Duration d) EXCLUDES(mu_);
  base::clock::Duration Available() EXCLUDES(mu_);

 private:
  // The refresh of every whole second since the last one, counted when
  // the budget is looked at rather than by a ticker of its own.
  void RefreshLocked() REQUIRES(mu_);

  base::clock::Clock* const clock_;
  const base::clock::Duration refresh_, max_;
  base::Mutex mu_;
  base::clock::Duration budget_ GUARDED_BY(mu_){0};
  base::clock::SteadyTime refreshed_ GUARDED_BY(mu_);
};

// KeyHasPathPrefix(key, prefix) and the predicate's MatchesObjectAttributes.
WatchFilterFunc WatchFilterFunction(std::string prefix, SelectionPredicate pred);

// What WatchFilterFunction(prefix, pred) decides when the predicate has no
// label or field terms: the key's prefix and the uninitialized mark alone.
// Given to a watcher, the dispatcher decides an event's key once and each
// of its objects by the mark, without calling the filter for each: most
// watches select nothing, and each event goes to every one of them.
struct PlainFilter {
  std::string prefix;
  bool include_uninitialized = false;
};
// Set when `pred` has no label or field terms.
std::optional<PlainFilter> PlainFilterOf(std::string prefix, const SelectionPredicate& pred);

class CacheWatcher final : public machinery::watch::Interface, public machinery::watch::Notifier {
 public:
  // Removes the watcher from the Cacher's indexes (a no-op when it is no
  // longer there).
  using ForgetFunc = std::function<void()>;
  // The events after a version that pass `filter` (the watcher's own), in
  // order, from the watch cache's ring; an error when the ring no longer
  // reaches back that far.
  using SinceFunc =
      std::function<std::pair<std::vector<EventPtr>, Error>(uint64_t version, const WatchFilterFunc& filter)>;
  // Joins the watcher to the Cacher's group of the watchers of its bucket
  // whose consumers write on `loop` (null: leaves its group).
  using JoinFunc = std::function<void(const std::shared_ptr<CacheWatcher>& w, const void* loop)>;

  // Hands over `initial` (in order) first. Events at or below `version` are
  // skipped afterwards. Without `since` a watcher that falls behind is cut
  // off at once. `plain`, when set, decides exactly what `filter` does.
  // `pool`: where the passes run, the delivery pool when null.
  static std::shared_ptr<CacheWatcher> New(size_t capacity, uint64_t version, std::vector<EventPtr> initial,
                                           WatchFilterFunc filter, ForgetFunc forget, std::string type_name,
                                           base::clock::Clock* clock, SinceFunc since = nullptr,
                                           std::optional<PlainFilter> plain = std::nullopt,
                                           base::WorkerPool* pool = nullptr, JoinFunc join = nullptr);
  ~CacheWatcher() override;

  machinery::watch::Queue<machinery::watch::Event>& ResultChan() override { return result_; }
  // Leaves the Cacher's indexes, then ends the watch.
  void Stop() override;
  void SetReady(std::function<void()> ready) override;
  // With `join` and `since`: the watcher joins its group, whose events come
  // through TakeFromGroup on the sink's loop; else ignored.
  void SetLoopSink(std::shared_ptr<machinery::watch::LoopSink> sink) override;

  // A group's side, on its consumers' loop: the events of one pass, in
  // order, as Add would hand each over, except that nothing waits: the
  // consumer takes them now, in one go, or they are queued, or (the queue
  // full) the watcher falls behind at once.
  void TakeFromGroup(std::span<const EventPtr> events) EXCLUDES(mu_);
  // A group's side, under the Cacher's lock: the group holds no more of
  // its events for the loop, which lags; the watcher falls behind at
  // `version` and catches up from the ring.
  void PassedBy(uint64_t version) EXCLUDES(mu_);
  // Runs `f` on the consumer's loop; false when it has no loop sink (any
  // more).
  bool PostToLoop(std::function<void()> f) EXCLUDES(mu_);

  // The dispatcher's side, under the Cacher's lock. Without room it waits
  // for room at most what `budget` has (none: not at all), then falls
  // behind (the event comes later, from the ring). False when it cannot
  // fall behind (no `since`): the caller then removes the watcher from its
  // indexes and ends it with Terminate; the event is lost for it.
  bool Add(const EventPtr& event, TimeBudget& budget);

  // Whether it is behind the dispatcher, catching up from the ring.
  bool Behind() const EXCLUDES(mu_);

  // Ends the watch without touching the indexes (the caller has removed it
  // already). Never waits.
  void Terminate();

 private:
  CacheWatcher(size_t capacity, uint64_t version, WatchFilterFunc filter, ForgetFunc forget, std::string type_name,
               base::clock::Clock* clock, SinceFunc since, std::optional<PlainFilter> plain, base::WorkerPool* pool,
               JoinFunc join);
  // Behind from `version` on (under mu_); false when it was already.
  bool FallBehindLocked(uint64_t version) REQUIRES(mu_);
  // Add without waiting; false when there is no room.
  bool TryAdd(const EventPtr& event) EXCLUDES(mu_);
  // Add waiting for room until `deadline`; false when none came.
  bool AddUntil(const EventPtr& event, std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);
  // Catching up: passes on the delivery pool, one at a time. Schedule
  // takes no lock of the watcher's (it runs under the queue's too); false
  // when the pool took no task. A pass the queue's room asks for and the
  // pool refuses ends the watch there: its queue closes after what is
  // queued, and its consumer's end stops it, as any stopped watch ends.
  bool ScheduleCatchUp();
  void RunCatchUp() EXCLUDES(mu_);
  void CatchUpLoop() EXCLUDES(mu_);
  // Hands over what the ring holds after the last event handed over, until
  // the queue is full or the watcher has caught up (then it rejoins the
  // dispatcher); cuts the watcher off when the ring lost what it needs.
  void CatchUp() EXCLUDES(mu_);
  // What the consumer receives for `event`, if anything passes the filter.
  std::optional<machinery::watch::Event> Convert(const EventPtr& event) const;
  // The start's backlog: the initial events that did not fit, then what
  // arrived meanwhile, put until the queue is full (its room schedules the
  // next pass) or all went over (then the dispatcher hands over directly).
  // Everything under mu_, so passes never interleave, whoever ran them.
  bool ScheduleBacklog();
  void RunBacklog() EXCLUDES(mu_);
  void Ready() EXCLUDES(mu_);

  const size_t capacity_;
  const uint64_t version_;
  const WatchFilterFunc filter_;
  const std::optional<PlainFilter> plain_;
  const ForgetFunc forget_;
  const std::string type_name_;
  base::clock::Clock* const clock_;
  const SinceFunc since_;
  base::WorkerPool& pool_;  // the passes'
  const JoinFunc join_;
  std::weak_ptr<CacheWatcher> self_;  // set by New

  mutable base::Mutex mu_;
  // While the backlog goes over, new events wait behind it (at most
  // capacity_); `initial_count_` initial events in all, handed over since
  // `start_` (set by New).
  bool backlog_ GUARDED_BY(mu_) = false;
  base::LazyFifo<EventPtr> initial_ GUARDED_BY(mu_);
  base::LazyFifo<EventPtr> pending_ GUARDED_BY(mu_);
  base::LazyCondVar room_ GUARDED_BY(mu_);  // pending_ shrank, the backlog ended or the watch stopped
  size_t initial_count_ GUARDED_BY(mu_) = 0;
  base::clock::SteadyTime start_ GUARDED_BY(mu_);

  // Counts the result queue's room signals, for a dispatcher waiting on a
  // full queue. Apart from mu_: the signal comes under the queue's lock,
  // which TryAdd takes under mu_.
  base::Mutex room_mu_;
  base::LazyCondVar room_cv_ GUARDED_BY(room_mu_);
  uint64_t room_seq_ GUARDED_BY(room_mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::function<void()> ready_ GUARDED_BY(mu_);
  std::shared_ptr<machinery::watch::LoopSink> loop_sink_ GUARDED_BY(mu_);
  // The newest version queued for the consumer (or, filtered out, passed).
  uint64_t last_rv_ GUARDED_BY(mu_);
  // Behind: the dispatcher passes it by, noting the newest version it
  // passed; a catch-up pass runs (again: one more pass after it).
  bool behind_ GUARDED_BY(mu_) = false;
  uint64_t passed_rv_ GUARDED_BY(mu_) = 0;
  bool catching_ GUARDED_BY(mu_) = false;
  bool again_ GUARDED_BY(mu_) = false;
  // Taken from the ring, not yet handed over; used by the one pass under
  // way only.
  base::LazyFifo<EventPtr> missed_;

  machinery::watch::Queue<machinery::watch::Event> result_;
};

// What the consumer holds: stops the watch when dropped, so a consumer that
// forgets to call Stop does not leave a watcher in the Cacher's indexes.
class WatchHandle final : public machinery::watch::Interface, public machinery::watch::Notifier {
 public:
  explicit WatchHandle(std::shared_ptr<CacheWatcher> w) : w_(std::move(w)) {}
  ~WatchHandle() override { w_->Stop(); }
  machinery::watch::Queue<machinery::watch::Event>& ResultChan() override { return w_->ResultChan(); }
  void Stop() override { w_->Stop(); }
  void SetReady(std::function<void()> ready) override { w_->SetReady(std::move(ready)); }
  void SetLoopSink(std::shared_ptr<machinery::watch::LoopSink> sink) override { w_->SetLoopSink(std::move(sink)); }

 private:
  std::shared_ptr<CacheWatcher> w_;
};

// A watch whose only event is ERROR with the error as a Status, already
// ended.
std::shared_ptr<machinery::watch::Interface> NewErrWatcher(const Error& err);

}  // namespace unicorv::server::storage::cacher
