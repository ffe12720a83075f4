// The in-memory mirror of one resource in front of its storage: a keyed
// store with the present object of every key, and a ring of fixed capacity
// with the most recent change events, each stamped with its resource
// version. A reflector feeds it through the Store operations; request
// threads read it, waiting until it is at least as fresh as a version; the
// Cacher asks it for the events after a version when a watch starts.
//
// Objects and events are shared and never change once stored: reads hand
// out the very objects (callers copy what they change), and every watcher
// filters on the attributes computed once per event.
//
// Thread safety: one writer (the reflector) and any number of readers. The
// write lock is held while the on-event hook runs; the hook must not take
// this cache's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/btree_map.h>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "client/tools/cache/store.h"
#include "machinery/watch/watch.h"
#include "server/storage/cacher/item_encodings.h"
#include "server/storage/errors.h"
#include "server/storage/selection_predicate.h"
#include "server/storage/stored_list.h"

namespace unicorv::server::storage::cacher {

namespace cache = ::unicorv::client::tools::cache;
using ObjectRef = std::shared_ptr<const runtime::Object>;

// One recorded change; shared read-only by every watcher once built.
struct WatchCacheEvent {
  machinery::watch::EventType Type;
  ObjectRef Object;  // after the change; for DELETED the deleted object
  std::shared_ptr<const Attrs> ObjAttrs;
  ObjectRef PrevObject;  // what the store held under the key before, or null
  std::shared_ptr<const Attrs> PrevObjAttrs;  // null without PrevObject
  std::string Key;
  uint64_t ResourceVersion = 0;
};
using EventPtr = std::shared_ptr<const WatchCacheEvent>;

using KeyFunc = std::function<base::Result<std::string>(const runtime::Object&)>;

// Whether an event's key and attributes pass a watch's filter.
using WatchFilterFunc = std::function<bool(const std::string& key, const Attrs& attrs)>;

// The object's resource version from its metadata ("" is 0).
base::Result<uint64_t> ObjectVersion(const runtime::Object& obj);

// How long a read waits for the cache to reach the version it asks for.
inline constexpr std::chrono::seconds kFreshnessTimeout{3};

struct StoredObject {
  std::string Key;
  ObjectRef Object;
  // The object's encodings per form; lives as long as the object is the
  // key's present one.
  ItemEncodingsPtr Encodings;
};

class WatchCache final : public cache::Store {
 public:
  // REQUIRES: capacity >= 1. `clock` null: the real clock.
  WatchCache(int capacity, KeyFunc key_func, AttrFunc get_attrs, base::clock::Clock* clock = nullptr);

  // The reflector's side. Add, Update and Delete record an event; Replace
  // swaps the whole content (no events; the ring is emptied).
  base::Status Add(const cache::Item& obj) override;
  base::Status Update(const cache::Item& obj) override;
  base::Status Delete(const cache::Item& obj) override;
  base::Status Replace(const std::vector<cache::Item>& list, const std::string& resource_version) override;
  base::Status Resync() override { return base::OkStatus(); }

  // Straight from the keyed store, without waiting.
  base::Result<std::pair<cache::Item, bool>> Get(const cache::Item& obj) const override;
  base::Result<std::pair<cache::Item, bool>> GetByKey(const std::string& key) const override;
  std::vector<cache::Item> List() const override;
  std::vector<std::string> ListKeys() const override;

  // Reads for the Cacher. They wait until the cache has reached `version`
  // (0: at once), for at most kFreshnessTimeout (then the 504 time-out
  // "Too large resource version: ..."), or until `stop` (the request's end;
  // then kErrWaitStopped).
  struct ListResult {
    std::vector<StoredObject> Items;  // in key order
    uint64_t ResourceVersion = 0;
  };
  std::pair<ListResult, Error> WaitUntilFreshAndList(uint64_t version, std::stop_token stop);
  // The objects whose keys have the path prefix `prefix` and that the
  // selection takes (see Selection), in key order, without their keys: for
  // lists that hand the objects out themselves. Its `keep` runs under the
  // cache's read lock with the attributes computed when the object was
  // stored (null if there are none). With its `type`, the first object
  // taken that is of another type is `Misfit` (checked on what each entry
  // keeps, without a look at the object).
  struct SharedListResult {
    std::vector<SharedObject> Items;
    uint64_t ResourceVersion = 0;
    SharedObject Misfit;
  };
  using KeepFunc = std::function<bool(const runtime::Object& obj, const Attrs* attrs)>;
  struct Selection;
  std::pair<SharedListResult, Error> WaitUntilFreshAndListShared(uint64_t version, std::string_view prefix,
                                                                 const Selection& select, std::stop_token stop);
  struct GetResult {
    std::optional<StoredObject> Item;
    uint64_t ResourceVersion = 0;
  };
  std::pair<GetResult, Error> WaitUntilFreshAndGet(uint64_t version, const std::string& key, std::stop_token stop);
  // The key's present object and its encodings, without waiting (null
  // Object: none).
  SharedObject Find(const std::string& key) const;
  // Per item the storage listed under `prefix` (by its name below it, in
  // the storage's key order), without waiting: whether the cache holds
  // that key at the item's revision, so that its object is what decoding
  // the item gives; and then the object, if `keep` (null: all) takes it.
  struct Held {
    bool AtRevision = false;
    SharedObject Object;  // null when not held or left out
  };
  // What the join takes: `keep` (null: every object); or, without it,
  // with `initialized_only` the objects not marked uninitialized by the
  // attributes computed when each was stored (no call per item). With
  // `type`, a kept object of another type counts as not held.
  struct Selection {
    Selection(KeepFunc keep = nullptr) : keep(std::move(keep)) {}  // NOLINT: a KeepFunc is a selection
    KeepFunc keep;
    bool initialized_only = false;
    const runtime::TypeInfo* type = nullptr;
  };
  std::vector<Held> HeldAt(std::string_view prefix, const std::vector<StoredItem>& items,
                           const Selection& select) const;
  std::vector<Held> HeldAt(std::string_view prefix, const StoredNames& items, const Selection& select) const;
  // Whether the cache reached `version` within `timeout` (false also when
  // `stop` came first).
  bool WaitFreshFor(uint64_t version, base::clock::Duration timeout, std::stop_token stop);
  // The same wait without a thread: false when the cache has reached
  // `version` already. Else `then` runs once, from any thread (it should
  // only post): true once the cache reached it, false once `timeout`
  // passed; true too at ReleaseWaiters.
  bool WhenFresh(uint64_t version, base::clock::Duration timeout, std::function<void(bool fresh)> then);
  // Ends every WhenFresh wait (the cache stops being fed).
  void ReleaseWaiters();
  // The 504 of a read whose version the cache, at `current`, did not reach
  // in time.
  static Error TooLargeVersion(uint64_t version, uint64_t current);

  // The events after `version`, oldest first; for 0 one ADDED event per
  // stored object at the cache's version. A version older than the ring
  // gives the 410 "too old resource version: N (M)".
  std::pair<std::vector<EventPtr>, Error> GetAllEventsSince(uint64_t version) const;

  // Runs fn under the read lock with the events since `version` and the
  // cache's version: no event is recorded meanwhile. The Cacher registers a
  // watcher inside so that it misses no event and sees none twice. For 0
  // only the stored objects under `prefix` that `filter` keeps become
  // events: a watch of one namespace must not copy the whole cache.
  void WithEventsSince(
      uint64_t version, std::string_view prefix, const WatchFilterFunc& filter,
      const std::function<void(std::vector<EventPtr> events, uint64_t cache_version, const Error& err)>& fn) const;

  // Hooks: called under the write lock after a replace, and with each new
  // event before it is recorded.
  void SetOnReplace(std::function<void()> fn);
  void SetOnEvent(std::function<void(const EventPtr&)> fn);

  uint64_t ResourceVersion() const;
  int capacity() const { return capacity_; }

 private:
  base::Status ProcessEvent(const cache::Item& item, machinery::watch::EventType type);
  std::pair<std::vector<EventPtr>, Error> EventsSinceLocked(uint64_t version, std::string_view prefix = {},
                                                            const WatchFilterFunc* filter = nullptr) const REQUIRES_SHARED(mu_);
  enum class Freshness { kFresh, kTimeout, kStopped };
  Freshness WaitFresh(uint64_t version, base::clock::Duration timeout, std::stop_token stop, uint64_t* current);
  // Waits until the cache has reached `version`; returns without a lock.
  Error WaitUntilFresh(uint64_t version, std::stop_token stop);
  void Broadcast();
  // HeldAt over `n` items named and versioned by the two functions.
  template <typename NameAt, typename RevisionAt>
  std::vector<Held> HeldAtEach(std::string_view prefix, size_t n, NameAt name_at, RevisionAt revision_at,
                               const Selection& select) const;

  const int capacity_;
  const KeyFunc key_func_;
  const AttrFunc get_attrs_;
  base::clock::Clock* const clock_;

  mutable base::SharedMutex mu_;
  std::vector<EventPtr> ring_ GUARDED_BY(mu_);  // capacity_ slots
  int64_t start_index_ GUARDED_BY(mu_) = 0;
  int64_t end_index_ GUARDED_BY(mu_) = 0;
  uint64_t resource_version_ GUARDED_BY(mu_) = 0;
  // resource_version_ for readers that take no lock (a timer's callback).
  std::atomic<uint64_t> published_version_{0};
  // The version of the last full list: while the ring has dropped nothing
  // since, every event after it is here.
  uint64_t list_resource_version_ GUARDED_BY(mu_) = 0;
  std::function<void()> on_replace_ GUARDED_BY(mu_);
  std::function<void(const EventPtr&)> on_event_ GUARDED_BY(mu_);

  // The keyed store has its own lock so that lookups never wait for a writer
  // blocked in the on-event hook. Each entry keeps the attributes computed
  // when it was stored: a watch from 0 and the next event of the key reuse
  // them.
  struct Entry {
    Entry() = default;
    Entry(ObjectRef object, uint64_t version, std::shared_ptr<const Attrs> attrs)
        : Object(std::move(object)),
          Version(version),
          ObjAttrs(std::move(attrs)),
          Encodings(std::make_shared<ItemEncodings>(Object)),
          Type(Object->type()),
          Uninitialized(ObjAttrs && ObjAttrs->Uninitialized) {}
    ObjectRef Object;
    uint64_t Version = 0;  // the object's resource version
    std::shared_ptr<const Attrs> ObjAttrs;
    ItemEncodingsPtr Encodings;  // a new set with each new object, holding it
    // Read by the lists' joins here, beside the key, instead of in the
    // object's and the attributes' blocks.
    const runtime::TypeInfo* Type = nullptr;
    bool Uninitialized = false;
  };
  // In key order for the lists' runs under a prefix: a B-tree, whose nodes
  // hold several entries each, so a run is read mostly in order in memory.
  // An entry with its key is about 100 bytes: the usual 256-byte node
  // holds four, and a list's walk would hop nodes every few entries; a
  // 2 KB node holds about twenty.
  using EntryMap = absl::container_internal::btree_map_container<
      absl::container_internal::btree<absl::container_internal::map_params<
          std::string, Entry, std::less<std::string>, std::allocator<std::pair<const std::string, Entry>>,
          /*TargetNodeSize=*/2048, /*IsMulti=*/false>>>;
  mutable base::SharedMutex store_mu_;
  EntryMap store_ GUARDED_BY(store_mu_);

  // Freshness waits: every event, replace and time-out bumps the sequence.
  base::Mutex fresh_mu_;
  base::CondVar fresh_cv_;
  uint64_t fresh_seq_ GUARDED_BY(fresh_mu_) = 0;
  // WhenFresh's waits; the timers hold them weakly, and may outlive the cache.
  struct FreshWaiter;
  std::vector<std::shared_ptr<FreshWaiter>> fresh_waiters_ GUARDED_BY(fresh_mu_);
};

inline constexpr base::ErrorKind kErrWaitStopped{base::Code::kCancelled, "wait for the watch cache stopped"};

}  // namespace unicorv::server::storage::cacher
