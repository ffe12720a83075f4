// The watchers of one bucket of the Cacher's index whose consumers write on
// one loop (the streams of one HTTP/2 connection). The index matches an
// event for all watchers of a bucket or for none, so the dispatcher hands
// the group each event once: one reference, one lock, one post to the
// loop, where each of its watchers had its queue's lock, the event's
// reference and a post of its own. On the loop, one pass gives each member
// in turn the events that came since the last pass, in dispatch order: its
// consumer writes them there and then, in one go, or they wait in the
// member's own queue (behind what the member has queued, or while its
// stream has no room), or the member, its queue full, falls
// behind on its own and catches up from the watch cache's ring as any
// watcher does. A member that stops leaves the group at once.
//
// The events wait for the loop in the group, as many as a member's queue
// holds a few times over: a loop that lags further lets its members fall
// behind instead of holding more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "server/storage/cacher/cache_watcher.h"

namespace unicorv::server::storage::cacher {

class DeliveryGroup final : public std::enable_shared_from_this<DeliveryGroup> {
 public:
  static constexpr size_t kMaxWaiting = 64;

  // Under the Cacher's index lock, as Push.
  void Add(std::shared_ptr<CacheWatcher> w) EXCLUDES(mu_);
  // True when the group is empty after it.
  bool Remove(const CacheWatcher* w) EXCLUDES(mu_);
  // Every member gone at once (the Cacher ends them all).
  void Clear() EXCLUDES(mu_);
  size_t size() const EXCLUDES(mu_);

  // The dispatcher's, under the index lock: the event for the group's next
  // pass, posted to the loop unless one is due.
  void Push(const EventPtr& event) EXCLUDES(mu_);
  // The newest version pushed (the dispatcher's, under the index lock): an
  // event reaches a bucket once.
  uint64_t pushed_rv = 0;

 private:
  using Members = std::vector<std::shared_ptr<CacheWatcher>>;
  void Pass() EXCLUDES(mu_);
  Members& MembersToChangeLocked() REQUIRES(mu_);

  mutable base::Mutex mu_;
  // A pass holds the members of its start by one reference; a member that
  // comes or goes meanwhile changes a copy.
  std::shared_ptr<Members> members_ GUARDED_BY(mu_) = std::make_shared<Members>();
  std::vector<EventPtr> waiting_ GUARDED_BY(mu_);  // at most kMaxWaiting
  bool posted_ GUARDED_BY(mu_) = false;
};

}  // namespace unicorv::server::storage::cacher
