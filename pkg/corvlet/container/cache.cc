/*
 * Keeps one entry per pod UID and one global timestamp, and turns both the blocking and the
 * callback read into a slot. Subscribe fills the slot at once or parks it under the UID; Set and
 * UpdateTime fill parked slots whose time has come. Testing and parking happen under one writer
 * lock, so no update can slip in between and be missed. A slot's lock is taken inside the cache's
 * lock or alone, never the other way round.
 */
#include "pkg/corvlet/container/cache.h"

namespace unicorv::pkg::corvlet::container {
namespace {

struct Data {
  PodStatusPtr status;
  base::Status err;
  Time modified{};
};
using DataPtr = std::shared_ptr<const Data>;

// A mailbox with room for exactly one entry, filled once; or, for a reader
// that does not wait, the function the entry goes to.
struct Slot {
  base::Mutex mu;
  base::CondVar cv;
  DataPtr value GUARDED_BY(mu);
  std::function<void(CachedStatus)> ready;  // set before the slot is shared

  // With `ready` set the entry goes straight to the function and `value` stays null; otherwise a
  // non-null `value` is what the waiting reader tests for.
  void Put(DataPtr d) {
    if (ready) {
      ready({d->status, d->err});
      return;
    }
    base::MutexLock l(mu);
    value = std::move(d);
    cv.NotifyAll();
  }
};

struct SubRecord {
  Time time;
  std::shared_ptr<Slot> slot;
};

DataPtr DefaultData(const std::string& uid) {
  auto status = std::make_shared<PodStatus>();
  status->ID = uid;
  return std::make_shared<Data>(Data{std::move(status), base::OkStatus(), Time{}});
}

class CacheImpl final : public Cache {
 public:
  CachedStatus Get(const std::string& uid) override {
    base::ReaderLock l(lock_);
    DataPtr d = GetLocked(uid);
    return {d->status, d->err};
  }

  CachedStatus GetNewerThan(const std::string& uid, Time min_time, std::stop_token stop) override {
    auto slot = std::make_shared<Slot>();
    Subscribe(uid, min_time, slot);
    base::MutexLock l(slot->mu);
    // The slot is shared with the subscriber list, so a Put that comes after this reader has given
    // up still finds it alive.
    if (!slot->cv.Wait(l, stop, [&]() REQUIRES(slot->mu) { return slot->value != nullptr; })) {
      return {DefaultData(uid)->status, base::Cancelled("stopped waiting for the status of pod " + uid)};
    }
    return {slot->value->status, slot->value->err};
  }

  void OnNewerThan(const std::string& uid, Time min_time, std::function<void(CachedStatus)> ready) override {
    auto slot = std::make_shared<Slot>();
    slot->ready = std::move(ready);
    Subscribe(uid, min_time, std::move(slot));
  }

  void Set(const std::string& uid, PodStatusPtr status, base::Status err, Time timestamp) override {
    base::WriterLock l(lock_);
    // Stored before notifying, because NotifyLocked reads the entry back. Readers of the old entry
    // keep it through their own pointer.
    pods_[uid] = std::make_shared<Data>(Data{std::move(status), std::move(err), timestamp});
    NotifyLocked(uid, timestamp);
  }

  void Delete(const std::string& uid) override {
    base::WriterLock l(lock_);
    pods_.erase(uid);
  }

  void UpdateTime(Time timestamp) override {
    base::WriterLock l(lock_);
    timestamp_ = timestamp;
    // Notifying removes entries: walk a snapshot of the subscribed UIDs.
    std::vector<std::string> uids;
    for (const auto& [uid, subs] : subscribers_) uids.push_back(uid);
    for (const auto& uid : uids) NotifyLocked(uid, timestamp);
  }

 private:
  DataPtr GetLocked(const std::string& uid) const REQUIRES_SHARED(lock_) {
    auto it = pods_.find(uid);
    return it == pods_.end() ? DefaultData(uid) : it->second;
  }

  void Subscribe(const std::string& uid, Time min_time, std::shared_ptr<Slot> slot) {
    base::WriterLock l(lock_);
    // Strictly newer: with a minimum of 10, a timestamp of 10 parks the reader and 11 answers it.
    bool global_newer = timestamp_.has_value() && *timestamp_ > min_time;
    auto it = pods_.find(uid);
    DataPtr answer;
    if (it == pods_.end()) {
      // No entry although the global time has passed the minimum: the pod is answered as unknown
      // to the runtime, with the default status.
      if (global_newer) answer = DefaultData(uid);
    } else if (it->second->modified > min_time || global_newer) {
      answer = it->second;
    }
    if (answer) {
      slot->Put(std::move(answer));
    } else {
      subscribers_[uid].push_back(SubRecord{min_time, std::move(slot)});
    }
  }

  void NotifyLocked(const std::string& uid, Time timestamp) REQUIRES(lock_) {
    auto it = subscribers_.find(uid);
    if (it == subscribers_.end()) return;
    std::vector<SubRecord> stay;
    for (auto& sub : it->second) {
      // Readers at 10 and 20 notified with 15: the first gets the entry, the second stays parked.
      if (sub.time > timestamp) {
        stay.push_back(std::move(sub));
      } else {
        sub.slot->Put(GetLocked(uid));
      }
    }
    if (stay.empty()) {
      subscribers_.erase(it);
    } else {
      it->second = std::move(stay);
    }
  }

  base::SharedMutex lock_;
  std::map<std::string, DataPtr> pods_ GUARDED_BY(lock_);
  std::optional<Time> timestamp_ GUARDED_BY(lock_);
  std::map<std::string, std::vector<SubRecord>> subscribers_ GUARDED_BY(lock_);
};

}  // namespace

std::unique_ptr<Cache> NewCache() { return std::make_unique<CacheImpl>(); }

}  // namespace unicorv::pkg::corvlet::container
