// One watch served from the watch cache. The dispatcher filters each shared
// event on the attributes the watch cache computed once per event and puts
// what passes straight into the consumer's bounded result queue, without
// waiting: a watcher whose queue is full is cut off. The event objects are
// shared by every watcher (consumers copy what they change).
//
// Only a start with more initial events than the queue holds has a thread,
// and only until those (and whatever arrived meanwhile, up to the queue's
// size again) have been handed over.
//
// A watcher ends when its consumer stops it, when the dispatcher cuts it off
// for not keeping up, or when the Cacher starts a new caching cycle or stops;
// each way its result queue closes after what was already queued.
//
// A consumer may drain the queue when told (SetReady) instead of waiting on
// it: then no thread of its own waits for the watch.
//
// Thread safety: Stop, ResultChan, SetReady and the dispatcher's Add may be
// called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "machinery/watch/notifier.h"
#include "machinery/watch/watch.h"
#include "server/storage/cacher/watch_cache.h"

namespace unicorv::server::storage::cacher {

// KeyHasPathPrefix(key, prefix) and the predicate's MatchesObjectAttributes.
WatchFilterFunc WatchFilterFunction(std::string prefix, SelectionPredicate pred);

class CacheWatcher final : public machinery::watch::Interface, public machinery::watch::Notifier {
 public:
  // Removes the watcher from the Cacher's indexes (a no-op when it is no
  // longer there).
  using ForgetFunc = std::function<void()>;

  // Hands over `initial` (in order) first. Events at or below `version` are
  // skipped afterwards.
  static std::shared_ptr<CacheWatcher> New(size_t capacity, uint64_t version, std::vector<EventPtr> initial,
                                           WatchFilterFunc filter, ForgetFunc forget, std::string type_name,
                                           base::clock::Clock* clock);
  ~CacheWatcher() override;

  machinery::watch::Queue<machinery::watch::Event>& ResultChan() override { return result_; }
  // Leaves the Cacher's indexes, then ends the watch.
  void Stop() override;
  void SetReady(std::function<void()> ready) override;

  // The dispatcher's side, under the Cacher's lock; never waits. False when
  // there is no room: the caller then removes the watcher from its indexes
  // and ends it with Terminate; the event is lost for it.
  bool Add(const EventPtr& event);

  // Ends the watch without touching the indexes (the caller has removed it
  // already). Never waits for the watcher's thread.
  void Terminate();

 private:
  CacheWatcher(size_t capacity, uint64_t version, WatchFilterFunc filter, ForgetFunc forget, std::string type_name,
               base::clock::Clock* clock);
  // What the consumer receives for `event`, if anything passes the filter.
  std::optional<machinery::watch::Event> Convert(const EventPtr& event) const;
  // The initial events that did not fit, then what arrived meanwhile.
  void SendBacklog(std::vector<EventPtr> initial);
  void Ready() EXCLUDES(mu_);

  const size_t capacity_;
  const uint64_t version_;
  const WatchFilterFunc filter_;
  const ForgetFunc forget_;
  const std::string type_name_;
  base::clock::Clock* const clock_;

  base::Mutex mu_;
  // While the backlog thread runs, new events wait here (at most capacity_).
  bool backlog_ GUARDED_BY(mu_) = false;
  std::deque<EventPtr> pending_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::function<void()> ready_ GUARDED_BY(mu_);

  machinery::watch::Queue<machinery::watch::Event> result_;
  std::jthread thread_;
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

 private:
  std::shared_ptr<CacheWatcher> w_;
};

// A watch whose only event is ERROR with the error as a Status, already
// ended.
std::shared_ptr<machinery::watch::Interface> NewErrWatcher(const Error& err);

}  // namespace unicorv::server::storage::cacher
