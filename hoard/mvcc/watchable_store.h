// The key space the server uses: the store plus watches. Every committed
// write is handed at once to the synced watchers; watchers that start in the
// past are fed from the backend by the sync loop; watchers whose channel was
// full become victims and are retried by the victim loop. It is also the
// lessor's range deleter, so revocations produce events.
//
// Thread safety: every operation may be called from any thread. Lock order:
// watch stream lock, this store's lock, the store lock, the batch lock, the
// lessor lock. Sends to watchers never block.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "hoard/pkg/wait/periodic.h"
#include "hoard/mvcc/kvstore.h"
#include "hoard/mvcc/watcher.h"

namespace unicorv::hoard::mvcc {

class WatchableStore;

// One client's handle on any number of watches, sharing one channel.
class WatchStream {
 public:
  ~WatchStream();
  // -1 for a bad range (key >= a non-empty end) or a closed stream. end
  // absent: key alone; end empty: key and every key after it.
  WatchID Watch(std::string_view key, std::optional<std::string_view> end, int64_t start_rev,
                std::vector<FilterFunc> fcs = {});
  // ErrWatcherNotFound for an ID the stream does not hold, or when closed.
  base::Status Cancel(WatchID id);
  WatchChan& Chan() { return ch_; }
  void Close();
  void RequestProgress(WatchID id);
  int64_t Rev();

 private:
  friend class WatchableStore;
  explicit WatchStream(WatchableStore* ws) : ws_(ws), ch_(kChanBufLen) {}

  WatchableStore* ws_;
  WatchChan ch_;
  base::Mutex mu_;
  WatchID next_id_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::map<WatchID, std::unique_ptr<Watcher>> watchers_ GUARDED_BY(mu_);
};

struct WatchableOptions {
  StoreOptions store;
  std::chrono::milliseconds sync_interval{100};
  std::chrono::milliseconds victim_interval{10};
  // Off in tests that drive sync passes through SyncWatchersForTest.
  bool run_sync_loop = true;
};

class WatchableStore : public lease::RangeDeleter {
 public:
  WatchableStore(backend::Backend* b, lease::Lessor* le, ConsistentIndexGetter* ig,
                 WatchableOptions opts = {});
  ~WatchableStore() override;

  int64_t Put(std::string_view key, std::string_view value, lease::LeaseID lease);
  std::pair<int64_t, int64_t> DeleteRange(std::string_view key, RangeEnd end);
  // Takes mu_ and the store's lock until the matching TxnEnd.
  int64_t TxnBegin() override NO_THREAD_SAFETY_ANALYSIS;
  base::Status TxnEnd(int64_t id) override NO_THREAD_SAFETY_ANALYSIS;
  base::Result<DeleteResult> TxnDeleteRange(int64_t id, std::string_view key, RangeEnd end) override {
    return store_.TxnDeleteRange(id, key, end);
  }
  base::Result<int64_t> TxnPut(int64_t id, std::string_view key, std::string_view value,
                               lease::LeaseID lease) {
    return store_.TxnPut(id, key, value, lease);
  }
  RangeReply TxnRange(int64_t id, std::string_view key, RangeEnd end, const RangeOptions& ro) {
    return store_.TxnRange(id, key, end, ro);
  }
  RangeReply Range(std::string_view key, RangeEnd end, const RangeOptions& ro) {
    return store_.Range(key, end, ro);
  }
  base::Status RangeIndex(std::string_view key, RangeEnd end, int64_t rev,
                          const std::function<void(std::string_view key, const Revision& modified)>& visit) {
    return store_.RangeIndex(key, end, rev, visit);
  }
  std::pair<CompactSignal, base::Status> Compact(int64_t rev) { return store_.Compact(rev); }
  base::Result<HashResult> Hash() { return store_.Hash(); }
  void Commit() { store_.Commit(); }
  uint64_t ConsistentIndex() { return store_.ConsistentIndex(); }
  // Swaps in a new backend (a snapshot's) and rebuilds the store on it. The
  // synced watchers whose start the new state has reached become unsynced,
  // so the sync pass feeds them what it holds past their positions (or
  // tells them of a compaction); the others wait for their start as before.
  base::Status Restore(backend::Backend* b);
  int64_t Rev() { return store_.Rev(); }
  int64_t FirstRev() { return store_.FirstRev(); }
  std::unique_ptr<WatchStream> NewWatchStream();
  // Stops both loops, then closes the store.
  base::Status Close();

  Store& store() { return store_; }
  // Runs one sync pass now; tests use it instead of waiting for the loop.
  void SyncWatchersForTest();
  int VictimCountForTest();
  // How often a cancel found its watcher with the victim loop and came again.
  int CancelRetriesForTest();

 private:
  friend class WatchStream;
  struct Cancel {
    WatchableStore* ws;
    Watcher* w;
  };
  void Watch(Watcher* w);
  void CancelWatcher(Watcher* w);
  void Progress(Watcher* w);
  void Notify(int64_t rev, std::vector<mvccpb::Event> evs) REQUIRES(mu_);
  void AddVictim(WatcherBatch wb) REQUIRES(mu_);
  // Those waiting in victims_ and those the victim loop is resending.
  int VictimsLocked() REQUIRES(mu_);
  // One pass over the unsynced watchers, reading at most one batch's
  // revisions; true when it stopped short of the current revision (a
  // watcher moved on and is still behind: the next pass should come soon).
  bool SyncWatchers() REQUIRES(mu_);
  void SetSlowWatchers() REQUIRES(mu_);
  int MoveVictims();
  // One pass of each loop; each sets the pause after it.
  void SyncPass();
  void VictimPass();

  const WatchableOptions opts_;
  base::Mutex mu_;
  Store store_;
  std::vector<WatcherBatch> victims_ GUARDED_BY(mu_);
  // Victims the victim loop took out of victims_ and sends without mu_:
  // still victims (and slow) until it puts them back in a group or a batch.
  int victims_in_transit_ GUARDED_BY(mu_) = 0;
  int cancel_retries_ GUARDED_BY(mu_) = 0;
  WatcherGroup unsynced_ GUARDED_BY(mu_);
  WatcherGroup synced_ GUARDED_BY(mu_);
  // The passes' own (one pass at a time, its pause asked right after it).
  base::clock::Duration sync_pause_{0};
  bool victims_left_ = false;
  // The loops, on the store's shared loop threads: none held between
  // passes. The victim loop waits for a wake (AddVictim) while there are
  // none. Stopped by Close, gone with the store.
  std::unique_ptr<pkg::wait::Periodic> sync_loop_;
  std::unique_ptr<pkg::wait::Periodic> victim_loop_;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace unicorv::hoard::mvcc
