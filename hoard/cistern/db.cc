/*
 * Opens, locks, maps and closes one database file, and hands out its transactions and page
 * buffers. Open lays out an empty file, maps it, then checks the chosen meta record, the free list
 * and the reachable pages before it returns a handle. Reads go through the mapping at data_;
 * allocate replaces that mapping when a new page would come too near its end. Replacing or
 * dropping it must wait until readers_ is zero, which the Enter, Leave, Begin and End calls
 * arrange. Code that needs several locks takes rwlock_ first, then metalock_, then enters the
 * reader gate.
 */
#include "hoard/cistern/db.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "hoard/cistern/freelist.h"
#include "hoard/cistern/internal.h"
#include "hoard/cistern/node.h"
#include "hoard/pkg/fileutil/fs.h"
#include "hoard/pkg/types/quote.h"

namespace unicorv::hoard::cistern {

namespace fileutil = pkg::fileutil;

namespace {

// Above 1 GiB, mapping sizes grow in steps of this many bytes.
constexpr int64_t kMaxMmapStep = int64_t{1} << 30;
constexpr int64_t kMaxMapSize = 0xFFFFFFFFFFFF;
constexpr auto kLockRetry = std::chrono::milliseconds(50);
constexpr auto kLockWarnAfter = std::chrono::seconds(1);

int OsPageSize() { return static_cast<int>(::sysconf(_SC_PAGESIZE)); }

}  // namespace

Stats Stats::Sub(const Stats* other) const {
  if (other == nullptr) return *this;
  cistern::Stats d;
  d.FreePageN = FreePageN;
  d.PendingPageN = PendingPageN;
  d.FreeAlloc = FreeAlloc;
  d.FreelistInuse = FreelistInuse;
  d.TxN = TxN - other->TxN;
  // A level rather than a running total, so it is kept as it is now: TxN 50 against an earlier 30
  // gives 20, while 3 open transactions stay 3.
  d.OpenTxN = OpenTxN;
  d.TxStats = TxStats.Sub(other->TxStats);
  return d;
}

namespace {

base::Status EmptyFileError(const std::string& path) {
  return base::InvalidArgument(fmt::format("database file {} is empty", path));
}

}  // namespace

DB::DB() = default;

// Close waits for open transactions, so a thread that destroys the handle while holding one waits
// for itself. path_ is cleared only by a close that succeeds, so the log line can still name the
// file.
DB::~DB() {
  base::Status s = Close();
  if (!s.ok()) base::LogError("cistern: close of {} failed: {}", types::Quote(path_), s.message());
}

base::Result<std::unique_ptr<DB>> DB::Open(const std::string& path, uint32_t mode, const Options& o) {
  std::unique_ptr<DB> db(new DB());
  // Set before anything can fail: close returns at once when opened_ is false, and fail would then
  // release nothing.
  db->opened_ = true;
  db->NoGrowSync = o.NoGrowSync;
  db->MmapFlags = o.MmapFlags;
  db->read_only_ = o.ReadOnly;
  db->fs_ = o.FileSystem != nullptr ? o.FileSystem : &fileutil::DefaultFileSystem();
  db->path_ = path;

  // Every failure below closes the handle, which drops the file and its lock.
  auto fail = [&](base::Status s) -> base::Status {
    (void)db->close();
    return s;
  };

  int flags = o.ReadOnly ? fileutil::kReadOnly : (fileutil::kReadWrite | fileutil::kCreate);
  auto f = db->fs_->Open(path, flags, static_cast<mode_t>(mode));
  if (!f.ok()) return fail(f.status());
  db->file_ = std::move(f).value();
  {
    // Readers share the lock; a writer holds it alone.
    base::Status s = db->LockFile(o);
    if (!s.ok()) return fail(s);
  }

  auto size = db->file_->Size();
  if (!size.ok()) return fail(size.status());
  // An empty file is a new database, but a reader cannot make one.
  if (*size == 0 && o.ReadOnly) return fail(EmptyFileError(path));
  if (*size == 0) {
    base::Status s = db->init();
    if (!s.ok()) return fail(s);
  } else {
    char buf[4096];
    auto n = db->file_->ReadAt(buf, sizeof buf, 0);
    // Stands when the first record does not validate; mmap and meta then look for the second
    // record at this offset.
    db->page_size_ = OsPageSize();
    if (n.ok() && *n >= kPageHeaderSize + kMetaSize) {
      Meta m = Meta::Decode(buf + kPageHeaderSize);
      if (m.Validate().ok()) db->page_size_ = static_cast<int>(m.page_size);
    }
  }
  // A damaged record could name any page size; one the mapping arithmetic
  // cannot use is refused like a damaged record.
  if (db->page_size_ < 512 || db->page_size_ > (1 << 20) || (db->page_size_ & (db->page_size_ - 1)) != 0) {
    // Reached for sizes outside 512 bytes to 1 MiB and for those that are not powers of two: 4096
    // & 4095 is 0, but 5000 & 4999 is 4992.
    return fail(InvalidDatabaseError());
  }

  base::Status s = db->mmap(o.InitialMmapSize);
  if (!s.ok()) return fail(s);

  // The chosen record must describe pages that exist, and every page the
  // state reaches is checked here, once: reads after the open rely on it, so
  // a damaged file is refused now rather than faulting later.
  auto damaged = [&](const std::string& what) {
    return fail(base::Status(kInvalidDatabaseError, fmt::format("damaged database file {}: {}", path, what)));
  };
  const Meta m = db->meta();
  // Used only to name the meta page in messages.
  const int mp = Meta::Decode(db->data_ + kPageHeaderSize).txid == m.txid ? 0 : 1;
  auto now = db->file_->Size();  // an empty file has just been laid out
  if (!now.ok()) return fail(now.status());
  const uint64_t pages = static_cast<uint64_t>(*now) / static_cast<uint64_t>(db->page_size_);
  // The mapping can be longer than the file, and touching it beyond the file's last page raises
  // SIGBUS, so the mark is held against the real size. The mark is the first unused id and may
  // equal the page count: a new file has mark 4 and 4 pages.
  if (m.pgid < 2 || m.pgid > pages) {
    return damaged(fmt::format("meta page {}: high-water mark {} outside the file's {} pages", mp, m.pgid, pages));
  }
  // Pages 0 and 1 hold the meta records, so no other page may have an id below 2.
  if (m.freelist < 2 || m.freelist >= m.pgid) {
    return damaged(fmt::format("meta page {}: free-list page {} out of bounds: {}", mp, m.freelist, m.pgid));
  }
  if (m.root.root < 2 || m.root.root >= m.pgid) {
    return damaged(fmt::format("meta page {}: root page {} out of bounds: {}", mp, m.root.root, m.pgid));
  }
  const char* fl = db->pageAt(m.freelist);
  uint64_t n = 0;
  size_t off = 0;
  // Bytes from the free-list page to the high-water mark: mark 10, free list at 7 and 4 KiB pages
  // give 12288. The check above keeps the subtraction from wrapping.
  size_t avail = static_cast<size_t>((m.pgid - m.freelist) * static_cast<uint64_t>(db->page_size_));
  if ((PageFlags(fl) & kFreelistPageFlag) == 0 || PageId(fl) != m.freelist) {
    return damaged(fmt::format("page {}: not a free-list page", m.freelist));
  }
  if (!FreelistIdSpan(fl, avail, &n, &off)) {
    return damaged(fmt::format("page {}: free-list count {} past the high-water mark", m.freelist, n));
  }
  for (uint64_t i = 0; i < n; ++i) {
    pgid_t id = Load<uint64_t>(fl + off + 8 * i);
    // Checked before the list is loaded, since allocate hands out what it holds: an id of 1 would
    // let a commit write over a meta page.
    if (id < 2 || id >= m.pgid) return damaged(fmt::format("page {}: free page {} out of bounds: {}", m.freelist, id, m.pgid));
  }
  db->freelist_ = std::make_unique<Freelist>();
  db->freelist_->read(fl);
  std::vector<base::Status> errs;
  {
    // The transaction must end inside this block: on a finding, damaged calls close, which unmaps
    // without waiting for readers.
    auto tx = db->beginTx();
    if (!tx.ok()) return fail(tx.status());
    errs = (*tx)->verify(false);
    (*tx)->rollback();
  }
  if (!errs.empty()) {
    std::string what = errs.front().message();
    if (errs.size() > 1) what += fmt::format(" (and {} more)", errs.size() - 1);
    return damaged(what);
  }
  return db;
}

// Polls with non-blocking lock calls, so that the timeout and the warning can be handled between
// tries. Only a lock held elsewhere is retried; any other error returns at once.
base::Status DB::LockFile(const Options& o) {
  base::clock::Clock& clock = o.Clock != nullptr ? *o.Clock : base::clock::RealClock::Get();
  auto start = clock.SteadyNow();
  bool first = true, warned = false;
  while (true) {
    // Opening waits as long as another process holds the file: said once.
    if (!warned && clock.SteadyNow() - start >= kLockWarnAfter) {
      warned = true;
      base::LogWarning("another hoard process is running with the same data dir and holding the file lock.");
      base::LogWarning("waiting for it to exit before starting...");
    }
    // The first try is made whatever the timeout. Later the time is checked before each try: with
    // 120 ms the tries fall at about 0, 50 and 100 ms, and the error comes at about 150.
    if (!first && o.Timeout > std::chrono::nanoseconds(0) && clock.SteadyNow() - start > o.Timeout) {
      return LockTimeoutError();
    }
    first = false;
    base::Status s = o.ReadOnly ? file_->LockShared(false) : file_->Lock(false);
    if (s.ok()) return s;
    if (!fileutil::IsLocked(s)) return s;
    (void)clock.Sleep(kLockRetry);
  }
}

// Lays out four pages: meta records in 0 and 1, an empty free list in 2 and an empty leaf as the
// root bucket in 3. Hence the first unused id is 4.
base::Status DB::init() {
  page_size_ = OsPageSize();
  size_t ps = static_cast<size_t>(page_size_);
  std::vector<char> buf(4 * ps, 0);
  for (int i = 0; i < 2; ++i) {
    char* p = buf.data() + static_cast<size_t>(i) * ps;
    Meta m;
    m.magic = kMagic;
    m.version = kVersion;
    m.page_size = static_cast<uint32_t>(page_size_);
    m.root = {3, 0};
    m.freelist = 2;
    m.pgid = 4;
    // The records get txids 0 and 1, so meta() picks the one on page 1.
    m.txid = static_cast<txid_t>(i);
    m.Write(p);
  }
  char* fl = buf.data() + 2 * ps;
  SetPageId(fl, 2);
  SetPageFlags(fl, kFreelistPageFlag);
  char* leaf = buf.data() + 3 * ps;
  SetPageId(leaf, 3);
  SetPageFlags(leaf, kLeafPageFlag);
  UNICORV_RETURN_IF_ERROR(file_->WriteAt(buf.data(), buf.size(), 0));
  UNICORV_RETURN_IF_ERROR(file_->DataSync());
  // The file may have just been created: make its directory entry durable
  // too, or a power loss could take every later commit with the file.
  UNICORV_ASSIGN_OR_RETURN(auto dir, fs_->OpenDir(fileutil::DirName(path_)));
  // The directory is closed even when its sync fails, and the sync's error is the one reported.
  base::Status s = dir->Sync();
  base::Status c = dir->Close();
  return s.ok() ? c : s;
}

// Takes the valid record with the higher txid. With txids 8 and 9 it returns 9, but if record 9
// was only partly written and fails Validate, the state of 8 is used. When neither validates, the
// process stops.
Meta DB::meta() const {
  // The records are read from the mapping each time, since commits write
  // them through the file.
  Meta m0 = Meta::Decode(data_ + kPageHeaderSize);
  Meta m1 = Meta::Decode(data_ + page_size_ + kPageHeaderSize);
  const Meta* a = &m0;
  const Meta* b = &m1;
  if (m1.txid > m0.txid) std::swap(a, b);
  if (a->Validate().ok()) return *a;
  if (b->Validate().ok()) return *b;
  base::LogFatal("cistern.DB.meta(): invalid meta pages");
}

// Replaces the mapping with one that covers the file and at least minsz bytes. Every pointer into
// the old mapping is dead afterwards, so it first waits until no reader is inside.
base::Status DB::mmap(int64_t minsz) {
  BeginExclusive();
  // Lets readers in again on every return below, errors included.
  struct Release {
    DB* db;
    ~Release() { db->EndExclusive(); }
  } release{this};

  auto fsize = file_->Size();
  if (!fsize.ok()) return base::Status(fsize.status().code(), "mmap stat error: " + fsize.status().message());
  if (*fsize == 0) return EmptyFileError(path_);
  if (*fsize < 2 * static_cast<int64_t>(page_size_)) return base::InvalidArgument("file size too small");
  int64_t size = std::max(*fsize, minsz);
  UNICORV_ASSIGN_OR_RETURN(size, mmapSize(size));

  // Has to come before the unmap: anything the write transaction still refers to in the old
  // mapping would dangle after it.
  if (rwtx_ != nullptr) rwtx_->root_->dereference();

  base::Status s = munmap();
  if (!s.ok()) return s.WithContext("unmap error");

  auto region = file_->MapWith(static_cast<size_t>(size), {.flags = MmapFlags});
  if (!region.ok()) return region.status();
  region_ = std::move(region).value();
  data_ = region_->data();
  datasz_ = size;
  if (::madvise(const_cast<char*>(data_), static_cast<size_t>(size), MADV_RANDOM) != 0) {
    return base::Status(base::Code::kInternal, fmt::format("madvise: {}", std::strerror(errno)));
  }

  Meta m0 = Meta::Decode(data_ + kPageHeaderSize);
  Meta m1 = Meta::Decode(data_ + page_size_ + kPageHeaderSize);
  base::Status e0 = m0.Validate();
  base::Status e1 = m1.Validate();
  // One good record is enough, as meta() falls back to it.
  if (!e0.ok() && !e1.ok()) return e0;
  return base::OkStatus();
}

base::Status DB::munmap() {
  region_.reset();
  data_ = nullptr;
  return base::OkStatus();
}

// Rounds up to a power of two from 32 KiB to 1 GiB, then to whole GiB: 40,000 gives 65,536, and 1
// GiB plus one byte gives 2 GiB. The spare room makes remaps rarer, each of which has to wait for
// all readers.
base::Result<int64_t> DB::mmapSize(int64_t size) const {
  for (int k = 15; k <= 30; ++k) {
    if (size <= (int64_t{1} << k)) return int64_t{1} << k;
  }
  if (size > kMaxMapSize) return base::InvalidArgument("mmap too large");
  int64_t sz = size;
  if (sz % kMaxMmapStep != 0) sz = (sz / kMaxMmapStep + 1) * kMaxMmapStep;
  int64_t ps = page_size_;
  if (sz % ps != 0) sz = (sz / ps + 1) * ps;
  // Rounding can overshoot the limit; size itself was checked against it, so the cut value still
  // covers it.
  if (sz > kMaxMapSize) sz = kMaxMapSize;
  return sz;
}

int64_t DB::MmapSizeForTest(int64_t size, int page_size, base::Status* err) {
  // Never opened, so its destructor finds nothing to release.
  DB db;
  db.page_size_ = page_size;
  auto r = db.mmapSize(size);
  if (!r.ok()) {
    *err = r.status();
    return 0;
  }
  return *r;
}

char* DB::GetPageBuffer() {
  char* p = nullptr;
  {
    base::MutexLock l(pool_mu_);
    if (!page_pool_.empty()) {
      p = page_pool_.back();
      page_pool_.pop_back();
    }
  }
  if (p == nullptr) p = new char[static_cast<size_t>(page_size_)];
  // Only the header is cleared here; whoever fills the page clears the rest
  // behind its data (Tx::ZeroTail), so each byte is written once.
  std::memset(p, 0, kPageHeaderSize);
  return p;
}

// Takes only buffers of exactly one page, since the pool records no sizes and GetPageBuffer hands
// them out as such. close frees them.
void DB::PutPageBuffer(char* p) {
  base::MutexLock l(pool_mu_);
  page_pool_.push_back(p);
}

// Returns a heap buffer for count adjoining pages, with id and overflow set, not a pointer into
// the mapping. Ids come from the free list if it has a long enough run, else from the high-water
// mark.
base::Result<char*> DB::allocate(Tx& tx, int count) {
  size_t ps = static_cast<size_t>(page_size_);
  char* p;
  if (count == 1) {
    p = GetPageBuffer();
  } else {
    p = new char[static_cast<size_t>(count) * ps];
    std::memset(p, 0, static_cast<size_t>(count) * ps);
  }
  // Counts the pages after the first: a run of 3 stores 2.
  SetPageOverflow(p, static_cast<uint32_t>(count - 1));
  pgid_t id = freelist_->allocate(count);
  // Page 0 is a meta page, so 0 can mean that no run was found.
  if (id != 0) {
    SetPageId(p, id);
    return p;
  }
  id = tx.meta_.pgid;
  SetPageId(p, id);
  // Asks for one page more than the run needs. With 4 KiB pages and a 32 KiB mapping, page 7 gives
  // 9 * 4096 = 36864, so the file is remapped at 64 KiB.
  int64_t minsz = static_cast<int64_t>(id + static_cast<pgid_t>(count) + 1) * page_size_;
  if (minsz >= datasz_) {
    base::Status s = mmap(minsz);
    if (!s.ok()) {
      // The buffer goes back the way it was obtained: single pages to the pool, longer runs to the
      // heap.
      if (count == 1) {
        PutPageBuffer(p);
      } else {
        delete[] p;
      }
      return s.WithContext("mmap allocate error");
    }
  }
  // Moved only once the mapping is large enough, so a failed remap leaves the mark unchanged.
  tx.meta_.pgid += static_cast<pgid_t>(count);
  return p;
}

// Grows the file in large steps so that few commits pay for a resize. While the mapping is smaller
// than AllocSize the file takes the mapping's size; beyond that it gets AllocSize extra, so at the
// default 16 MiB a request for 40 MiB makes it 56.
base::Status DB::grow(int64_t sz) {
  if (sz <= filesz_) return base::OkStatus();
  if (datasz_ < AllocSize) {
    sz = datasz_;
  } else {
    sz += AllocSize;
  }
  if (!NoGrowSync && !read_only_) {
    base::Status s = file_->Truncate(sz);
    if (!s.ok()) return s.WithContext("file resize error");
    s = file_->Sync();
    if (!s.ok()) return s.WithContext("file sync error");
  }
  filesz_ = sz;
  return base::OkStatus();
}

// Taking rwlock_ waits for the write transaction, and metalock_ holds back new readers while the
// open ones leave. A beginTx that was waiting then finds opened_ false and returns an error.
base::Status DB::Close() {
  rwlock_.acquire();
  base::MutexLock meta(metalock_);
  // Waits for every read transaction: the mapping is never released under one.
  BeginExclusive();
  base::Status s = close();
  EndExclusive();
  rwlock_.release();
  return s;
}

// Does not wait for transactions; the caller must know that none is open. Since opened_ is cleared
// first, a second call returns OK even when the first one failed.
base::Status DB::close() {
  if (!opened_) return base::OkStatus();
  opened_ = false;
  freelist_.reset();
  base::Status s = munmap();
  if (!s.ok()) return s;
  if (file_) {
    // Closing the descriptor releases the lock.
    s = file_->Close();
    file_.reset();
    if (!s.ok()) return s.WithContext("db file close");
  }
  path_.clear();
  {
    base::MutexLock l(pool_mu_);
    for (char* p : page_pool_) delete[] p;
    page_pool_.clear();
  }
  return base::OkStatus();
}

void DB::EnterReader() {
  base::MutexLock l(mmap_mu_);
  mmap_cv_.Wait(l, [&]() REQUIRES(mmap_mu_) { return !exclusive_; });
  readers_++;
}

void DB::LeaveReader() {
  base::MutexLock l(mmap_mu_);
  // Readers and exclusive waiters share one condition variable, so all are woken and each tests
  // its own condition again.
  if (--readers_ == 0) mmap_cv_.NotifyAll();
}

void DB::BeginExclusive() {
  base::MutexLock l(mmap_mu_);
  mmap_cv_.Wait(l, [&]() REQUIRES(mmap_mu_) { return !exclusive_; });
  // Set before the wait for readers, so new ones are kept out and a steady stream of them cannot
  // delay the caller forever.
  exclusive_ = true;
  mmap_cv_.Wait(l, [&]() REQUIRES(mmap_mu_) { return readers_ == 0; });
}

void DB::EndExclusive() {
  base::MutexLock l(mmap_mu_);
  exclusive_ = false;
  mmap_cv_.NotifyAll();
}

base::Result<std::unique_ptr<Tx>> DB::Begin(bool writable) {
  if (writable) return beginRWTx();
  return beginTx();
}

// metalock_ is held until the transaction is in txs_. Otherwise beginRWTx could miss this reader
// and release pages that its state still uses.
base::Result<std::unique_ptr<Tx>> DB::beginTx() {
  base::MutexLock meta(metalock_);
  EnterReader();
  if (!opened_) {
    LeaveReader();
    return DatabaseNotOpenError();
  }
  std::unique_ptr<Tx> tx(new Tx(this, false));
  txs_.push_back(tx.get());
  int64_t n = static_cast<int64_t>(txs_.size());
  meta.Unlock();
  base::MutexLock s(statlock_);
  stats_.TxN++;
  stats_.OpenTxN = n;
  return tx;
}

// Does not enter as a reader: a remap in allocate waits for readers_ to reach zero, and would wait
// for its own transaction. On success rwlock_ stays held; the error returns after it is acquired
// give it back.
base::Result<std::unique_ptr<Tx>> DB::beginRWTx() {
  if (read_only_) return ReadOnlyDatabaseError();
  rwlock_.acquire();
  base::MutexLock meta(metalock_);
  if (!opened_) {
    rwlock_.release();
    return DatabaseNotOpenError();
  }
  if (!fatal_.ok()) {
    rwlock_.release();
    return fatal_;
  }
  std::unique_ptr<Tx> tx(new Tx(this, true));
  rwtx_ = tx.get();
  // Pages given up by older transactions can be reused once no reader may need them. Readers at
  // txids 12 and 15 give release(11); with no readers the bound is the largest id less one, which
  // covers all.
  txid_t minid = UINT64_MAX;
  for (Tx* t : txs_) minid = std::min(minid, t->meta_.txid);
  // At 0 the subtraction would wrap and release everything.
  if (minid > 0) freelist_->release(minid - 1);
  return tx;
}

void DB::removeTx(Tx* tx) {
  // Must come before metalock_ is taken: Close holds that lock while it waits for readers to
  // leave, so the other order would deadlock.
  LeaveReader();
  int64_t n;
  {
    base::MutexLock meta(metalock_);
    auto it = std::find(txs_.begin(), txs_.end(), tx);
    if (it != txs_.end()) txs_.erase(it);
    n = static_cast<int64_t>(txs_.size());
  }
  base::MutexLock s(statlock_);
  stats_.OpenTxN = n;
  stats_.TxStats.Add(tx->stats_);
}


base::Status DB::Update(const TxFn& fn) {
  UNICORV_ASSIGN_OR_RETURN(std::unique_ptr<Tx> tx, Begin(true));
  // Covers an exception from fn. A transaction that has ended has a null db_, so it is not rolled
  // back twice. Declared after tx, the guard runs before tx is destroyed.
  struct Guard {
    Tx* tx;
    ~Guard() {
      tx->managed_ = false;
      if (tx->db_ != nullptr) tx->rollback();
    }
  } guard{tx.get()};
  tx->managed_ = true;
  base::Status err = fn(*tx);
  tx->managed_ = false;
  if (!err.ok()) {
    tx->rollback();
    return err;
  }
  return tx->Commit();
}

base::Status DB::View(const TxFn& fn) {
  UNICORV_ASSIGN_OR_RETURN(std::unique_ptr<Tx> tx, Begin(false));
  struct Guard {
    Tx* tx;
    ~Guard() {
      tx->managed_ = false;
      if (tx->db_ != nullptr) tx->rollback();
    }
  } guard{tx.get()};
  tx->managed_ = true;
  base::Status err = fn(*tx);
  tx->managed_ = false;
  if (!err.ok()) {
    tx->rollback();
    return err;
  }
  // After a successful fn, an error from ending the transaction is returned; an error from fn
  // takes precedence above.
  return tx->Rollback();
}

namespace {
// The used part of the map: pages up to the high-water mark.
size_t UsedBytes(int64_t mapped, pgid_t pgid, int page_size) {
  // The mapping is usually longer than what is in use: mark 4 with 4 KiB pages gives 20480 bytes
  // of a 32 KiB mapping.
  return static_cast<size_t>(std::min<int64_t>(mapped, static_cast<int64_t>(pgid + 1) * page_size));
}
}  // namespace

void DB::BeginFullRead() {
  if (data_ == nullptr) return;
  char* p = const_cast<char*>(data_);
  const size_t n = UsedBytes(datasz_, meta().pgid, page_size_);
  // Failures only lose the hint.
  (void)::madvise(p, n, MADV_WILLNEED);
#ifdef MADV_POPULATE_READ
  (void)::madvise(p, n, MADV_POPULATE_READ);
#endif
}

void DB::EndFullRead() {
  // A shared file map: dropped pages come back from the file on the next
  // touch, unchanged.
  if (data_ != nullptr) (void)::madvise(const_cast<char*>(data_), static_cast<size_t>(datasz_), MADV_DONTNEED);
}

base::Status DB::Sync() {
  if (!file_) return DatabaseNotOpenError();
  return file_->DataSync();
}

Stats DB::Stats() const {
  base::MutexLock l(statlock_);
  return stats_;
}

Info DB::Info() const { return {reinterpret_cast<uintptr_t>(data_), page_size_}; }

// Empty once the database has been closed successfully, since close clears path_; String and
// GoString then show an empty path too.
std::string DB::Path() const { return path_; }

std::string DB::String() const { return "DB<" + types::Quote(path_) + ">"; }

std::string DB::GoString() const { return "cistern.DB{path:" + types::Quote(path_) + "}"; }

}  // namespace unicorv::hoard::cistern
