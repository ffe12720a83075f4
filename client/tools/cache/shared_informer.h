// The shared index informer: one reflector and one indexed cache for many
// handlers. Deltas update the cache, then a notification goes to every
// listener's unbounded buffer; listeners deliver in order on a shared set of
// delivery threads, one turn at a time, so a slow handler costs memory and
// one thread, never the cache's or others' latency. Each
// handler may ask for its own resync period; a resync reaches only the
// handlers that are due.
//
//   SharedIndexInformer inf(lw, reflect::TypeOf<Pod>(), std::chrono::minutes(10), {});
//   inf.AddEventHandler(handler);
//   std::jthread t([&](std::stop_token s) { (void)inf.Run(s); });
//   WaitForCacheSync(stop, {[&] { return inf.HasSynced(); }});
//
// Thread safety: every call may come from any thread. Lock order: the start
// lock, the delta FIFO's lock, the delta lock, then the indexer's or the
// listener list's lock, then a listener's own.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include "base/source_location.h"
#include <stop_token>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "client/tools/cache/controller.h"
#include "client/tools/cache/mutation_detector.h"

namespace unicorv::client::tools::cache {

inline constexpr base::ErrorKind kErrInformerStarted{base::Code::kFailedPrecondition, "informer has already started"};

class SharedIndexInformer {
 public:
  SharedIndexInformer(std::shared_ptr<ListerWatcher> lw, const machinery::reflect::TypeInfo* object_type,
                      base::clock::Duration default_resync_period, Indexers indexers,
                      base::SourceLocation where = base::SourceLocation::Current());
  // Ends the listeners' delivery; waits for handler calls under way.
  ~SharedIndexInformer();
  SharedIndexInformer(const SharedIndexInformer&) = delete;
  SharedIndexInformer& operator=(const SharedIndexInformer&) = delete;

  // Before Run.
  void set_clock(base::clock::Clock* clock) { clock_ = clock; }

  void AddEventHandler(std::shared_ptr<ResourceEventHandler> handler);
  // Before or after Run; a late handler first gets one add per cached object.
  void AddEventHandlerWithResyncPeriod(std::shared_ptr<ResourceEventHandler> handler,
                                       base::clock::Duration resync_period);
  // kErrInformerStarted once running.
  base::Status AddIndexers(const Indexers& indexers);
  std::shared_ptr<Indexer> GetIndexer() const { return indexer_; }
  std::shared_ptr<Store> GetStore() const { return indexer_; }
  // A new controller standing for this informer, for code that waits on a
  // controller: its HasSynced is the informer's, its LastSyncResourceVersion
  // is empty, and its Run, Start and Wait do nothing (the informer runs
  // itself). It must not outlive the informer.
  std::unique_ptr<Controller> GetController();
  bool HasSynced();
  std::string LastSyncResourceVersion();
  // Blocks until `stop`; refuses a stop already given and a second run.
  base::Status Run(std::stop_token stop);
  // Run that returns at once: the informer keeps running on its reflector's
  // thread and the shared delivery threads until `stop`.
  base::Status Start(std::stop_token stop);
  // After Start's stop: returns once no delta is processed and no handler
  // is called any more (unless called from a handler).
  void Wait();

  // The resync check period now in force (lowered by handlers added before
  // Run); for tests.
  base::clock::Duration resync_check_period();

 private:
  class Listener;
  base::Status HandleDeltas(const Item& popped);
  bool ShouldResync();
  // A new listener takes part in every notification, the next resync's too.
  void AddListener(const std::shared_ptr<Listener>& listener);
  // Re-derives every listener's effective period from its requested one.
  void ResyncCheckPeriodChanged(base::clock::Duration check);
  void Distribute(bool sync, const Item& old_obj, const Item& new_obj, int kind) REQUIRES(block_deltas_);

  const std::shared_ptr<ListerWatcher> lw_;
  const machinery::reflect::TypeInfo* const object_type_;
  const std::shared_ptr<Indexer> indexer_;
  const std::unique_ptr<CacheMutationDetector> detector_;
  const base::clock::Duration default_resync_period_;
  const base::SourceLocation where_;
  base::clock::Clock* clock_;

  base::Mutex started_mu_ ACQUIRED_BEFORE(block_deltas_);
  bool started_ GUARDED_BY(started_mu_) = false;
  base::clock::Duration resync_check_period_ GUARDED_BY(started_mu_);
  std::unique_ptr<Controller> controller_ GUARDED_BY(started_mu_);
  std::stop_source listeners_stop_;  // ends every listener's delivery
  std::optional<std::stop_callback<std::function<void()>>> end_listeners_;

  // Held while deltas are delivered, so that a handler added meanwhile sees
  // the cache's list and then every later change, each once.
  base::Mutex block_deltas_ ACQUIRED_BEFORE(listeners_mu_);

  base::SharedMutex listeners_mu_;
  std::vector<std::shared_ptr<Listener>> listeners_ GUARDED_BY(listeners_mu_);
  std::vector<std::shared_ptr<Listener>> syncing_ GUARDED_BY(listeners_mu_);
};

}  // namespace unicorv::client::tools::cache
