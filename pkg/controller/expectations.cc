/*
 * Counts the creations and deletions a controller still waits for, and decides from those counts
 * whether its sync may go ahead. The plain variant keeps one record per key and replaces it whole
 * on each Set; observations then lower the record's counters. The UID-tracking variant puts a set
 * of pod keys in front of an inner counter and holds its own lock across both, so set and count
 * move together.
 */
#include "pkg/controller/expectations.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/strings/text.h"

namespace unicorv::pkg::controller {

std::string ControlleeExpectations::Describe() const {
  auto [add, del] = GetExpectations();
  return fmt::format("{{add:{} del:{} key:{} timestamp:{}}}", add, del, key_,
                     std::chrono::duration_cast<std::chrono::nanoseconds>(timestamp_.time_since_epoch()).count());
}

ControllerExpectations::ControllerExpectations(base::clock::Clock* clock)
    : clock_(clock ? clock : &base::clock::RealClock::Get()) {}

// The lock covers only the lookup. The shared pointer keeps the record valid for the caller even
// if the key is deleted or replaced meanwhile.
std::shared_ptr<ControlleeExpectations> ControllerExpectations::GetExpectations(const std::string& key) {
  base::MutexLock l(mu_);
  auto it = records_.find(key);
  return it == records_.end() ? nullptr : it->second;
}

void ControllerExpectations::DeleteExpectations(const std::string& key) {
  base::MutexLock l(mu_);
  records_.erase(key);
}

// A key without a record is ignored. After ExpectCreations(key, 3), three observations bring add
// from 3 to 0; a fourth makes it -1, which still counts as fulfilled.
void ControllerExpectations::LowerExpectations(const std::string& key, int add, int del) {
  if (auto e = GetExpectations(key)) {
    e->Add(-int64_t{add}, -int64_t{del});
    UNICORV_V(4)("Lowered expectations {}", e->Describe());
  }
}

void ControllerExpectations::RaiseExpectations(const std::string& key, int add, int del) {
  if (auto e = GetExpectations(key)) {
    e->Add(add, del);
    UNICORV_V(4)("Raised expectations {}", e->Describe());
  }
}

// Only reads: a fulfilled or expired record stays in the map until it is replaced or deleted. With
// add at 1, the answer is false up to and including five minutes of age, and true after that.
bool ControllerExpectations::SatisfiedExpectations(const std::string& key) {
  auto e = GetExpectations(key);
  if (!e) {
    UNICORV_V(4)("Controller {} either never recorded expectations, or the ttl expired.", key);
    return true;
  }
  if (e->Fulfilled()) {
    UNICORV_V(4)("Controller expectations fulfilled {}", e->Describe());
    return true;
  }
  if (e->IsExpired(clock_->Now())) {
    UNICORV_V(4)("Controller expectations expired {}", e->Describe());
    return true;
  }
  UNICORV_V(4)("Controller still waiting on expectations {}", e->Describe());
  return false;
}

// Replaces the record instead of adding to it: 3 creations followed by ExpectDeletions(key, 2)
// leaves add 0, del 2. Whoever still holds the old pointer changes only the old record.
base::Status ControllerExpectations::SetExpectations(const std::string& key, int add, int del) {
  auto e = std::make_shared<ControlleeExpectations>(key, add, del, clock_->Now());
  UNICORV_V(4)("Setting expectations {}", e->Describe());
  base::MutexLock l(mu_);
  records_[key] = std::move(e);
  return base::OkStatus();
}

std::set<std::string> UIDTrackingControllerExpectations::GetUIDs(const std::string& key) {
  base::MutexLock l(mu_);
  auto it = uids_.find(key);
  return it == uids_.end() ? std::set<std::string>{} : it->second;
}

// The lock stays held through the inner call. Otherwise a deletion seen in between would use up
// its pod key against the old count, and the new count could not reach zero before the time-out.
base::Status UIDTrackingControllerExpectations::ExpectDeletions(const std::string& key,
                                                                const std::vector<std::string>& pod_keys) {
  base::MutexLock l(mu_);
  auto it = uids_.find(key);
  if (it != uids_.end() && !it->second.empty()) {
    // The set as a map of empty members, "map[ns/a:{} ns/b:{}]".
    std::vector<std::string> members;
    for (const auto& k : it->second) members.push_back(k + ":{}");
    base::LogError("Clobbering existing delete keys: map[{}]", fmt::join(members, " "));
  }
  std::set<std::string> set(pod_keys.begin(), pod_keys.end());
  UNICORV_V(4)("Controller {} waiting on deletions for: [{}]", key, fmt::join(pod_keys, " "));
  // Counted from the set, not the vector, and before the move empties it: pod keys a, a, b give 2.
  int n = static_cast<int>(set.size());
  uids_[key] = std::move(set);
  return inner_->ExpectDeletions(key, n);
}

void UIDTrackingControllerExpectations::DeletionObserved(const std::string& key, const std::string& pod_key) {
  base::MutexLock l(mu_);
  auto it = uids_.find(key);
  if (it == uids_.end() || it->second.erase(pod_key) == 0) return;
  UNICORV_V(4)("Controller {} received delete for pod {}", key, pod_key);
  inner_->DeletionObserved(key);
}

void UIDTrackingControllerExpectations::DeleteExpectations(const std::string& key) {
  base::MutexLock l(mu_);
  inner_->DeleteExpectations(key);
  uids_.erase(key);
}

ResyncPeriodFunc StaticResyncPeriodFunc(base::clock::Duration d) {
  return [d] { return d; };
}

}  // namespace unicorv::pkg::controller
