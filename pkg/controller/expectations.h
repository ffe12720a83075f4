// Expectations: a controller's memory of the creations and deletions it
// asked for and has not yet seen through its informers. A sync reconciles
// only when its key's record is fulfilled (nothing outstanding) or older
// than five minutes, so a lost event never blocks a controller for ever.
//
//   exp.ExpectCreations(key, 3);      // before sending three creates
//   exp.CreationObserved(key);        // in the pod add handler
//   if (exp.SatisfiedExpectations(key)) ...  // in the sync
//
// Thread safety: every operation may be called from any thread; counters
// change atomically, the records under one lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/status.h"

namespace unicorv::pkg::controller {

// How long a record blocks syncs at most.
inline constexpr base::clock::Duration kExpectationsTimeout = std::chrono::minutes(5);

// One controller's outstanding work. The counters may fall below zero.
class ControlleeExpectations {
 public:
  ControlleeExpectations(std::string key, int64_t add, int64_t del, base::clock::Time timestamp)
      : key_(std::move(key)), add_(add), del_(del), timestamp_(timestamp) {}

  // Adds both numbers (negative ones lower the counts), creations first.
  void Add(int64_t add, int64_t del) {
    add_.fetch_add(add);
    del_.fetch_add(del);
  }
  bool Fulfilled() const { return add_.load() <= 0 && del_.load() <= 0; }
  std::pair<int64_t, int64_t> GetExpectations() const { return {add_.load(), del_.load()}; }
  // More than the time-out after it was set; at exactly the time-out not yet.
  bool IsExpired(base::clock::Time now) const { return now - timestamp_ > kExpectationsTimeout; }
  const std::string& key() const { return key_; }
  base::clock::Time timestamp() const { return timestamp_; }
  // "{add:1 del:0 key:ns/rs timestamp:...}" for the logs.
  std::string Describe() const;

 private:
  const std::string key_;
  std::atomic<int64_t> add_;
  std::atomic<int64_t> del_;
  const base::clock::Time timestamp_;
};

class ControllerExpectationsInterface {
 public:
  virtual ~ControllerExpectationsInterface() = default;
  virtual void CreationObserved(const std::string& key) = 0;
  virtual void DeleteExpectations(const std::string& key) = 0;
  virtual void DeletionObserved(const std::string& key) = 0;
  virtual base::Status ExpectCreations(const std::string& key, int adds) = 0;
  virtual base::Status ExpectDeletions(const std::string& key, int dels) = 0;
  // The record, or null when there is none.
  virtual std::shared_ptr<ControlleeExpectations> GetExpectations(const std::string& key) = 0;
  virtual void LowerExpectations(const std::string& key, int add, int del) = 0;
  virtual void RaiseExpectations(const std::string& key, int add, int del) = 0;
  virtual bool SatisfiedExpectations(const std::string& key) = 0;
  virtual base::Status SetExpectations(const std::string& key, int add, int del) = 0;
};

class ControllerExpectations final : public ControllerExpectationsInterface {
 public:
  // `clock` null: the real one. It stamps records and judges their age.
  explicit ControllerExpectations(base::clock::Clock* clock = nullptr);

  void CreationObserved(const std::string& key) override { LowerExpectations(key, 1, 0); }
  void DeleteExpectations(const std::string& key) override;
  void DeletionObserved(const std::string& key) override { LowerExpectations(key, 0, 1); }
  base::Status ExpectCreations(const std::string& key, int adds) override { return SetExpectations(key, adds, 0); }
  base::Status ExpectDeletions(const std::string& key, int dels) override { return SetExpectations(key, 0, dels); }
  std::shared_ptr<ControlleeExpectations> GetExpectations(const std::string& key) override;
  void LowerExpectations(const std::string& key, int add, int del) override;
  void RaiseExpectations(const std::string& key, int add, int del) override;
  bool SatisfiedExpectations(const std::string& key) override;
  base::Status SetExpectations(const std::string& key, int add, int del) override;

 private:
  base::clock::Clock* const clock_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<ControlleeExpectations>> records_ GUARDED_BY(mu_);
};

// Counting expectations that also remember which pods they wait to see
// deleted, so one deletion is never counted twice and the deletion of a pod
// nobody asked to delete counts for nothing.
class UIDTrackingControllerExpectations {
 public:
  explicit UIDTrackingControllerExpectations(std::shared_ptr<ControllerExpectationsInterface> inner)
      : inner_(std::move(inner)) {}

  // The awaited pod keys ("namespace/name"); empty when none are awaited.
  std::set<std::string> GetUIDs(const std::string& key);
  // Replaces the awaited keys (duplicates collapse) and sets the deletion
  // count to their number, the creation count to 0.
  base::Status ExpectDeletions(const std::string& key, const std::vector<std::string>& pod_keys);
  // Lowers the deletion count only for a pod key still awaited, once.
  void DeletionObserved(const std::string& key, const std::string& pod_key);
  void DeleteExpectations(const std::string& key);

  void CreationObserved(const std::string& key) { inner_->CreationObserved(key); }
  base::Status ExpectCreations(const std::string& key, int adds) { return inner_->ExpectCreations(key, adds); }
  std::shared_ptr<ControlleeExpectations> GetExpectations(const std::string& key) {
    return inner_->GetExpectations(key);
  }
  void LowerExpectations(const std::string& key, int add, int del) { inner_->LowerExpectations(key, add, del); }
  void RaiseExpectations(const std::string& key, int add, int del) { inner_->RaiseExpectations(key, add, del); }
  bool SatisfiedExpectations(const std::string& key) { return inner_->SatisfiedExpectations(key); }
  base::Status SetExpectations(const std::string& key, int add, int del) {
    return inner_->SetExpectations(key, add, del);
  }

 private:
  const std::shared_ptr<ControllerExpectationsInterface> inner_;
  base::Mutex mu_;
  std::map<std::string, std::set<std::string>> uids_ GUARDED_BY(mu_);
};

// A resync period function returning one fixed period.
using ResyncPeriodFunc = std::function<base::clock::Duration()>;
ResyncPeriodFunc StaticResyncPeriodFunc(base::clock::Duration d);

}  // namespace unicorv::pkg::controller
