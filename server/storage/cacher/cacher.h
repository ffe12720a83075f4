// The Cacher puts a watch cache in front of one resource's storage and is a
// storage Interface itself. One list-and-watch loop on the storage keeps the
// cache current; every watch of the resource is served from memory (any
// number of API watchers cost one store watch); gets and lists that name a
// resource version are served from memory once the cache has reached it.
// Writes, and reads without a version, go to the storage. A read at version
// 0 is never older than a write this Cacher already answered: while the
// cache is not filled or behind such a write, it waits a little and then
// goes to the storage.
//
//   auto c = cacher::NewCacherFromConfig({.CacheCapacity = 100, .Storage = store, ...});
//   auto [w, err] = (*c)->WatchList(ctx, "/pods", "0", pred);
//
// Waits for readiness and freshness watch the request's end (cancellation,
// deadline) and the Cacher's stop. The dispatcher waits for a watcher whose
// queue is full only as long as a time budget shared by all watchers allows
// (about 50 ms a second), so one slow consumer stalls the others only
// briefly. Then the watcher falls behind: it takes what it missed from the
// ring once its consumer makes room, and is cut off (its stream ends, with
// a log line) only when the ring no longer holds that.
//
// Threads: none of its own while idle. The caching loop (list, watch, feed
// the cache; again 1 s after each end) is the reflector's run loop, whose
// list and watch calls run on the waiting pool and whose events are taken
// in turns on the delivery pool; the dispatcher runs in turns on the
// delivery pool as events are queued for it. A watcher has no thread: a
// start larger than its queue goes over in passes on the delivery pool, as
// catching up does. Lock order: the watch cache's lock before the watcher
// index's.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/service.h"
#include "machinery/runtime/codec.h"
#include "client/tools/cache/delivery.h"
#include "client/tools/cache/reflector.h"
#include "machinery/watch/queue.h"
#include "server/storage/cacher/cache_watcher.h"
#include "server/storage/cacher/watch_cache.h"
#include "server/storage/interfaces.h"
#include "server/storage/stored_list.h"
#include "server/storage/util.h"

namespace unicorv::server::storage::cacher {

struct CacherConfig {
  // Events the ring keeps; at least 1 (a size of 0 or below is refused).
  int CacheCapacity = 0;
  std::shared_ptr<Interface> Storage;
  // Stamps lists served from memory; null: the storage's.
  const storage::Versioner* Versioner = nullptr;
  // An empty object of the resource's kind.
  const machinery::reflect::TypeInfo* Type = nullptr;
  // The key all objects of the resource live under, e.g. "/pods".
  std::string ResourcePrefix;
  cacher::KeyFunc KeyFunc;
  AttrFunc GetAttrsFunc;
  // Indexes watchers by a field value (pods by node name); may be empty.
  storage::TriggerPublisherFunc TriggerPublisherFunc;
  std::function<ObjectPtr()> NewListFunc;
  // The storage codec and an empty object of the resource's kind; when both
  // are set the codec must encode that object, or the Cacher is not made.
  std::shared_ptr<const runtime::Codec> Codec;
  ObjectPtr Example;
  // Null: the real clock.
  base::clock::Clock* Clock = nullptr;
};

inline constexpr base::ErrorKind kErrCacherStopped{base::Code::kUnavailable, "cacher stopped"};
// How long a read at version 0 waits for a cache that is not filled yet, or
// behind a write already answered, before the storage answers it instead.
inline constexpr std::chrono::seconds kBehindWait{1};
// How long a read at a version waits for a cache that is not filled yet
// without a thread (Cacher::WhenFresh): the requests' own time-out, after
// which the read ends with its request.
inline constexpr std::chrono::seconds kReadyWait{60};
inline constexpr base::ErrorKind kErrBadCacheSize{base::Code::kInvalidArgument, "invalid watch cache size"};

class Cacher;
// Refuses a capacity below 1, a config without storage, type, key,
// attribute or list function, and a codec that cannot encode the kind;
// starts the Cacher's threads.
base::Result<std::unique_ptr<Cacher>> NewCacherFromConfig(CacherConfig config);

class Cacher final : public Interface, public base::Service {
 public:
  ~Cacher() override;

  const storage::Versioner& Versioner() const override { return storage_->Versioner(); }

  Error Create(const Context& ctx, const std::string& key, const ObjectPtr& obj, const ObjectPtr& out,
               uint64_t ttl) override;
  void CreateAsync(const Context& ctx, const std::string& key, const ObjectPtr& obj, const ObjectPtr& out,
                   uint64_t ttl, std::shared_ptr<base::Executor> then, std::function<void(Error)> done) override;
  Error Delete(const Context& ctx, const std::string& key, const ObjectPtr& out,
               const Preconditions* preconditions) override;
  void DeleteAsync(const Context& ctx, const std::string& key, const ObjectPtr& out,
                   std::optional<Preconditions> preconditions, std::shared_ptr<base::Executor> then,
                   std::function<void(Error)> done) override;
  // "" goes to the storage; any other version is served from memory.
  Error Get(const Context& ctx, const std::string& key, const std::string& resource_version, const ObjectPtr& out,
            bool ignore_not_found) override;
  // As Get: "" goes to the storage without waiting; any other version is
  // served from memory on this thread.
  void GetAsync(const Context& ctx, const std::string& key, const std::string& resource_version, const ObjectPtr& out,
                bool ignore_not_found, std::shared_ptr<base::Executor> then, std::function<void(Error)> done) override;
  Error GetToList(const Context& ctx, const std::string& key, const std::string& resource_version,
                  const SelectionPredicate& pred, const ObjectPtr& list) override;
  // As GetAsync: "" goes to the storage without waiting; any other version
  // is served as GetToList serves it, on this thread.
  void GetToListAsync(const Context& ctx, const std::string& key, const std::string& resource_version,
                      const SelectionPredicate& pred, const ObjectPtr& list, std::shared_ptr<base::Executor> then,
                      std::function<void(Error)> done) override;
  Error List(const Context& ctx, const std::string& key, const std::string& resource_version,
             const SelectionPredicate& pred, const ObjectPtr& list) override;
  // As GetAsync: "" goes to the storage without waiting; any other version
  // is served as List serves it, on this thread.
  void ListAsync(const Context& ctx, const std::string& key, const std::string& resource_version,
                 const SelectionPredicate& pred, const ObjectPtr& list, std::shared_ptr<base::Executor> then,
                 std::function<void(Error)> done) override;
  // List for a caller that writes the items itself: a list served from
  // memory leaves `list` without items (stamped with the cache's version)
  // and hands out the cached objects that pass the predicate, shared and
  // unchanged, in `shared`. A list without a version that the storage
  // answers item by item (a StoredLister) is handed out the same way,
  // stamped with the storage's revision: each item the cache holds at the
  // item's mod revision is the cached object (decoded from those very
  // bytes), every other one is decoded here (with no encodings kept). Else
  // the storage fills `list` as List does and `shared->Shared` stays false.
  struct SharedItems {
    std::vector<SharedObject> Items;  // in key order
    bool Shared = false;
  };
  Error ListShared(const Context& ctx, const std::string& key, const std::string& resource_version,
                   const SelectionPredicate& pred, const ObjectPtr& list, SharedItems* shared);
  // Get without a version for a caller that writes the object itself: the
  // storage answers as for Get, and when its answer is the object the cache
  // holds (the same mod revision) `shared` gets that object, shared and
  // unchanged, with its encodings, and `out` is left as it was; otherwise
  // `out` is filled as Get fills it and `shared->Object` is null.
  Error GetShared(const Context& ctx, const std::string& key, const std::function<ObjectPtr()>& make, ObjectPtr* out,
                  SharedObject* shared);
  // Hands the storage a copy of the cached object as the suggestion while
  // the cache holds every write answered through it, else none (the
  // caller's suggestion is not used).
  Error GuaranteedUpdate(const Context& ctx, const std::string& key, const ObjectPtr& out, bool ignore_not_found,
                         const Preconditions* preconditions, const UpdateFunc& try_update,
                         const ObjectPtr& suggestion) override;
  void GuaranteedUpdateAsync(const Context& ctx, const std::string& key, const ObjectPtr& out, bool ignore_not_found,
                             std::optional<Preconditions> preconditions, UpdateFunc try_update,
                             const ObjectPtr& suggestion, std::shared_ptr<base::Executor> then,
                             std::function<void(Error)> done) override;
  std::pair<WatchPtr, Error> Watch(const Context& ctx, const std::string& key, const std::string& resource_version,
                                   const SelectionPredicate& pred) override;
  std::pair<WatchPtr, Error> WatchList(const Context& ctx, const std::string& key,
                                       const std::string& resource_version, const SelectionPredicate& pred) override;

  // A get or list at `resource_version` that would now wait for the cache,
  // waiting without a thread: false when none would (no version, or the
  // cache there already). Else `then` runs once, from any thread (it
  // should only post): with no error once such a read waits no longer, or
  // with the read's own 504 once its time for the wait ran out. A read at a
  // version waits for the cache to be filled (up to kReadyWait) and then
  // to reach the version; a read at version 0 waits up to kBehindWait for
  // the cache to be filled and to hold every write answered through it,
  // after which it reads from the storage without waiting again.
  bool WhenFresh(const std::string& resource_version, std::function<void(Error)> then);

  // The version the reflector last synced to, once ready.
  base::Result<uint64_t> LastSyncResourceVersion(const Context& ctx);

  // Ends the caching loop and the dispatcher, and every watcher's stream,
  // and waits for them (RequestStop and Wait(deadline) are the service's).
  // Idempotent.
  void Stop();

  // For tests and metrics.
  size_t WatcherCount() const;
  WatchCache& watch_cache() { return *watch_cache_; }

 private:
  friend base::Result<std::unique_ptr<Cacher>> NewCacherFromConfig(CacherConfig config);
  struct Indexes;
  class ListerWatcher;

  explicit Cacher(CacherConfig config);
  base::Status OnStart() override;
  void OnStopRequested() override;
  base::Status OnStop() override;
  // The caching loop's hooks around each list-and-watch run.
  void BeginCaching();
  void EndCaching(const Error& err);
  void ProcessEvent(const EventPtr& event);
  // Dispatches what is queued, a budget per turn; true when more is left.
  bool DispatchTurn();
  void DispatchEvent(const EventPtr& event);
  void TerminateAllWatchers();
  // Waits until the cache may be used, the request ends or the Cacher stops.
  Error WaitReady(const Context& ctx);
  // Waits until the first list is in (or the request ends, or the Cacher
  // stops), so that no version this storage hands out is older than the
  // cache's start: a watch from it would only get "too old".
  Error WaitFirstList(const Context& ctx);
  Error AppendFiltered(const std::string& key, const SelectionPredicate& pred,
                       const std::vector<StoredObject>& items, runtime::Object& list, bool resize);
  // ListShared's read of the storage's items joined with the cache's.
  Error ListStoredShared(const Context& ctx, StoredLister& stored, const std::string& key,
                         const SelectionPredicate& pred, const ObjectPtr& list, SharedItems* shared);
  // List's and ListShared's path: `shared` null copies the items into the list.
  Error ListFrom(const Context& ctx, const std::string& key, const std::string& resource_version,
                 const SelectionPredicate& pred, const ObjectPtr& list, SharedItems* shared);
  Error StampList(runtime::Object& list, uint64_t rv);
  // Keeps the newest version a write through this Cacher answered with,
  // overall and for `key`.
  Error NoteWritten(const std::string& key, Error err, const ObjectPtr& out);
  // A copy of the cached object under `key` for an update to start from,
  // or null where the cache may lack a write of `key` this server answered.
  ObjectPtr Suggestion(const std::string& key);
  // For reads at version 0: whether the storage must answer because the
  // cache, after up to kBehindWait, is still not filled or older than a
  // write already answered. An error when the request ends or the Cacher
  // stops meanwhile.
  base::Result<bool> CacheBehind(const Context& ctx);
  // Whether a read at version 0 goes to the storage at once: the cache is
  // still not filled, or still behind a write, after a read waited for it
  // all of kBehindWait.
  bool GaveUpOnCache() EXCLUDES(ready_mu_);
  // Runs `then(true)` once the cache is filled, `then(false)` after
  // `timeout` (or at the Cacher's stop, `then(true)`); false when it is
  // filled already.
  bool WhenReady(base::clock::Duration timeout, std::function<void(bool ready)> then) EXCLUDES(ready_mu_);
  // Runs `then()` once the cache holds every write answered through it, or
  // at `deadline` (the cache then given up on, as in CacheBehind); false
  // when it does already.
  bool WhenCaughtUp(base::clock::SteadyTime deadline, std::function<void()> then);
  void FireReadyWaiters() EXCLUDES(ready_mu_);

  const CacherConfig config_;
  const std::shared_ptr<Interface> storage_;
  const storage::Versioner* const versioner_;
  base::clock::Clock* const clock_;
  const std::string type_name_;
  // How long the dispatcher may still wait for watchers whose queue is full.
  TimeBudget budget_;

  HighWaterMark incoming_hwm_;
  machinery::watch::Queue<EventPtr> incoming_{100};
  std::shared_ptr<WatchCache> watch_cache_;
  std::unique_ptr<client::tools::cache::Reflector> reflector_;
  // Shared with every watcher's forget function, so a watcher may outlive
  // the Cacher.
  std::shared_ptr<Indexes> indexes_;

  base::Mutex ready_mu_;
  base::CondVar ready_cv_;
  bool ready_ GUARDED_BY(ready_mu_) = false;
  bool listed_once_ GUARDED_BY(ready_mu_) = false;
  std::atomic<bool> listed_once_seen_{false};  // listed_once_, read without the lock by every write
  struct ReadyWaiter;
  // WhenReady's waits, each with its timer (whose function holds the
  // waiter weakly, and never takes ready_mu_: it is made under it).
  std::vector<std::pair<std::shared_ptr<ReadyWaiter>, std::unique_ptr<base::clock::Timer>>> ready_waiters_
      GUARDED_BY(ready_mu_);
  // A read at version 0 waited all of kBehindWait for the cache to be
  // filled; reset once it is (shared with the waits' timers).
  std::shared_ptr<std::atomic<bool>> gave_up_unready_ = std::make_shared<std::atomic<bool>>(false);
  // The newest write a read at version 0 waited all of kBehindWait for the
  // cache to hold (shared with the waits' callbacks).
  std::shared_ptr<std::atomic<uint64_t>> gave_up_rv_ = std::make_shared<std::atomic<uint64_t>>(0);

  std::atomic<uint64_t> written_rv_{0};
  // The newest answered version of each key written since the cache last
  // held every answered write; keys the cache has caught up with are
  // dropped once the table doubled.
  base::Mutex written_mu_;
  std::unordered_map<std::string, uint64_t> written_keys_ GUARDED_BY(written_mu_);
  size_t written_prune_at_ GUARDED_BY(written_mu_) = 64;

  std::atomic<bool> listed_{false};  // the current run has replaced the cache

  // The dispatcher: set going by OnStart, done once the queue is closed
  // and drained.
  client::tools::cache::SerialTurns dispatch_turns_{[this] { return DispatchTurn(); }};
  base::Mutex dispatch_mu_;
  base::CondVar dispatch_cv_;
  bool dispatching_ GUARDED_BY(dispatch_mu_) = false;
  bool dispatched_all_ GUARDED_BY(dispatch_mu_) = false;
};

// Whether an object under `key` passes the predicate (the list filter).
bool FilterFunction(const std::string& key, const SelectionPredicate& pred, const std::string& obj_key,
                    runtime::Object& obj);

}  // namespace unicorv::server::storage::cacher
