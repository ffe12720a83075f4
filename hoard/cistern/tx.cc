/*
 * Carries a transaction from its own copy of the meta page to its end. Reads go through page(),
 * which looks in the dirty pages of pages_ before the mapping; a writer's new pages enter there
 * through allocate(). Commit rebalances and spills the tree, saves the free list, writes the data
 * pages and writes the meta page last, so until that step the file still describes the previous
 * state. Commit and rollback both end in close(), which sets db_ to null, the mark by which later
 * calls know the transaction has ended.
 */
#include "hoard/cistern/tx.h"

#include <algorithm>
#include <chrono>

#include "base/mutex.h"
#include "hoard/cistern/db.h"
#include "hoard/cistern/errors.h"
#include "hoard/cistern/freelist.h"
#include "hoard/cistern/internal.h"
#include "hoard/cistern/node.h"
#include "hoard/pkg/fileutil/fs.h"

namespace unicorv::hoard::cistern {

namespace {
using Clock = std::chrono::steady_clock;
constexpr size_t kChunkSize = 64 * 1024;
}  // namespace

void TxStats::Add(const TxStats& o) {
  PageCount += o.PageCount;
  PageAlloc += o.PageAlloc;
  CursorCount += o.CursorCount;
  NodeCount += o.NodeCount;
  NodeDeref += o.NodeDeref;
  Rebalance += o.Rebalance;
  RebalanceTime += o.RebalanceTime;
  Split += o.Split;
  Spill += o.Spill;
  SpillTime += o.SpillTime;
  Write += o.Write;
  WriteTime += o.WriteTime;
}

TxStats TxStats::Sub(const TxStats& o) const {
  TxStats d;
  d.PageCount = PageCount - o.PageCount;
  d.PageAlloc = PageAlloc - o.PageAlloc;
  d.CursorCount = CursorCount - o.CursorCount;
  d.NodeCount = NodeCount - o.NodeCount;
  d.NodeDeref = NodeDeref - o.NodeDeref;
  d.Rebalance = Rebalance - o.Rebalance;
  d.RebalanceTime = RebalanceTime - o.RebalanceTime;
  d.Split = Split - o.Split;
  d.Spill = Spill - o.Spill;
  d.SpillTime = SpillTime - o.SpillTime;
  d.Write = Write - o.Write;
  d.WriteTime = WriteTime - o.WriteTime;
  return d;
}

Tx::Tx(cistern::DB* db, bool writable) : writable_(writable), db_(db) {
  // Copied by value, so later commits do not move the root or high-water mark under a reader. A
  // writer's new txid stays in this copy until writeMeta.
  meta_ = db->meta();
  root_.reset(new cistern::Bucket(this));
  root_->header_ = meta_.root;
  if (writable_) meta_.txid += 1;
}

Tx::~Tx() {
  if (db_ != nullptr) rollback();
}

int64_t Tx::ID() const { return static_cast<int64_t>(meta_.txid); }

int64_t Tx::Size() const {
  if (db_ == nullptr) return 0;
  return static_cast<int64_t>(meta_.pgid) * db_->page_size_;
}

Cursor Tx::Cursor() { return root_->Cursor(); }

cistern::Bucket* Tx::Bucket(std::string_view name) { return root_->Child(name); }
base::Result<cistern::Bucket*> Tx::CreateBucket(std::string_view name) { return root_->CreateBucket(name); }
base::Result<cistern::Bucket*> Tx::CreateBucketIfNotExists(std::string_view name) {
  return root_->CreateBucketIfNotExists(name);
}
base::Status Tx::DeleteBucket(std::string_view name) { return root_->DeleteBucket(name); }

base::Status Tx::ForEach(const std::function<base::Status(std::string_view, cistern::Bucket&)>& fn) {
  return root_->ForEach([&](std::string_view k, std::optional<std::string_view>) {
    cistern::Bucket* b = root_->Child(k);
    if (b == nullptr) return base::OkStatus();  // a plain top-level value is not a bucket
    return fn(k, *b);
  });
}

void Tx::OnCommit(std::function<void()> fn) { commit_handlers_.push_back(std::move(fn)); }

void Tx::AssertOpen() const {
  if (db_ == nullptr) AssertFail(TxClosedError().message());
}

const char* Tx::page(pgid_t id) const {
  if (char* p = pages_.find(id)) return p;
  return db_->pageAt(id);
}

base::Result<char*> Tx::allocate(int count) {
  UNICORV_ASSIGN_OR_RETURN(char* p, db_->allocate(*this, count));
  pages_.set(PageId(p), p);
  stats_.PageCount++;
  stats_.PageAlloc += static_cast<int64_t>(count) * db_->page_size_;
  return p;
}

base::Status Tx::Commit() {
  CISTERN_ASSERT(!managed_, "managed tx commit not allowed");
  if (db_ == nullptr) return TxClosedError();
  if (!writable_) return TxNotWritableError();
  cistern::DB* db = db_;

  auto start = Clock::now();
  // Rebalancing comes before spilling, so that pages are allocated for the tree as it stands after
  // merging.
  root_->rebalance();
  if (stats_.Rebalance > 0) stats_.RebalanceTime += Clock::now() - start;

  start = Clock::now();
  base::Status s = root_->spill();
  if (!s.ok()) {
    rollback();
    return s;
  }
  stats_.SpillTime += Clock::now() - start;

  meta_.root.root = root_->header_.root;
  pgid_t opgid = meta_.pgid;

  // The old list's own pages are freed first, so that size() below already counts them. The + 1
  // rounds up: with 4096-byte pages 100 bytes take one page, and exactly 4096 take two.
  db->freelist_->free(meta_.txid, db->pageAt(meta_.freelist));
  auto p = allocate(db->freelist_->size() / db->page_size_ + 1);
  if (!p.ok()) {
    rollback();
    return p.status();
  }
  db->freelist_->write(*p);
  {
    uint64_t n = 0;
    size_t off = 0;
    size_t run = (static_cast<size_t>(PageOverflow(*p)) + 1) * static_cast<size_t>(db->page_size_);
    FreelistIdSpan(*p, run, &n, &off);
    // Ids take 8 bytes each. Clearing what follows the last one keeps old contents of a reused
    // buffer out of the file.
    ZeroTail(*p, off + 8 * n);
  }
  meta_.freelist = PageId(*p);

  if (meta_.pgid > opgid) {
    s = db->grow(static_cast<int64_t>(meta_.pgid + 1) * db->page_size_);
    if (!s.ok()) {
      rollback();
      return s;
    }
  }

  start = Clock::now();
  s = write();
  if (!s.ok()) {
    rollback();
    return s;
  }

  // Runs between the data pages and the meta page: if the check stops the process, the file's meta
  // page still points at the previous tree.
  if (db->StrictMode) {
    std::vector<base::Status> errs = Check();
    if (!errs.empty()) {
      std::string all;
      for (const auto& e : errs) {
        if (!all.empty()) all += "\n";
        all += e.message();
      }
      base::LogFatal("check fail: {}", all);
    }
  }

  s = writeMeta();
  if (!s.ok()) {
    // The meta page may be on disk in part or in whole: the committed state is
    // unknown, so the handle takes no further writes.
    db->fatal_ = s.WithContext("cistern: commit failed writing the meta page, database refuses writes");
    base::LogError("{}", db->fatal_.message());
    rollback();
    return s;
  }
  stats_.WriteTime += Clock::now() - start;

  close();
  // The writer lock is already free here, so a handler can begin a write transaction without
  // waiting on this one.
  for (auto& fn : commit_handlers_) fn();
  return base::OkStatus();
}

base::Status Tx::Rollback() {
  CISTERN_ASSERT(!managed_, "managed tx rollback not allowed");
  if (db_ == nullptr) return TxClosedError();
  rollback();
  return base::OkStatus();
}

void Tx::rollback() {
  if (db_ == nullptr) return;
  if (writable_) {
    // First forget the pages this transaction freed, which the committed tree still uses.
    // Reloading the committed list then returns the pages it had allocated.
    db_->freelist_->rollback(meta_.txid);
    db_->freelist_->reload(db_->pageAt(db_->meta().freelist));
  }
  close();
}

void Tx::close() {
  if (db_ == nullptr) return;
  cistern::DB* db = db_;
  if (writable_) {
    // Read while the writer lock is held; after its release the next writer may change the list.
    int freeN = db->freelist_->free_count();
    int pendingN = db->freelist_->pending_count();
    int size = db->freelist_->size();
    // Dirty pages not written (a failed commit or a rollback) go back to the pool.
    pages_.for_each([&](pgid_t, char* p) {
      if (PageOverflow(p) == 0) {
        db->PutPageBuffer(p);
      } else {
        delete[] p;
      }
    });
    pages_.clear();
    db->rwtx_ = nullptr;
    {
      base::MutexLock l(db->statlock_);
      db->stats_.FreePageN = freeN;
      db->stats_.PendingPageN = pendingN;
      db->stats_.FreeAlloc = static_cast<int64_t>(freeN + pendingN) * db->page_size_;
      db->stats_.FreelistInuse = size;
      db->stats_.TxStats.Add(stats_);
    }
    db_ = nullptr;
    db->rwlock_.release();
  } else {
    db->removeTx(this);
    db_ = nullptr;
  }
  // Leaves a blank root in place, so a call such as Bucket() after the end does not go through a
  // null pointer.
  root_.reset(new cistern::Bucket(this));
}

base::Status Tx::write() {
  std::vector<std::pair<pgid_t, char*>> sorted;
  sorted.reserve(pages_.size());
  pages_.for_each([&](pgid_t id, char* p) { sorted.emplace_back(id, p); });
  // From here the buffers belong to sorted alone. After a failed write, rollback reaches close(),
  // which would otherwise free them a second time.
  pages_.clear();
  std::sort(sorted.begin(), sorted.end());
  size_t ps = static_cast<size_t>(db_->page_size_);
  base::Status err;
  // Runs of adjacent pages go out in one vectored positional write each, not
  // one call per page.
  std::vector<::iovec> run;
  size_t i = 0;
  while (err.ok() && i < sorted.size()) {
    run.clear();
    size_t j = i;
    run.push_back({sorted[i].second, (static_cast<size_t>(PageOverflow(sorted[i].second)) + 1) * ps});
    // A run of page 5 with overflow 2 covers 5 to 7, so page 8 joins the same write and page 9
    // would start a new one.
    while (j + 1 < sorted.size() &&
           sorted[j + 1].first == sorted[j].first + PageOverflow(sorted[j].second) + 1) {
      ++j;
      run.push_back({sorted[j].second, (static_cast<size_t>(PageOverflow(sorted[j].second)) + 1) * ps});
    }
    err = db_->file_->WriteAtv(run, static_cast<int64_t>(sorted[i].first * ps));
    if (err.ok()) stats_.Write++;
    i = j + 1;
  }
  // The data must be durable before writeMeta makes the file refer to it.
  if (err.ok() && !db_->NoSync) err = db_->file_->DataSync();
  for (auto& [id, p] : sorted) {
    if (PageOverflow(p) == 0) {
      db_->PutPageBuffer(p);
    } else {
      delete[] p;
    }
  }
  return err;
}

base::Status Tx::writeMeta() {
  std::vector<char> buf(static_cast<size_t>(db_->page_size_), 0);
  meta_.Write(buf.data());
  pgid_t id = PageId(buf.data());
  UNICORV_RETURN_IF_ERROR(db_->file_->WriteAt(buf.data(), buf.size(), static_cast<int64_t>(id) * db_->page_size_));
  if (!db_->NoSync) UNICORV_RETURN_IF_ERROR(db_->file_->DataSync());
  stats_.Write++;
  return base::OkStatus();
}

void Tx::ZeroTail(char* p, size_t used) const {
  size_t run = (static_cast<size_t>(PageOverflow(p)) + 1) * static_cast<size_t>(db_->page_size_);
  if (used < run) std::memset(p + used, 0, run - used);
}

// A deque does not move its elements when it grows at the end, so pointers handed out earlier stay
// valid.
Node* Tx::NewNode() { return &node_store_.emplace_back(); }

cistern::Bucket* Tx::NewBucket() {
  return &bucket_store_.emplace_back(cistern::Bucket(this));
}

char* Tx::AllocBytes(size_t n) {
  // A zero-length request gets a non-null pointer that must not be read or written through; before
  // the first chunk exists, the transaction's own address serves.
  if (n == 0) return chunk_pos_ != nullptr ? chunk_pos_ : reinterpret_cast<char*>(this);
  // Requests above 16 KiB get their own block and leave the current chunk in use. Smaller ones
  // therefore waste less than 16 KiB when a chunk is given up.
  if (n > kChunkSize / 4) {
    chunks_.emplace_back(new char[n]);
    return chunks_.back().get();
  }
  if (n > chunk_left_) {
    chunks_.emplace_back(new char[kChunkSize]);
    chunk_pos_ = chunks_.back().get();
    chunk_left_ = kChunkSize;
  }
  char* p = chunk_pos_;
  chunk_pos_ += n;
  chunk_left_ -= n;
  return p;
}

std::string_view Tx::CopyBytes(std::string_view b) {
  if (b.empty()) return {};
  char* p = AllocBytes(b.size());
  std::memcpy(p, b.data(), b.size());
  return {p, b.size()};
}

}  // namespace unicorv::hoard::cistern
