// The multi-version key space: puts, ranges at any revision that compaction
// has not removed, deletions, transactions sharing one revision, leases kept
// attached to their keys, the consistent index, hashing and the rebuild from
// the backend. Records live in bucket "key" under revision keys.
//
// Thread safety: every operation may be called from any thread. Between
// TxnBegin and a successful TxnEnd the caller that began the transaction
// holds the store lock and the batch lock; only the Txn* calls may be made
// by it then. Close takes the store lock only to read the compaction
// generation (Restore swaps it), so it waits for an open transaction to end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "base/stop.h"
#include "hoard/lease/lessor.h"
#include "hoard/mvcc/backend/backend.h"
#include "hoard/mvcc/errors.h"
#include "hoard/mvcc/key_index.h"
#include "hoard/mvcc/mvccpb/kv.pb.h"
#include "hoard/mvcc/revision.h"
#include "hoard/pkg/schedule/schedule.h"

namespace unicorv::hoard::mvcc {

class ConsistentIndexGetter {
 public:
  virtual ~ConsistentIndexGetter() = default;
  virtual uint64_t ConsistentIndex() = 0;
};

struct RangeOptions {
  int64_t limit = 0;  // <= 0: no limit
  int64_t rev = 0;    // <= 0: the reading revision
  bool count = false;
};

struct RangeResult {
  std::vector<mvccpb::KeyValue> kvs;
  int64_t rev = 0;
  int64_t count = 0;
};

// A range result together with its error; the result carries Count -1 and
// Rev as documented when the error is FutureRev or Compacted.
struct RangeReply {
  RangeResult result;
  base::Status status;
};

// Closed once a compaction's removal pass has finished.
using CompactSignal = std::shared_ptr<base::Notification>;

struct HashResult {
  uint32_t hash = 0;
  int64_t rev = 0;
};

// The pairs the store's hash leaves out.
const std::set<backend::IgnoreKey>& HashIgnoredKeys();

// Why a stored KeyValue record that the full parser refused does not decode:
// the first malformed field, as the fatal line about it names it.
std::string StoredRecordError(std::string_view rv);

struct StoreOptions {
  // Pause between full removal batches, and the batch size.
  std::chrono::milliseconds compact_batch_pause{100};
  int64_t compact_batch_limit = 10000;
};

class Store : public lease::RangeDeleter {
 public:
  // Creates the buckets and rebuilds from `b`; a failed rebuild is fatal.
  // `b`, `le` and `ig` (either may be null) must outlive the store.
  Store(backend::Backend* b, lease::Lessor* le, ConsistentIndexGetter* ig, StoreOptions opts = {});
  ~Store() override;

  int64_t Rev();
  int64_t FirstRev();

  // Returns the revision the put was stored at.
  int64_t Put(std::string_view key, std::string_view value, lease::LeaseID lease);
  RangeReply Range(std::string_view key, RangeEnd end, const RangeOptions& ro);
  // Range at `rev` (> 0) from the key index alone: each key and its mod
  // revision handed to `visit` in key order (no value is read, no key
  // copied), under the store's lock; or Range's error for that revision.
  base::Status RangeIndex(std::string_view key, RangeEnd end, int64_t rev,
                          const std::function<void(std::string_view key, const Revision& modified)>& visit);
  // (number of keys deleted, store revision after the call)
  std::pair<int64_t, int64_t> DeleteRange(std::string_view key, RangeEnd end);

  // Takes mu_ until the matching TxnEnd; unchecked, as the two are separate
  // calls (and a mismatched TxnEnd keeps the lock). The Txn* calls refuse
  // any ID but the open transaction's, an ended one's too.
  int64_t TxnBegin() override NO_THREAD_SAFETY_ANALYSIS;
  base::Status TxnEnd(int64_t id) override;
  // TxnEnd that also gives the store revision after the transaction.
  base::Result<int64_t> TxnEndRev(int64_t id);
  RangeReply TxnRange(int64_t id, std::string_view key, RangeEnd end, const RangeOptions& ro);
  base::Result<int64_t> TxnPut(int64_t id, std::string_view key, std::string_view value,
                               lease::LeaseID lease);
  base::Result<DeleteResult> TxnDeleteRange(int64_t id, std::string_view key, RangeEnd end) override;

  // Accepts a compaction at rev and schedules its removal pass. Errors:
  // Compacted (with a signal that closes after earlier compactions ran) and
  // FutureRev (no signal).
  std::pair<CompactSignal, base::Status> Compact(int64_t rev);

  // The hash of the saved state at the current revision; refused while the
  // backend holds changes it could not save (its Unsaved error).
  base::Result<HashResult> Hash();
  void Commit();
  uint64_t ConsistentIndex();
  // Swaps in a new backend and rebuilds; the lessor must already be
  // recovered from it.
  base::Status Restore(backend::Backend* b);
  base::Status Close();
  bool Equal(Store& other);

  // The records written since the last call, in write order (deletions carry
  // only the key). For the watchable store, under its own lock.
  std::vector<mvccpb::KeyValue> TakeChanges();

  // For the watchable store's sync pass, which reads under the store lock.
  base::Mutex& mu() RETURN_CAPABILITY(mu_) { return mu_; }
  int64_t CurrentRevLocked() const REQUIRES(mu_) { return current_rev_.main; }
  int64_t CompactRevLocked() const REQUIRES(mu_) { return compact_main_rev_; }
  backend::Backend* BackendLocked() const { return b_; }
  void SetLessorForTest(lease::Lessor* le) { le_ = le; }

 private:
  struct Generation;  // compaction generation: scheduler and stop signal
  struct RangeOut {
    std::vector<mvccpb::KeyValue> kvs;
    int64_t count = 0;
    int64_t rev = 0;
    base::Status status;
  };

  // Ends the open transaction; returns the store revision after it.
  int64_t TxnEndLocked() RELEASE(mu_);
  bool IsOpenTxn(int64_t id) const;
  RangeOut RangeKeysLocked(std::string_view key, RangeEnd end, int64_t limit, int64_t range_rev,
                     bool count_only) REQUIRES(mu_);
  void PutLocked(std::string_view key, std::string_view value, lease::LeaseID lease) REQUIRES(mu_);
  int64_t DeleteRangeLocked(std::string_view key, RangeEnd end) REQUIRES(mu_);
  void DeleteLocked(const std::string& key) REQUIRES(mu_);
  void SaveIndex() REQUIRES(mu_);
  base::Status Rebuild() REQUIRES(mu_);
  std::pair<CompactSignal, base::Status> CompactLocked(int64_t rev) REQUIRES(mu_);
  void NewGeneration() REQUIRES(mu_);
  static void StopGeneration(const std::shared_ptr<Generation>& g);
  void ScheduleBarrier(std::shared_ptr<Generation> gen, CompactSignal done);
  bool RemovalPass(backend::Backend* b, int64_t rev, const RetainSet& retain,
                   std::stop_token stopc);
  static void Barrier(std::shared_ptr<Generation> gen, std::optional<std::stop_token> ctx,
                      CompactSignal done);

  const StoreOptions opts_;
  base::Mutex mu_;
  ConsistentIndexGetter* ig_;
  backend::Backend* b_;
  std::unique_ptr<TreeIndex> kvindex_;
  lease::Lessor* le_;
  Revision current_rev_ GUARDED_BY(mu_){1, 0};
  int64_t compact_main_rev_ GUARDED_BY(mu_) = -1;
  // The open transaction's ID, -1 between transactions. A caller outside
  // the transaction reads it to be told it is not the one holding the lock,
  // so it is read without the lock.
  std::atomic<int64_t> txn_id_{-1};
  bool txn_modify_ GUARDED_BY(mu_) = false;
  char bytes_buf8_[8] GUARDED_BY(mu_) = {};
  std::vector<mvccpb::KeyValue> changes_;  // under the watchable store's lock
  // A put's record as written to the backend, which copies it: one buffer
  // for every put of the write transaction (which holds mu_).
  std::string record_ GUARDED_BY(mu_);
  std::mt19937_64 rng_;
  std::shared_ptr<Generation> gen_ GUARDED_BY(mu_);
};

}  // namespace unicorv::hoard::mvcc
