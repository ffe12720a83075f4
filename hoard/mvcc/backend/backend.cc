/*
 * Batches writes to an engine file through one long-lived transaction that a background loop, a
 * full batch or an explicit call commits, after which the next transaction begins. Two locks guard
 * this: the batch lock covers the transaction and its change count, and the backend's mu_ covers
 * the engine pointer. Where both are needed the batch lock comes first, in a plain commit as in
 * defragmentation, so the two cannot deadlock. A failed commit ends in one of three ways,
 * depending on which handlers are set: the process dies, the backend stops saving for good, or the
 * changes are replayed into a new transaction and held. Snapshots and hashes use read transactions
 * of their own and so see committed state.
 */
#include "hoard/mvcc/backend/backend.h"

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "hoard/mvcc/backend/metrics.h"
#include "hoard/pkg/crc/crc.h"

namespace unicorv::hoard::mvcc::backend {
namespace {

// Keys that arrive in ascending order do not land in earlier nodes again, so those can be packed
// fuller; other puts leave half a node free for later inserts.
constexpr double kSeqFillPercent = 0.9;
constexpr double kDefaultFillPercent = 0.5;

// Gives the directory to sync after a rename: "/data/db" gives "/data", "db" gives "." and "/db"
// gives "/", where a plain substr would give an empty path.
std::string DirOf(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::unique_ptr<Engine> OpenOrDie(EngineEnv& env, const std::string& path) {
  auto db = env.Open(path);
  if (!db.ok()) base::LogFatal("cannot open database at {} ({})", path, db.status().message());
  return std::move(db).value();
}

}  // namespace

uint32_t Crc32c(uint32_t crc, std::string_view data) { return hoard::pkg::crc::Update(crc, data); }

// ---- BatchTx ----

// Taken and let go across calls (Lock, the Unsafe calls, Unlock), which the
// analysis does not follow.
void BatchTx::Lock() NO_THREAD_SAFETY_ANALYSIS { mu_.lock(); }

// The limit is tested here and not in each put, so a holder's changes are never split between
// commits. With a limit of 10,000, a holder that makes 25,000 changes causes one commit when it
// lets go.
void BatchTx::Unlock() NO_THREAD_SAFETY_ANALYSIS {
  // While a commit is held only the loop tries again: each try makes every
  // held change anew.
  if (pending_ >= backend_->opts_.batch_limit && !held_) {
    CommitLocked(false);
    pending_ = 0;
  }
  mu_.unlock();
}

void BatchTx::Commit() {
  base::MutexLock lock(mu_);
  CommitLocked(false);
}

void BatchTx::CommitAndStop() {
  base::MutexLock lock(mu_);
  CommitLocked(true);
}

int BatchTx::PendingForTest() { return pending_; }

// Needs mu_ held. With stop false it leaves a transaction open for the next holder; with stop true
// it leaves tx_ empty, so the Unsafe calls must not follow.
void BatchTx::CommitLocked(bool stop) {
  Backend& b = *backend_;
  if (b.Failed()) {
    // Nothing after a failed commit reaches the file: its consistent index
    // must stay where the stored data ends.
    if (stop && tx_) {
      (void)tx_->Rollback();
      tx_.reset();
    }
    pending_ = 0;
    return;
  }
  if (tx_) {
    // Nothing to write: the open transaction stays in use and only the reported size is refreshed.
    if (pending_ == 0 && !stop) {
      base::ReaderLock rl(b.mu_);
      b.size_ = tx_->Size();
      return;
    }
    if (pending_ == 0) {
      // Stopping with nothing to commit: end the transaction without a
      // write, so closing an idle backend touches no file.
      (void)tx_->Rollback();
      tx_.reset();
      return;
    }
    auto start = base::clock::RealClock::Get().SteadyNow();
    base::Status s = tx_->Commit();
    tx_.reset();
    pending_ = 0;
    if (s.ok()) {
      // Failed commits are not timed or counted, so the histogram and the commit counter move
      // together.
      CommitDurations().ObserveSince(start);
      b.commits_.fetch_add(1);
      // The log may be emptied only once the commit has succeeded; until then it is the sole
      // source for replaying the changes.
      unsaved_.Clear();
      if (held_) {
        // held_ is set only where on_full_ is known to be set, so SetUnsaved can call that handler
        // here.
        held_ = false;
        b.SetUnsaved(base::OkStatus());
      }
    } else if (b.on_full_ && s.code() == base::Code::kResourceExhausted) {
      // The engine rolled the transaction back; the file is at the last
      // saved commit. The changes are made again, so that reads see them
      // and the next commit saves them.
      if (!held_) b.SetUnsaved(s);
      // Set after the test above, so the handler hears of the first failure in a row and not of
      // each retry.
      held_ = true;
      if (stop) {
        base::LogWarning("backend: {} changes are not saved for want of space ({}); the log keeps them",
                         unsaved_.size(), s.message());
        return;
      }
      // The new transaction starts from the last saved commit, so the whole log has to be replayed
      // into it, not just the latest changes.
      BeginLocked();
      MakeKeptChanges();
      return;
    } else {
      // Any other error is final: nothing will be retried, so the log is dropped. CommitFailed
      // returns only when a fault handler is set, and the transaction begun below then serves
      // reads.
      unsaved_.Clear();
      held_ = false;
      b.CommitFailed(s);
      if (stop) return;
    }
  }
  if (stop) return;
  // Also reached when there was no transaction at all, which is how the constructor's first Commit
  // opens one.
  BeginLocked();
}

// Holding mu_ for reading keeps defragmentation from replacing db_ while the transaction begins.
void BatchTx::BeginLocked() {
  base::ReaderLock rl(backend_->mu_);
  BeginOn(*backend_->db_);
}

// Takes the engine as an argument and no lock, because DefragLocked calls it with mu_ already held
// for writing, where BeginLocked would wait on itself.
void BatchTx::BeginOn(Engine& db) {
  Backend& b = *backend_;
  auto tx = db.Begin(true);
  // When false, tx_ is a read transaction, and the write calls return early instead of passing
  // changes to it.
  writable_ = tx.ok();
  if (!tx.ok() && b.on_fault_) {
    // The engine takes no more writes (a commit failed past the point it
    // can undo): the backend fails, and reads see the saved state.
    unsaved_.Clear();
    held_ = false;
    b.CommitFailed(tx.status());
    tx = db.Begin(false);
  }
  if (!tx.ok()) base::LogFatal("cannot begin tx ({})", tx.status().message());
  tx_ = std::move(tx).value();
  b.size_ = tx_->Size();
}

// Called after the engine has accepted a change, so the log holds only changes that worked once.
// Without a full-disk handler it stays empty and costs no memory.
void BatchTx::Keep(ChangeLog::Kind kind, std::string_view bucket, std::string_view key, std::string_view value,
                   double fill) {
  // A failed backend saves nothing more: there is nothing to keep for.
  if (backend_->on_full_ && !backend_->Failed()) unsaved_.Append(kind, fill, bucket, key, value);
}

// Must run right after a new transaction has begun. Order matters: a put followed by a delete of
// the same key has to end with the key absent.
void BatchTx::MakeKeptChanges() {
  if (!writable_) return;
  unsaved_.ForEach([&](const ChangeLog::Change& c) {
    base::Status s;
    switch (c.kind) {
      case ChangeLog::kBucket:
        s = tx_->CreateBucket(c.bucket);
        // UnsafeCreateBucket logs its call even when the bucket was there before, so this answer
        // is expected in a replay.
        if (s.code() == base::Code::kAlreadyExists) s = base::OkStatus();
        break;
      case ChangeLog::kPut:
        s = tx_->Put(c.bucket, c.key, c.value, c.fill);
        break;
      case ChangeLog::kDelete:
        s = tx_->Delete(c.bucket, c.key);
        break;
    }
    if (!s.ok()) base::LogFatal("cannot make a held change again ({})", s.message());
  });
  // The new transaction contains every logged change, so all of them count as pending; a count of
  // 0 would send CommitLocked down its idle path.
  pending_ = static_cast<int>(unsaved_.size());
}

void BatchTx::UnsafeCreateBucket(std::string_view name) {
  // A failed backend takes no more writes (see BeginLocked).
  if (!writable_) return;
  base::Status s = tx_->CreateBucket(name);
  if (!s.ok() && s.code() != base::Code::kAlreadyExists) {
    base::LogFatal("cannot create bucket {} ({})", name, s.message());
  }
  // An existing bucket is logged and counted like a new one, so repeated calls also move the batch
  // towards its limit.
  Keep(ChangeLog::kBucket, name, {}, {}, 0);
  ++pending_;
}

// The shared path of both puts. The bucket is checked first so that the fatal message can name it;
// the change is logged and counted only after the engine took it.
void BatchTx::PutLocked(std::string_view bucket, std::string_view key, std::string_view value,
                        double fill) {
  if (!writable_) return;
  if (!tx_->HasBucket(bucket)) base::LogFatal("bucket {} does not exist", bucket);
  base::Status s = tx_->Put(bucket, key, value, fill);
  if (!s.ok()) base::LogFatal("cannot put key into bucket ({})", s.message());
  Keep(ChangeLog::kPut, bucket, key, value, fill);
  ++pending_;
}

void BatchTx::UnsafePut(std::string_view bucket, std::string_view key, std::string_view value) {
  PutLocked(bucket, key, value, kDefaultFillPercent);
}

void BatchTx::UnsafeSeqPut(std::string_view bucket, std::string_view key, std::string_view value) {
  PutLocked(bucket, key, value, kSeqFillPercent);
}

void BatchTx::UnsafeDelete(std::string_view bucket, std::string_view key) {
  if (!writable_) return;
  if (!tx_->HasBucket(bucket)) base::LogFatal("bucket {} does not exist", bucket);
  base::Status s = tx_->Delete(bucket, key);
  if (!s.ok()) base::LogFatal("cannot delete key from bucket ({})", s.message());
  Keep(ChangeLog::kDelete, bucket, key, {}, 0);
  // Deleting an absent key counts too, as long as the engine reports success.
  ++pending_;
}

// With keys a to e, the range from b to e gives b, c and d. The limit is tested after a pair is
// added, so a limit of 3 ends the scan at the third pair without visiting a fourth.
RangeResult BatchTx::UnsafeRange(std::string_view bucket, std::string_view key,
                                 std::string_view end_key, int64_t limit) {
  if (!tx_->HasBucket(bucket)) base::LogFatal("bucket {} does not exist", bucket);
  RangeResult out;
  if (end_key.empty()) {
    if (auto v = tx_->Get(bucket, key)) {
      out.keys.emplace_back(key);
      out.values.push_back(std::move(*v));
    }
    return out;
  }
  tx_->Scan(bucket, key, [&](std::string_view k, std::string_view v) {
    if (!(k < end_key)) return false;
    out.keys.emplace_back(k);
    out.values.emplace_back(v);
    return !(limit > 0 && static_cast<int64_t>(out.keys.size()) >= limit);
  });
  return out;
}

// Unlike UnsafeRange, an empty end_key does not mean a single key here: no key sorts below it, so
// nothing is visited.
void BatchTx::UnsafeVisitRange(std::string_view bucket, std::string_view key, std::string_view end_key,
                               const std::function<bool(std::string_view, std::string_view)>& visit) {
  if (!tx_->HasBucket(bucket)) base::LogFatal("bucket {} does not exist", bucket);
  tx_->Scan(bucket, key, [&](std::string_view k, std::string_view v) { return k < end_key && visit(k, v); });
}

base::Status BatchTx::UnsafeForEach(
    std::string_view bucket,
    const std::function<base::Status(std::string_view, std::string_view)>& visit) {
  if (!tx_->HasBucket(bucket)) return base::OkStatus();
  // Stays OK when the bucket has no pairs; otherwise it holds the answer of the last visit, since
  // the scan stops at the first error.
  base::Status err;
  tx_->Scan(bucket, "", [&](std::string_view k, std::string_view v) {
    err = visit(k, v);
    return err.ok();
  });
  return err;
}

base::Status BatchTx::UnsafeForEachOnce(
    std::string_view bucket,
    const std::function<base::Status(std::string_view, std::string_view)>& visit) {
  if (!tx_->HasBucket(bucket)) return base::OkStatus();
  base::Status err;
  tx_->ScanOnce(bucket, [&](std::string_view k, std::string_view v) {
    err = visit(k, v);
    return err.ok();
  });
  return err;
}

// ---- Snapshot ----

Snapshot::~Snapshot() {
  if (tx_) (void)Close();
}

// May be called again, and the destructor relies on that. The count drops once per snapshot, and
// only after its transaction has ended, because Defrag takes a count of zero to mean that no
// reader is left on the old file.
base::Status Snapshot::Close() {
  if (!tx_) return base::OkStatus();
  base::Status s = tx_->Rollback();
  tx_.reset();
  backend_->open_snapshots_.fetch_sub(1);
  return s;
}

// Needs an open snapshot: Close empties tx_.
int64_t Snapshot::Size() { return tx_->Size(); }

base::Result<int64_t> Snapshot::WriteTo(std::ostream& out) { return tx_->WriteTo(out); }

// ---- Backend ----

Backend::Backend(std::shared_ptr<EngineEnv> env, std::string path, BackendOptions opts)
    : env_(std::move(env)), path_(std::move(path)), opts_(opts) {
  RegisterMetrics();
  // An interrupted defragmentation leaves its copy behind; nothing reads it,
  // and it can be as large as the database.
  if (const std::string tmp = path_ + ".tmp"; env_->Exists(tmp)) {
    if (base::Status s = env_->Remove(tmp); !s.ok()) {
      base::LogWarning("cannot remove stale defragmentation file {} ({})", tmp, s.message());
    }
  }
  db_ = OpenOrDie(*env_, path_);
  // The constructor is private to BatchTx and its friends, so std::make_unique could not call it.
  batch_tx_.reset(new BatchTx(this));
  batch_tx_->Commit();
  // Started last, because Run uses batch_tx_ from its own thread at once.
  loop_ = std::jthread([this](std::stop_token st) { Run(st); });
}

Backend::~Backend() { (void)Close(); }

std::unique_ptr<Backend> NewDefaultBackend(std::shared_ptr<EngineEnv> env, const std::string& path) {
  return std::make_unique<Backend>(std::move(env), path);
}

// Nothing notifies this condition variable and its predicate is never true, so a wait ends when
// the interval has passed or a stop is requested. A stop cuts the wait short, and Close need not
// sit out a long interval.
void Backend::Run(std::stop_token stop) {
  base::Mutex m;
  base::CondVar cv;
  for (;;) {
    {
      base::MutexLock lock(m);
      cv.WaitFor(lock, stop, opts_.batch_interval, [] { return false; });
    }
    if (stop.stop_requested()) {
      batch_tx_->CommitAndStop();
      return;
    }
    // The next wait starts only after this commit returned.
    batch_tx_->Commit();
  }
}

base::Status Backend::Close() {
  base::MutexLock lock(close_mu_);
  if (closed_) return Fault();
  closed_ = true;
  loop_.request_stop();
  // Joined before mu_ is taken: a commit still running in the loop may need mu_ for reading, and
  // the join would then never return.
  if (loop_.joinable()) loop_.join();
  base::WriterLock wl(mu_);
  base::Status st = db_->Close();
  base::Status fault = Fault();
  // A commit fault outranks an error from closing the file, since it means that changes were not
  // saved.
  return fault.ok() ? st : fault;
}

void Backend::CommitFailed(const base::Status& s) {
  if (!on_fault_) base::LogFatal("cannot commit tx ({})", s.message());
  base::Status fault = s.WithContext("backend commit");
  {
    base::MutexLock lock(fault_mu_);
    // The first fault is kept and later ones are ignored, which is also why the handler runs only
    // once.
    if (!fault_.ok()) return;
    fault_ = fault;
  }
  // Set after fault_, so a thread that sees Failed() true also finds the error in Fault().
  failed_ = true;
  on_fault_(fault);
}

base::Status Backend::Fault() const {
  base::MutexLock lock(fault_mu_);
  return fault_;
}

// The status is stored before the handler is called, and fault_mu_ is released by then, so the
// handler does not run under that lock.
void Backend::SetUnsaved(const base::Status& s) {
  {
    base::MutexLock lock(fault_mu_);
    unsaved_ = s.ok() ? s : s.WithContext("backend commit");
  }
  if (s.ok()) {
    base::LogInfo("backend: the held changes are saved");
  } else {
    base::LogError("backend: a commit failed for want of space ({}); its changes are held until one succeeds",
                   s.message());
  }
  on_full_(s);
}

base::Status Backend::Unsaved() const {
  base::MutexLock lock(fault_mu_);
  return unsaved_;
}

void Backend::ForceCommit() { batch_tx_->Commit(); }

std::unique_ptr<Snapshot> Backend::TakeSnapshot() {
  batch_tx_->Commit();
  base::ReaderLock rl(mu_);
  auto tx = db_->Begin(false);
  if (!tx.ok()) base::LogFatal("cannot begin tx ({})", tx.status().message());
  // Counted while mu_ is held for reading. DefragLocked tests the count with mu_ held for writing,
  // so it cannot miss a snapshot that is just being taken.
  open_snapshots_.fetch_add(1);
  return std::unique_ptr<Snapshot>(new Snapshot(this, std::move(tx).value()));
}

base::Result<uint32_t> Backend::Hash(const std::set<IgnoreKey>& ignores) {
  base::ReaderLock rl(mu_);
  UNICORV_ASSIGN_OR_RETURN(auto tx, db_->Begin(false));
  uint32_t crc = 0;
  // One probe is reused for every pair, so looking up the ignore set does not build two new
  // strings each time.
  IgnoreKey probe;
  for (const auto& [name, is_bucket] : tx->TopLevelNames()) {
    if (!is_bucket) {
      (void)tx->Rollback();
      return base::FailedPrecondition("cannot get hash of bucket " + name);
    }
    crc = Crc32c(crc, name);
    probe.bucket = name;
    tx->Scan(name, "", [&](std::string_view k, std::string_view v) {
      probe.key.assign(k);
      if (!ignores.count(probe)) {
        crc = Crc32c(crc, k);
        crc = Crc32c(crc, v);
      }
      return true;
    });
  }
  (void)tx->Rollback();
  return crc;
}

base::Status Backend::Defrag() {
  UNICORV_RETURN_IF_ERROR(DefragLocked());
  // DefragLocked has released both locks on every path, which this call needs, as it takes the
  // batch lock itself.
  ForceCommit();
  return base::OkStatus();
}

// Holds both locks from start to end, so no write, snapshot or hash can run against an engine that
// is being replaced. Each way out must release both and, unless the transaction was left
// untouched, begin a new one first.
base::Status Backend::DefragLocked() {
  BatchTx& btx = *batch_tx_;
  btx.Lock();
  base::WriterLock wl(mu_);
  // Readers on the old file would keep reading pages of a closed database.
  if (open_snapshots_.load() > 0) {
    wl.Unlock();
    btx.Unlock();
    return base::FailedPrecondition("backend: cannot defrag while snapshots are open");
  }
  // Uses db_ as it stands when called: the old engine after a failure, the new one after the swap.
  auto restart_tx = [&]() REQUIRES(mu_) { btx.BeginOn(*db_); };
  // Commit without beginning a new transaction (mu_ is held for writing, so
  // this does the commit half of CommitLocked by hand). Held changes are
  // left to the commit loop: the copy would not fit either.
  if (Failed() || btx.held_) {
    wl.Unlock();
    btx.Unlock();
    return Failed() ? Fault() : Unsaved();
  }
  if (btx.tx_ && btx.pending_ == 0) {
    (void)btx.tx_->Rollback();
    btx.tx_.reset();
  } else if (btx.tx_) {
    // Pending changes are committed to the old file first, because the copy reads committed state
    // and would otherwise lose them.
    auto start = base::clock::RealClock::Get().SteadyNow();
    base::Status s = btx.tx_->Commit();
    btx.tx_.reset();
    btx.pending_ = 0;
    if (!s.ok()) {
      const bool space = on_full_ && s.code() == base::Code::kResourceExhausted;
      if (space) {
        btx.held_ = true;
        SetUnsaved(s);
      } else {
        btx.unsaved_.Clear();
        CommitFailed(s);
      }
      restart_tx();
      // Comes after restart_tx, since the replay needs the new transaction to write into.
      if (space) btx.MakeKeptChanges();
      wl.Unlock();
      btx.Unlock();
      return space ? Unsaved() : Fault();
    }
    CommitDurations().ObserveSince(start);
    commits_.fetch_add(1);
    btx.unsaved_.Clear();
  }
  const std::string tmp_path = path_ + ".tmp";
  // Lets go of the captured locks, which the analysis cannot follow.
  auto fail = [&](base::Status s) NO_THREAD_SAFETY_ANALYSIS {
    restart_tx();
    wl.Unlock();
    btx.Unlock();
    return s;
  };
  // A temporary file left by an interrupted defragmentation must not leak
  // its pairs into this copy.
  if (env_->Exists(tmp_path)) {
    base::Status s = env_->Remove(tmp_path);
    if (!s.ok()) return fail(s);
  }
  auto tmp = env_->Open(tmp_path);
  if (!tmp.ok()) return fail(tmp.status());
  std::unique_ptr<Engine> tmpdb = std::move(tmp).value();
  base::Status s = CopyInto(*tmpdb);
  if (!s.ok()) {
    (void)tmpdb->Close();
    (void)env_->Remove(tmp_path);
    return fail(s);
  }
  // Up to here a failure can return and go on with the old file. From here on that engine is
  // closed, so every error is fatal.
  s = db_->Close();
  if (!s.ok()) base::LogFatal("cannot close database ({})", s.message());
  s = tmpdb->Close();
  if (!s.ok()) base::LogFatal("cannot close database ({})", s.message());
  tmpdb.reset();
  s = env_->Rename(tmp_path, path_);
  if (!s.ok()) base::LogFatal("cannot rename database ({})", s.message());
  // Without this the rename may be lost on power failure, leaving the old
  // file in place while the new one was already in use.
  s = env_->SyncDir(DirOf(path_));
  if (!s.ok()) base::LogFatal("cannot sync database directory ({})", s.message());
  db_ = OpenOrDie(*env_, path_);
  restart_tx();
  wl.Unlock();
  btx.Unlock();
  return base::OkStatus();
}

// Copies in batches that count pairs across buckets. With a limit of 10,000 and 25,000 pairs,
// commits come before pairs 10,001 and 20,002, and the one at the end makes three.
base::Status Backend::CopyInto(Engine& tmpdb) {
  defrag_commits_ = 0;
  UNICORV_ASSIGN_OR_RETURN(auto tmptx, tmpdb.Begin(true));
  UNICORV_ASSIGN_OR_RETURN(auto src, db_->Begin(false));
  base::Status err;
  int count = 0;
  for (const auto& top : src->TopLevelNames()) {
    // Named, not bound: the scan's lambda below uses the name.
    const auto& name = top.first;
    const bool is_bucket = top.second;
    if (!is_bucket) {
      err = base::FailedPrecondition("backend: cannot defrag bucket " + name);
      break;
    }
    err = tmptx->CreateBucket(name);
    if (err.code() == base::Code::kAlreadyExists) err = base::OkStatus();
    if (!err.ok()) break;
    src->Scan(name, "", [&](std::string_view k, std::string_view v) REQUIRES(mu_) {
      if (++count > opts_.defrag_limit) {
        err = tmptx->Commit();
        if (!err.ok()) return false;
        ++defrag_commits_;
        auto next = tmpdb.Begin(true);
        if (!next.ok()) {
          err = next.status();
          // The old transaction is already committed, so it is dropped here to keep the cleanup
          // below from rolling it back.
          tmptx.reset();
          return false;
        }
        tmptx = std::move(next).value();
        count = 0;
      }
      // The scan delivers keys in ascending order, which suits the fuller nodes.
      err = tmptx->Put(name, k, v, kSeqFillPercent);
      return err.ok();
    });
    if (!err.ok()) break;
  }
  (void)src->Rollback();
  if (!err.ok()) {
    if (tmptx) (void)tmptx->Rollback();
    return err;
  }
  UNICORV_RETURN_IF_ERROR(tmptx->Commit());
  ++defrag_commits_;
  return base::OkStatus();
}

}  // namespace unicorv::hoard::mvcc::backend
