/*
 * Keeps objects in a sorted map, each with the revision of its last write, and serves reads,
 * writes and watches from it under the one mutex mu_. A write raises the store-wide counter rev_
 * and hands the object to Publish, which records it in the history and passes it to the open
 * watches unless events are held. A new watch is filled from the current state or from that
 * history before it joins the list. Storage operations ask Injected for a planned fault before
 * they lock, because it takes mu_ itself.
 */
#include "server/registry/generic/testing/memory_storage.h"

#include <utility>

#include "machinery/api/meta/accessor.h"
#include "machinery/watch/queue.h"
#include "server/storage/hoard/api_object_versioner.h"
#include "server/storage/util.h"

namespace unicorv::server::registry::generic::testing {

namespace meta = ::unicorv::machinery::api::meta;
namespace watch = ::unicorv::machinery::watch;
using storage::Error;

// One open watch and the queue its reader drains. The store refers to it only through a weak_ptr,
// so it gets events as long as the caller keeps the pointer StartWatch returned.
class MemoryStorage::MemWatch final : public watch::Interface {
 public:
  MemWatch(std::string key, bool recursive, storage::SelectionPredicate pred)
      : key(std::move(key)), recursive(recursive), pred(std::move(pred)), queue(10000) {}
  watch::Queue<watch::Event>& ResultChan() override { return queue; }
  void Stop() override { queue.Close(); }

  bool Covers(const std::string& k) const { return recursive ? storage::KeyHasPathPrefix(k, key) : k == key; }
  // Runs with mu_ held, from Publish, HoldEvents and StartWatch. Each watch is sent its own copy,
  // since the same obj goes to other watches too. An object the predicate refuses, or fails on,
  // sends nothing.
  void Send(const std::string& type, const runtime::Object& obj) {
    runtime::Object copy = obj;
    auto match = pred.Matches(copy);
    if (!match.ok() || !*match) return;
    queue.TryPut({type, std::make_shared<runtime::Object>(std::move(copy))});
  }

  const std::string key;
  const bool recursive;
  const storage::SelectionPredicate pred;
  watch::Queue<watch::Event> queue;
};

MemoryStorage::MemoryStorage() = default;
MemoryStorage::~MemoryStorage() = default;

const storage::Versioner& MemoryStorage::Versioner() const { return storage::hoard::Versioner(); }

// Uses up one planned fault per call: after FailNext(2, err) two operations fail and the third
// runs. GuaranteedUpdate asks once, before its loop, so its retries do not count.
Error MemoryStorage::Injected() {
  base::MutexLock l(mu_);
  if (fail_n_ == 0) return {};
  fail_n_--;
  return fail_err_;
}

void MemoryStorage::FailNext(int n, Error err) {
  base::MutexLock l(mu_);
  fail_n_ = n;
  fail_err_ = std::move(err);
}

void MemoryStorage::BeforeCommit(std::function<void()> hook) {
  base::MutexLock l(mu_);
  before_commit_ = std::move(hook);
}

uint64_t MemoryStorage::TTL(const std::string& key) {
  base::MutexLock l(mu_);
  auto it = data_.find(key);
  return it == data_.end() ? 0 : it->second.ttl;
}

size_t MemoryStorage::Size() {
  base::MutexLock l(mu_);
  return data_.size();
}

namespace {

// A copy of the stored object carrying its version.
runtime::Object Versioned(const MemoryStorage::Entry& e) {
  // Stored objects carry no version themselves: Create accepts only objects without one and
  // GuaranteedUpdate clears it. The entry's rev is the single source, written into the copy handed
  // out.
  runtime::Object o = e.obj;
  (void)storage::hoard::Versioner().UpdateObject(o, e.rev);
  return o;
}

}  // namespace

void MemoryStorage::Publish(const std::string& type, const std::string& key, const runtime::Object& obj) {
  // The caller must have raised rev_ already, as it becomes the event's revision. The history is
  // never trimmed, so a replay can reach back to the first write.
  history_.push_back({rev_, type, key, obj});
  if (hold_) {
    held_.push_back(history_.back());
    return;
  }
  for (auto& weak : watches_) {
    if (auto w = weak.lock(); w && w->Covers(key)) w->Send(type, obj);
  }
}

void MemoryStorage::StartFromSuggestions(bool on) {
  base::MutexLock l(mu_);
  from_suggestions_ = on;
}

void MemoryStorage::HoldEvents(bool hold) {
  base::MutexLock l(mu_);
  hold_ = hold;
  if (hold) return;
  // The held list is emptied and sent under the same lock that cleared hold_, so no newer write
  // can reach a watch ahead of the older events.
  for (const HistoryEvent& e : std::exchange(held_, {})) {
    for (auto& weak : watches_) {
      if (auto w = weak.lock(); w && w->Covers(e.key)) w->Send(e.type, e.obj);
    }
  }
}

Error MemoryStorage::Create(const storage::Context&, const std::string& key, const runtime::ObjectPtr& obj,
                            const runtime::ObjectPtr& out, uint64_t ttl) {
  if (Error err = Injected()) return err;
  auto rv = Versioner().ObjectResourceVersion(*obj);
  if (!rv.ok() || *rv != 0) return base::InvalidArgument("resourceVersion should not be set on objects to be created");
  base::MutexLock l(mu_);
  if (data_.count(key)) return storage::NewKeyExistsError(key, 0);
  Entry& e = data_[key];
  e.obj = *obj;
  // rev_ starts at 1, so the first write of a fresh store gets revision 2 and no stored entry has
  // revision 0. GuaranteedUpdate relies on this: there 0 stands for a missing key.
  e.rev = ++rev_;
  e.ttl = ttl;
  runtime::Object stored = Versioned(e);
  Publish(std::string(watch::kAdded), key, stored);
  if (out) *out = std::move(stored);
  return {};
}

Error MemoryStorage::Delete(const storage::Context&, const std::string& key, const runtime::ObjectPtr& out,
                            const storage::Preconditions* preconditions) {
  if (Error err = Injected()) return err;
  base::MutexLock l(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return storage::NewKeyNotFoundError(key, 0);
  runtime::Object last = Versioned(it->second);
  if (Error err = storage::CheckPreconditions(key, preconditions, last)) return err;
  data_.erase(it);
  // A delete takes a revision too: with the object written at 2 and deleted at 3, a watch from 2
  // replays the delete because 3 > 2.
  ++rev_;
  Publish(std::string(watch::kDeleted), key, last);
  if (out) *out = std::move(last);
  return {};
}

Error MemoryStorage::Get(const storage::Context&, const std::string& key, const std::string&,
                         const runtime::ObjectPtr& out, bool ignore_not_found) {
  if (Error err = Injected()) return err;
  base::MutexLock l(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) {
    if (!ignore_not_found) return storage::NewKeyNotFoundError(key, 0);
    *out = runtime::Object::New(out->type());
    return {};
  }
  *out = Versioned(it->second);
  return {};
}

Error MemoryStorage::GetUnlessRevision(const storage::Context&, const std::string& key, uint64_t known,
                                       const std::function<runtime::ObjectPtr()>& make, runtime::ObjectPtr* out,
                                       bool* same) {
  *same = false;
  if (Error err = Injected()) return err;
  base::MutexLock l(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return storage::NewKeyNotFoundError(key, 0);
  // A known of 0 means the caller holds nothing, so the object is always returned. On a match
  // neither make nor out is touched.
  if (known != 0 && it->second.rev == known) {
    *same = true;
    return {};
  }
  *out = make();
  **out = Versioned(it->second);
  return {};
}

// Looks up the one key exactly; a missing or unmatched key gives an empty list and no error. The
// requested resource version is ignored in favour of the current state.
Error MemoryStorage::GetToList(const storage::Context&, const std::string& key, const std::string&,
                               const storage::SelectionPredicate& pred, const runtime::ObjectPtr& list) {
  if (Error err = Injected()) return err;
  std::vector<runtime::ObjectPtr> items;
  uint64_t rev;
  {
    base::MutexLock l(mu_);
    rev = rev_;
    if (auto it = data_.find(key); it != data_.end()) {
      runtime::Object o = Versioned(it->second);
      auto match = pred.Matches(o);
      if (!match.ok()) return match.status();
      if (*match) items.push_back(std::make_shared<runtime::Object>(std::move(o)));
    }
  }
  if (auto s = meta::SetList(*list, items); !s.ok()) return s;
  return Versioner().UpdateList(*list, rev);
}

Error MemoryStorage::List(const storage::Context&, const std::string& key, const std::string&,
                          const storage::SelectionPredicate& pred, const runtime::ObjectPtr& list) {
  if (Error err = Injected()) return err;
  std::vector<runtime::ObjectPtr> items;
  uint64_t rev;
  {
    base::MutexLock l(mu_);
    // Read under the same lock as the items, so the revision fits the contents. A watch started
    // from a list at 7 goes on with the events from 8.
    rev = rev_;
    for (const auto& [k, e] : data_) {
      if (!storage::KeyHasPathPrefix(k, key)) continue;
      runtime::Object o = Versioned(e);
      auto match = pred.Matches(o);
      if (!match.ok()) return match.status();
      if (*match) items.push_back(std::make_shared<runtime::Object>(std::move(o)));
    }
  }
  if (auto s = meta::SetList(*list, items); !s.ok()) return s;
  return Versioner().UpdateList(*list, rev);
}

Error MemoryStorage::GuaranteedUpdate(const storage::Context& ctx, const std::string& key,
                                      const runtime::ObjectPtr& out, bool ignore_not_found,
                                      const storage::Preconditions* preconditions,
                                      const storage::UpdateFunc& try_update, const runtime::ObjectPtr& suggestion) {
  if (Error err = Injected()) return err;
  bool suggested = false;
  {
    base::MutexLock l(mu_);
    suggested = from_suggestions_ && suggestion && !suggestion->empty();
  }
  // Optimistic update: read under the lock, run try_update without it, then lock again and commit
  // only if the key's revision has not moved. The context is checked in each round so that a
  // cancelled caller leaves the loop.
  while (true) {
    if (Error err = ctx.Err()) return err;
    runtime::ObjectPtr current;
    uint64_t read_rev = 0;
    uint64_t ttl = 0;
    std::function<void()> hook;
    {
      base::MutexLock l(mu_);
      auto it = data_.find(key);
      if (suggested) {
        current = suggestion;
        auto rv = Versioner().ObjectResourceVersion(*current);
        if (!rv.ok()) return rv.status();
        // The commit compares the version the suggestion claims. If it says 4 and the key is
        // stored at 6, the commit fails and the next round reads the stored object.
        read_rev = *rv;
        if (it != data_.end()) ttl = it->second.ttl;
      } else if (it == data_.end()) {
        if (!ignore_not_found) return storage::NewKeyNotFoundError(key, 0);
        current = std::make_shared<runtime::Object>(runtime::Object::New(out->type()));
      } else {
        current = std::make_shared<runtime::Object>(Versioned(it->second));
        read_rev = it->second.rev;
        ttl = it->second.ttl;
      }
      hook = before_commit_;
    }
    // The suggestion gets one round. Clearing the flag here lets the continues below move on to
    // the stored state instead of judging the same suggestion again.
    const bool was_suggested = std::exchange(suggested, false);
    // With no revision there is no stored object to hold the preconditions against, so an update
    // that creates skips them.
    if (read_rev != 0) {
      if (Error err = storage::CheckPreconditions(key, preconditions, *current)) {
        if (was_suggested) continue;
        return err;
      }
    }
    storage::UpdateResult res = try_update(current, {static_cast<int64_t>(ttl), read_rev});
    if (res.Err) {
      if (was_suggested) continue;  // judged only on the stored state
      return res.Err;
    }
    // Runs in each round that gets this far, retries included, so a hook that writes this key on
    // every call keeps the loop going.
    if (hook) hook();
    base::MutexLock l(mu_);
    auto it = data_.find(key);
    // With read_rev 4 and a competing write at 5, 5 != 4 starts a new round. A key deleted
    // meanwhile gives 0 and also retries; a key missing both times gives 0 == 0 and is created.
    const uint64_t now_rev = it == data_.end() ? 0 : it->second.rev;
    if (now_rev != read_rev) continue;  // someone wrote in between: run again on the fresh state
    runtime::Object next = *res.Object;
    (void)Versioner().UpdateObject(next, 0);
    Entry& e = data_[key];
    e.obj = std::move(next);
    e.rev = ++rev_;
    // Without a TTL in the result an existing entry keeps its own and a new one has 0.
    if (res.TTL) e.ttl = *res.TTL;
    runtime::Object stored = Versioned(e);
    Publish(std::string(read_rev == 0 ? watch::kAdded : watch::kModified), key, stored);
    *out = std::move(stored);
    return {};
  }
}

std::pair<storage::WatchPtr, Error> MemoryStorage::StartWatch(const std::string& key, bool recursive,
                                                               const std::string& resource_version,
                                                               const storage::SelectionPredicate& pred) {
  if (Error err = Injected()) return {nullptr, err};
  auto [from, err] = storage::ParseWatchResourceVersion(resource_version);
  if (err) return {nullptr, err};
  auto w = std::make_shared<MemWatch>(key, recursive, pred);
  // One lock spans the replay and the joining of watches_, so a write falls either into the replay
  // or after the registration, never between them.
  base::MutexLock l(mu_);
  // From 0 the current objects arrive as added events in key order; from 5, the recorded events
  // from revision 6 on.
  if (from == 0) {
    for (const auto& [k, e] : data_) {
      if (w->Covers(k)) w->Send(std::string(watch::kAdded), Versioned(e));
    }
  } else {
    for (const HistoryEvent& h : history_) {
      if (h.rev > from && w->Covers(h.key)) w->Send(h.type, h.obj);
    }
  }
  watches_.push_back(w);
  return {w, {}};
}

std::pair<storage::WatchPtr, Error> MemoryStorage::Watch(const storage::Context&, const std::string& key,
                                                          const std::string& resource_version,
                                                          const storage::SelectionPredicate& pred) {
  return StartWatch(key, false, resource_version, pred);
}

std::pair<storage::WatchPtr, Error> MemoryStorage::WatchList(const storage::Context&, const std::string& key,
                                                              const std::string& resource_version,
                                                              const storage::SelectionPredicate& pred) {
  return StartWatch(key, true, resource_version, pred);
}

}  // namespace unicorv::server::registry::generic::testing
