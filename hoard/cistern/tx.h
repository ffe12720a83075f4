// Tx: one read or write transaction of a Cistern database. Any number of read
// transactions run together, each seeing the state committed when it began;
// at most one write transaction runs at a time and becomes durable in one
// commit whose last step is the write and sync of one meta page.
//
// Ownership: DB::Begin hands out the transaction; bucket handles and the
// bytes they return belong to it and are valid until it ends (Commit,
// Rollback, or destruction, which rolls back an open transaction).
//
// Thread safety: one thread at a time per transaction; it may move between
// threads (begin on one, commit on another).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/status.h"
#include "hoard/cistern/bucket.h"
#include "hoard/cistern/cursor.h"
#include "hoard/cistern/page.h"
#include "hoard/cistern/pagemap.h"

namespace unicorv::hoard::cistern {

class DB;
class Node;

struct TxStats {
  int64_t PageCount = 0;
  int64_t PageAlloc = 0;
  int64_t CursorCount = 0;
  int64_t NodeCount = 0;
  int64_t NodeDeref = 0;
  int64_t Rebalance = 0;
  std::chrono::nanoseconds RebalanceTime{0};
  int64_t Split = 0;
  int64_t Spill = 0;
  std::chrono::nanoseconds SpillTime{0};
  int64_t Write = 0;
  std::chrono::nanoseconds WriteTime{0};

  void Add(const TxStats& other);
  // Each field of this minus the same field of other.
  TxStats Sub(const TxStats& other) const;
};

struct PageInfo {
  int64_t ID = 0;
  std::string Type;  // "branch", "leaf", "meta", "freelist", "unknown<xx>", "free"
  int64_t Count = 0;
  int64_t OverflowCount = 0;
};

// A byte sink for WriteTo: takes the bytes, returns an error to stop.
using Writer = std::function<base::Status(std::string_view bytes)>;

class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // The transaction id: the last committed id for a read transaction, that
  // id + 1 for a write transaction.
  int64_t ID() const;
  cistern::DB* DB() const { return db_; }
  // Bytes of the database as this transaction sees it (high-water mark × page size).
  int64_t Size() const;
  bool Writable() const { return writable_; }
  // A cursor over the top-level bucket (the names of the buckets).
  cistern::Cursor Cursor();
  TxStats Stats() const { return stats_; }

  // The top-level bucket's operations. Bucket returns one handle per name
  // for the whole transaction.
  cistern::Bucket* Bucket(std::string_view name);
  base::Result<cistern::Bucket*> CreateBucket(std::string_view name);
  base::Result<cistern::Bucket*> CreateBucketIfNotExists(std::string_view name);
  base::Status DeleteBucket(std::string_view name);
  // Calls fn for every top-level bucket in name order; stops at fn's first error.
  base::Status ForEach(const std::function<base::Status(std::string_view name, cistern::Bucket& b)>& fn);

  // Runs fn after a successful commit, in the order added, after the writer
  // lock is released.
  void OnCommit(std::function<void()> fn);

  // Makes the write transaction durable and ends it. TxClosedError for an
  // ended transaction, TxNotWritableError for a read transaction (neither
  // ends it). Other failures roll back and end the transaction; a failed
  // meta-page write or sync leaves the handle refusing all later writes.
  base::Status Commit();
  // Ends the transaction, discarding its changes. TxClosedError when ended.
  base::Status Rollback();

  // The transaction's state as a complete database file; returns the bytes
  // written. Pages are read through a second handle on the file.
  base::Result<int64_t> WriteTo(const Writer& w);
  base::Status Copy(const Writer& w);
  // Copy into a file created or truncated at path.
  base::Status CopyFile(const std::string& path, uint32_t mode);
  // Proves every page below the high-water mark is reachable or free; returns
  // one error per problem found (empty when consistent). Use only while no
  // write transaction other than this one changes the free list. Safe on
  // damaged files: it never reads outside the mapping.
  std::vector<base::Status> Check();
  // Information about one page; nullopt at or above the high-water mark.
  base::Result<std::optional<PageInfo>> Page(pgid_t id);

  // Open flags (fileutil::OpenFlags) for the second handle of WriteTo; 0 is
  // read-only.
  int WriteFlag = 0;

 private:
  friend class DB;
  friend class Bucket;
  friend class Cursor;
  friend class Node;

  Tx(cistern::DB* db, bool writable);

  // A page of this transaction's view: its dirty pages first, then the mapping.
  const char* page(pgid_t id) const;
  // A run of count pages, entered into the dirty pages. A one-page run comes
  // from the handle's pool with only its header cleared: whoever fills it
  // clears the rest behind its data (ZeroTail).
  base::Result<char*> allocate(int count);
  base::Status write();
  base::Status writeMeta();
  // Clears the bytes of an allocated run after the first `used`.
  void ZeroTail(char* p, size_t used) const;
  void rollback();
  void close();
  void AssertOpen() const;

  // Transaction memory: nodes, handles and copied bytes live until the end.
  Node* NewNode();
  cistern::Bucket* NewBucket();
  char* AllocBytes(size_t n);
  std::string_view CopyBytes(std::string_view b);

  // The consistency check; without `leaks` only what makes the file unsafe
  // to read or write (a page in use that is also free, out of bounds or
  // malformed), not pages that are merely lost.
  std::vector<base::Status> verify(bool leaks);
  // Consistency-check helpers (copy.cc).
  void checkBucket(cistern::Bucket& b, std::vector<bool>& reachable, const std::vector<bool>& freed,
                   std::vector<base::Status>& errs, int depth);
  bool SafePage(pgid_t id, const char** out) const;

  bool writable_;
  bool managed_ = false;
  cistern::DB* db_;
  Meta meta_;
  std::unique_ptr<cistern::Bucket> root_;
  PageMap<char> pages_;
  TxStats stats_;
  std::vector<std::function<void()>> commit_handlers_;

  std::deque<Node> node_store_;
  std::deque<cistern::Bucket> bucket_store_;
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* chunk_pos_ = nullptr;
  size_t chunk_left_ = 0;
};

}  // namespace unicorv::hoard::cistern
