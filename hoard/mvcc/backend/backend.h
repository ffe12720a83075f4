// The store's access to its database file: one write transaction kept open
// and shared by every writer (the batch transaction), committed by a loop
// every batch interval, or at once when a holder releases the lock after the
// batch limit of changes. Also read snapshots, a content hash and
// defragmentation.
//
// Thread safety: every Backend operation may be called from any thread.
// BatchTx's Unsafe* operations require the batch lock (Lock ... Unlock); the
// lock is not re-entrant, and a holder must not call Commit, CommitAndStop,
// ForceCommit, Snapshot or Defrag. Engine failures under the backend are
// fatal, as the stored data could no longer be trusted, except a failed
// commit when a fault handler is set: then the backend commits nothing more
// (its file stays at the last commit) and tells the handler. A commit that
// fails for want of space, with a full-disk handler set, is held instead:
// the changes since the last saved commit stay in memory (reads see them)
// and every later commit saves them again first, until one succeeds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "hoard/mvcc/backend/change_log.h"
#include "hoard/mvcc/backend/engine.h"

namespace unicorv::hoard::mvcc::backend {

struct IgnoreKey {
  std::string bucket;
  std::string key;
  friend auto operator<=>(const IgnoreKey&, const IgnoreKey&) = default;
};

class Backend;

struct RangeResult {
  std::vector<std::string> keys;
  std::vector<std::string> values;
};

class BatchTx {
 public:
  void Lock();
  void Unlock();
  // Commits pending changes and begins the next write transaction.
  void Commit();
  // Commits pending changes and begins none; the loop's last act.
  void CommitAndStop();

  void UnsafeCreateBucket(std::string_view name);
  void UnsafePut(std::string_view bucket, std::string_view key, std::string_view value);
  // A put for keys arriving in ascending order (fills nodes to 90%).
  void UnsafeSeqPut(std::string_view bucket, std::string_view key, std::string_view value);
  void UnsafeDelete(std::string_view bucket, std::string_view key);
  // endKey empty: the one pair at key, if any. Otherwise [key, endKey) in key
  // order, at most `limit` pairs when limit > 0. Sees uncommitted changes.
  RangeResult UnsafeRange(std::string_view bucket, std::string_view key, std::string_view end_key,
                          int64_t limit);
  // The pairs of [key, end_key) in key order, lent to `visit` (valid during
  // the call only) until it returns false: a read that keeps nothing.
  void UnsafeVisitRange(std::string_view bucket, std::string_view key, std::string_view end_key,
                        const std::function<bool(std::string_view, std::string_view)>& visit);
  // A missing bucket visits nothing; stops at the visitor's first error.
  base::Status UnsafeForEach(std::string_view bucket,
                             const std::function<base::Status(std::string_view, std::string_view)>& visit);
  // The same, for a pass over most of the database once (the key space's
  // rebuild): the engine reads ahead for it and gives back what it mapped.
  base::Status UnsafeForEachOnce(std::string_view bucket,
                                 const std::function<base::Status(std::string_view, std::string_view)>& visit);

  // Changes since the last commit; the caller holds the lock or knows no
  // writer runs.
  int PendingForTest();

 private:
  friend class Backend;
  explicit BatchTx(Backend* b) : backend_(b) {}
  void CommitLocked(bool stop);
  // Begins the next write transaction; one the engine refuses fails the
  // backend, and a read transaction of the saved state takes its place.
  void BeginLocked();
  // The same, with the backend's engine lock held (either way).
  void BeginOn(Engine& db);
  void Keep(ChangeLog::Kind kind, std::string_view bucket, std::string_view key, std::string_view value,
            double fill);
  void MakeKeptChanges();
  void PutLocked(std::string_view bucket, std::string_view key, std::string_view value, double fill);

  base::Mutex mu_;
  Backend* backend_;
  // Under mu_, which Lock and Unlock take; the Unsafe calls are made
  // between them (their callers are not annotated).
  std::unique_ptr<EngineTx> tx_;
  bool writable_ = true;
  int pending_ = 0;
  // Every change since the last saved commit (with a full-disk handler
  // only), and whether a commit of them failed for want of space.
  ChangeLog unsaved_;
  bool held_ = false;
};

// A read transaction of committed state that can be streamed out as a
// complete database file. Close it before Defrag, and before the backend is
// destroyed.
class Snapshot {
 public:
  ~Snapshot();
  base::Status Close();
  int64_t Size();
  base::Result<int64_t> WriteTo(std::ostream& out);

 private:
  friend class Backend;
  Snapshot(Backend* b, std::unique_ptr<EngineTx> tx) : backend_(b), tx_(std::move(tx)) {}
  Backend* backend_;
  std::unique_ptr<EngineTx> tx_;
};

struct BackendOptions {
  std::chrono::milliseconds batch_interval{100};
  int batch_limit = 10000;
  // Pairs per temporary write transaction during defragmentation.
  int defrag_limit = 10000;
};

class Backend {
 public:
  // Opens the database at path (fatal when it cannot be opened) and starts
  // the commit loop.
  Backend(std::shared_ptr<EngineEnv> env, std::string path, BackendOptions opts = {});
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  BatchTx& batch_tx() { return *batch_tx_; }
  // Called once, with the error, when a commit fails; from the committing
  // thread with the batch lock held, so it must neither block nor use the
  // backend. Changes made after it are kept in memory and never committed.
  // Set before the backend is used.
  void SetFaultHandler(std::function<void(const base::Status&)> handler) { on_fault_ = std::move(handler); }
  // Called with the error when a commit fails for want of space (its
  // changes are held, see above), and with OK once a later commit saved
  // them; from the committing thread with the batch lock held, under the
  // same rules as the fault handler. The owner must keep what the held
  // changes stand for (the log) until Unsaved is OK again. Set before the
  // backend is used.
  void SetFullDiskHandler(std::function<void(const base::Status&)> handler) { on_full_ = std::move(handler); }
  // The failed commit's error; OK while commits succeed.
  base::Status Fault() const;
  // The error of the commit that failed for want of space while its
  // changes are held; OK when the file holds every change committed so far.
  base::Status Unsaved() const;
  // Stops the loop after it committed what is pending, then closes the file.
  // Answers the commit fault, if there was one; changes held for want of
  // space at the end are dropped with a warning (the owner keeps them).
  base::Status Close();
  // Copies every bucket into a fresh file and puts it in the place of the
  // old one. Refused while snapshots are open.
  base::Status Defrag();
  void ForceCommit();
  // CRC-32C over bucket names, keys and values of committed state, leaving
  // out the pairs in `ignores`.
  base::Result<uint32_t> Hash(const std::set<IgnoreKey>& ignores);
  int64_t Size() const { return size_.load(); }
  int64_t Commits() const { return commits_.load(); }
  // Commits the batch first, so every change made so far is included,
  // unless the commit is held for want of space (Unsaved): then the
  // snapshot is of the last saved state.
  std::unique_ptr<Snapshot> TakeSnapshot();

  // Number of temporary-file commits the last defragmentation made.
  int DefragCommitsForTest() {
    base::ReaderLock lock(mu_);
    return defrag_commits_;
  }

 private:
  friend class BatchTx;
  friend class Snapshot;
  void Run(std::stop_token stop);
  // REQUIRES: the batch lock. Records the fault and tells the handler;
  // fatal without one.
  void CommitFailed(const base::Status& s);
  // REQUIRES: the batch lock. A commit failed for want of space (OK: a
  // later one saved what it held); tells the full-disk handler.
  void SetUnsaved(const base::Status& s);
  bool Failed() const { return failed_.load(); }
  base::Status DefragLocked();
  base::Status CopyInto(Engine& tmp) REQUIRES(mu_);

  std::shared_ptr<EngineEnv> env_;
  const std::string path_;
  const BackendOptions opts_;
  std::atomic<int64_t> size_{0};
  std::atomic<int64_t> commits_{0};
  std::atomic<int> open_snapshots_{0};
  base::SharedMutex mu_;  // read: begin a tx, hash; write: defrag replaces db_
  std::unique_ptr<Engine> db_ GUARDED_BY(mu_);
  std::unique_ptr<BatchTx> batch_tx_;  // made with the backend, kept for good
  int defrag_commits_ GUARDED_BY(mu_) = 0;
  std::function<void(const base::Status&)> on_fault_;
  std::function<void(const base::Status&)> on_full_;
  std::atomic<bool> failed_{false};
  mutable base::Mutex fault_mu_;
  base::Status fault_ GUARDED_BY(fault_mu_);
  base::Status unsaved_ GUARDED_BY(fault_mu_);
  base::Mutex close_mu_;
  bool closed_ GUARDED_BY(close_mu_) = false;
  std::jthread loop_;
};

// newBackend with the default interval (100 ms) and limit (10,000).
std::unique_ptr<Backend> NewDefaultBackend(std::shared_ptr<EngineEnv> env, const std::string& path);

// CRC-32 with the Castagnoli polynomial, continuing from `crc`.
uint32_t Crc32c(uint32_t crc, std::string_view data);

}  // namespace unicorv::hoard::mvcc::backend
