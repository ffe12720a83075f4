// DB: an open Cistern database, one whole B+tree database in one file. The
// file is read through a read-only shared mapping and changed only by
// positional writes of whole pages; a page of a committed state is never
// written in place.
//
// Typical use:
//   auto db = DB::Open(path, 0600, {});
//   db.value()->Update([](Tx& tx) { ... tx.CreateBucketIfNotExists("key") ... });
//
// Thread safety: every DB method may be called from any thread. Write
// transactions run one at a time; read transactions run beside them. A thread
// holding a read transaction must not run a write transaction that may grow
// the mapping (the remap waits for every reader). Close waits for open read
// and write transactions to end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "hoard/cistern/bucket.h"
#include "base/clock/clock.h"
#include "hoard/cistern/cursor.h"
#include "hoard/cistern/errors.h"
#include "hoard/cistern/tx.h"

namespace unicorv::hoard::pkg::fileutil {
class FileSystem;
class File;
class MappedRegion;
}  // namespace unicorv::hoard::pkg::fileutil

namespace unicorv::hoard::cistern {

class Freelist;
struct Batch;

struct Options {
  // How long to keep trying for the file lock; 0 waits without limit.
  std::chrono::nanoseconds Timeout{0};
  // The time of the lock retries; nullptr is the real clock. Not owned.
  base::clock::Clock* Clock = nullptr;
  // File growth skips the resize and the sync.
  bool NoGrowSync = false;
  // Open for reading only; write transactions are refused. Read-only handles
  // share the file lock with each other; a writable one holds it alone.
  bool ReadOnly = false;
  // Flags added to those of every mapping of the file (shared, read-only),
  // such as MAP_POPULATE, which reads the file's pages in at each mapping.
  int MmapFlags = 0;
  // Lower bound, in bytes, of the first mapping's size.
  int64_t InitialMmapSize = 0;
  // The file layer; nullptr is the process's real file system. Not owned.
  pkg::fileutil::FileSystem* FileSystem = nullptr;
};

struct Stats {
  int64_t FreePageN = 0;
  int64_t PendingPageN = 0;
  int64_t FreeAlloc = 0;
  int64_t FreelistInuse = 0;
  int64_t TxN = 0;
  int64_t OpenTxN = 0;
  cistern::TxStats TxStats;

  // Free-list figures of this; TxStats this minus other; TxN this minus
  // other's. With no other, a copy.
  cistern::Stats Sub(const cistern::Stats* other) const;
};

struct Info {
  uintptr_t Data = 0;
  int PageSize = 0;
};

using TxFn = std::function<base::Status(Tx&)>;

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Opens (creating and initialising when empty) the database file at path.
  // Every failure leaves no open file and no lock behind.
  static base::Result<std::unique_ptr<DB>> Open(const std::string& path, uint32_t mode,
                                                const Options& options = {});

  // Waits for the open write transaction and every read transaction to end,
  // then unmaps and closes the file. Closing twice is harmless.
  base::Status Close();

  // A write transaction when writable, else a read transaction. Errors:
  // DatabaseNotOpenError, ReadOnlyDatabaseError, or the stored error of a
  // failed meta write (the handle then refuses every write).
  base::Result<std::unique_ptr<Tx>> Begin(bool writable);
  // Runs fn in a write transaction and commits it when fn succeeds; any
  // other way out (an error, an exception) rolls back.
  base::Status Update(const TxFn& fn);
  // Runs fn in a read transaction and always ends it.
  base::Status View(const TxFn& fn);
  // Shares one write transaction among concurrent callers (see batch.cc).
  // fn may run more than once and must have the same effect each time.
  base::Status Batch(const TxFn& fn);

  // fdatasync of the file.
  base::Status Sync();
  // Hints around a pass that reads most of the file once, as a rebuild at
  // start-up does: the first reads the used part of the file ahead and maps
  // it in one go (the map is advised random, so a scan would otherwise
  // fault one page at a time); the second hands the mapped pages back to the
  // kernel's page cache, so the pass leaves no resident mapping behind.
  // Neither changes what a read sees. Call them with a transaction open:
  // the map stays in place for its life.
  void BeginFullRead();
  void EndFullRead();
  cistern::Stats Stats() const;
  cistern::Info Info() const;
  std::string Path() const;
  bool IsReadOnly() const { return read_only_; }
  // "DB<\"path\">".
  std::string String() const;
  std::string GoString() const;

  // Settings; change them only while no transaction runs.
  bool StrictMode = false;
  bool NoSync = false;
  bool NoGrowSync = false;
  int MmapFlags = 0;
  int MaxBatchSize = 1000;
  std::chrono::nanoseconds MaxBatchDelay = std::chrono::milliseconds(10);
  int64_t AllocSize = 16 * 1024 * 1024;

  // Test hooks.
  int PageSizeForTest() const { return page_size_; }
  static int64_t MmapSizeForTest(int64_t size, int page_size, base::Status* err);
  // Calls given to Batch so far.
  int64_t BatchCallsForTest() const { return batch_calls_.load(); }

 private:
  friend class Tx;
  friend class Bucket;
  friend class Cursor;
  friend class Node;
  friend struct Batch;

  DB();

  // The current meta record (a copy: commits rewrite the mapped records).
  Meta meta() const;
  base::Status mmap(int64_t minsz);
  base::Status munmap();
  base::Result<int64_t> mmapSize(int64_t size) const;
  base::Status init();
  base::Result<char*> allocate(Tx& tx, int count);
  base::Status grow(int64_t sz);
  base::Status close();
  base::Status LockFile(const Options& o);
  base::Status CheckOpenedState();
  base::Result<std::unique_ptr<Tx>> beginTx();
  base::Result<std::unique_ptr<Tx>> beginRWTx();
  void removeTx(Tx* tx);
  const char* pageAt(pgid_t id) const { return data_ + id * static_cast<uint64_t>(page_size_); }
  char* GetPageBuffer();
  void PutPageBuffer(char* buf);

  // Readers of the mapping. Unlike a shared mutex, a reader may leave on
  // another thread than the one it entered on.
  void EnterReader();
  void LeaveReader();
  // Waits until no reader is inside and keeps new readers out until
  // EndExclusive.
  void BeginExclusive();
  void EndExclusive();

  std::string path_;
  pkg::fileutil::FileSystem* fs_ = nullptr;
  std::unique_ptr<pkg::fileutil::File> file_;
  std::unique_ptr<pkg::fileutil::MappedRegion> region_;
  const char* data_ = nullptr;
  int64_t datasz_ = 0;
  int64_t filesz_ = 0;
  int page_size_ = 0;
  bool opened_ = false;
  bool read_only_ = false;
  Tx* rwtx_ = nullptr;
  std::vector<Tx*> txs_ GUARDED_BY(metalock_);  // open read transactions
  std::unique_ptr<Freelist> freelist_;
  // A failed meta write or sync: the on-disk meta may name a state whose
  // pages the in-memory free list would hand out again, so writing stops.
  base::Status fatal_;

  base::Mutex pool_mu_;
  std::vector<char*> page_pool_ GUARDED_BY(pool_mu_);

  // Held by the one write transaction from begin to end (any thread may release).
  std::binary_semaphore rwlock_{1};
  base::Mutex metalock_;
  base::Mutex mmap_mu_;
  base::CondVar mmap_cv_;
  int readers_ GUARDED_BY(mmap_mu_) = 0;
  bool exclusive_ GUARDED_BY(mmap_mu_) = false;
  mutable base::Mutex statlock_;
  cistern::Stats stats_ GUARDED_BY(statlock_);

  base::Mutex batch_mu_;
  std::shared_ptr<cistern::Batch> batch_ GUARDED_BY(batch_mu_);
  std::atomic<int64_t> batch_calls_{0};
};

}  // namespace unicorv::hoard::cistern
