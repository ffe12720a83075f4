#include "server/storage/cacher/delivery_group.h"

#include <algorithm>
#include <utility>

namespace unicorv::server::storage::cacher {

DeliveryGroup::Members& DeliveryGroup::MembersToChangeLocked() {
  // A pass takes its reference under the lock: held by no pass, the
  // members change in place (a burst of watches joining copies nothing).
  if (members_.use_count() > 1) members_ = std::make_shared<Members>(*members_);
  return *members_;
}

void DeliveryGroup::Add(std::shared_ptr<CacheWatcher> w) {
  base::MutexLock l(mu_);
  MembersToChangeLocked().push_back(std::move(w));
}

bool DeliveryGroup::Remove(const CacheWatcher* w) {
  std::shared_ptr<CacheWatcher> gone;  // let go after the lock
  base::MutexLock l(mu_);
  Members& m = MembersToChangeLocked();
  if (auto it = std::find_if(m.begin(), m.end(), [&](const auto& e) { return e.get() == w; }); it != m.end()) {
    gone = std::move(*it);
    m.erase(it);
  }
  if (!m.empty()) return false;
  waiting_.clear();
  return true;
}

void DeliveryGroup::Clear() {
  std::shared_ptr<Members> old;  // let go after the lock
  base::MutexLock l(mu_);
  old = std::exchange(members_, std::make_shared<Members>());
  waiting_.clear();
}

size_t DeliveryGroup::size() const {
  base::MutexLock l(mu_);
  return members_->size();
}

void DeliveryGroup::Push(const EventPtr& event) {
  base::MutexLock l(mu_);
  if (members_->empty()) return;
  if (waiting_.size() >= kMaxWaiting) {
    // The loop lags: every member takes this one from the ring, and the
    // events still waiting are passed by as it is behind.
    for (const auto& m : *members_) m->PassedBy(event->ResourceVersion);
    return;
  }
  waiting_.push_back(event);
  if (posted_) return;
  // Through a member that can still post: all of them write on the loop.
  for (const auto& m : *members_) {
    if (m->PostToLoop([self = shared_from_this()] { self->Pass(); })) {
      posted_ = true;
      return;
    }
  }
}

void DeliveryGroup::Pass() {
  std::vector<EventPtr> events;
  std::shared_ptr<const Members> members;  // this pass's, by one reference
  {
    base::MutexLock l(mu_);
    std::swap(events, waiting_);
    posted_ = false;
    members = members_;
  }
  // Member by member: each takes the pass's events in one go (one lock of
  // its own, one write to its stream).
  for (const auto& m : *members) m->TakeFromGroup(events);
}

}  // namespace unicorv::server::storage::cacher
