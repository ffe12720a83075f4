/*
 * Stores each put or delete as a record keyed by its revision in the backend, and keeps an
 * in-memory index that maps user keys to those revisions. A transaction takes mu_ and then the
 * batch transaction's lock, gives its writes one main revision with a rising sub, and releases
 * both at its end. Reads ask the index for revisions, then fetch the records. Compaction trims the
 * index at once and removes records in batches on a scheduler. Rebuild recreates the index, the
 * revision counters and the lease attachments from the backend, and resumes an unfinished
 * compaction.
 */
#include "hoard/mvcc/kvstore.h"

#include <chrono>
#include <limits>
#include <unordered_map>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "hoard/mvcc/metrics.h"
#include "hoard/pkg/logutil/duration.h"
#include "hoard/pkg/pbutil/wire.h"

namespace unicorv::hoard::mvcc {

using backend::Backend;
using mvccpb::KeyValue;

namespace {
// The most of a put's record buffer kept for the next put.
constexpr size_t kKeptRecordBytes = 64 << 10;
// Whole milliseconds, as the compaction histograms count them.
double MillisSince(std::chrono::steady_clock::time_point start) {
  // The cast to milliseconds comes first, so fractions are cut: 1.9 ms counts as 1.
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(base::clock::RealClock::Get().SteadyNow() - start).count());
}
// The fields of a stored KeyValue that the index and the lessor need, read
// in place: the value is skipped, not copied. As in a full parse, the last
// occurrence of a field wins.
struct StoredFields {
  // A view into the record's bytes, valid only while they are; Rebuild copies it where it must
  // last.
  std::string_view key;
  int64_t create_revision = 0;
  int64_t version = 0;
  int64_t lease = 0;
};

// A field missing from the record leaves its member as it was, so out should come in fresh.
base::Status ParseStored(std::string_view rv, StoredFields* out) {
  pkg::pbutil::WireReader r(rv, "KeyValue");
  while (!r.done()) {
    uint32_t field = 0, wire = 0;
    UNICORV_RETURN_IF_ERROR(r.Tag(&field, &wire));
    // Picks the destination by field number; null sends the field to Skip. Wire type 0 is a varint
    // and 2 is length-delimited, and a field is taken only with the type it expects.
    int64_t* num = field == 2 ? &out->create_revision : field == 4 ? &out->version : field == 6 ? &out->lease : nullptr;
    if (field == 1 && wire == 2) {
      UNICORV_RETURN_IF_ERROR(r.Bytes(&out->key));
    } else if (num != nullptr && wire == 0) {
      uint64_t v = 0;
      UNICORV_RETURN_IF_ERROR(r.Varint(&v));
      *num = static_cast<int64_t>(v);
    } else {
      // Other fields, and a known one of another wire type, are unknown
      // fields to a full parse too.
      UNICORV_RETURN_IF_ERROR(r.Skip(wire));
    }
  }
  return base::OkStatus();
}
}  // namespace

std::string StoredRecordError(std::string_view rv) {
  // The same fields the full parser reads, every one only walked over: the
  // first it cannot walk is what it refused.
  pkg::pbutil::WireReader r(rv, "KeyValue");
  while (!r.done()) {
    uint32_t field = 0, wire = 0;
    base::Status s = r.Tag(&field, &wire);
    if (s.ok()) s = r.Skip(wire);
    if (!s.ok()) return std::string(s.message());
  }
  return "cannot parse stored record";
}

// The scheduler and stop signal of one run of the store, from construction or Restore until
// stopped. Jobs share ownership, so one that outlives its place in gen_ still has a valid mutex.
struct Store::Generation {
  base::Mutex mu;  // guards scheduling against the stop below
  std::unique_ptr<pkg::schedule::Scheduler> sched;
  std::stop_source stopc;
};

const std::set<backend::IgnoreKey>& HashIgnoredKeys() {
  // The consistent index is left out of the hash because Commit rewrites it even when no key has
  // changed.
  static const std::set<backend::IgnoreKey> keys = {
      {std::string(kMetaBucket), std::string(kConsistentIndexKey)}};
  return keys;
}

Store::Store(Backend* b, lease::Lessor* le, ConsistentIndexGetter* ig, StoreOptions opts)
    : opts_(opts), ig_(ig), b_(b), kvindex_(std::make_unique<TreeIndex>()), le_(le),
      rng_(std::random_device{}()) {
  RegisterMetrics();
  NewGeneration();
  if (le_ != nullptr) le_->SetRangeDeleter(this);
  auto& tx = b_->batch_tx();
  tx.Lock();
  // Both buckets must exist before Rebuild reads them below.
  tx.UnsafeCreateBucket(kKeyBucket);
  tx.UnsafeCreateBucket(kMetaBucket);
  tx.Unlock();
  b_->ForceCommit();
  base::MutexLock lock(mu_);
  if (!Rebuild().ok()) base::LogFatal("failed to recover store from backend");
}

Store::~Store() { (void)Close(); }

void Store::NewGeneration() {
  gen_ = std::make_shared<Generation>();
  gen_->sched = pkg::schedule::NewFIFOScheduler();
}

void Store::StopGeneration(const std::shared_ptr<Generation>& g) {
  if (!g) return;
  {
    base::MutexLock lock(g->mu);
    // Makes a repeated stop harmless: only the first caller goes on to stop the scheduler. That
    // happens after g->mu is released, since jobs ending in Barrier take the same mutex.
    if (g->stopc.stop_requested()) return;
    g->stopc.request_stop();
  }
  // Queued jobs run now with a cancelled token; they see the stop signal and
  // schedule nothing more, so this never waits on the store lock.
  (void)g->sched->Stop();
}

// Waits for an open transaction to end, as it holds mu_ throughout.
int64_t Store::Rev() {
  base::MutexLock lock(mu_);
  return current_rev_.main;
}

int64_t Store::FirstRev() {
  base::MutexLock lock(mu_);
  return compact_main_rev_;
}

// Returns with mu_ and the batch transaction locked; TxnEndLocked releases both in reverse order.
// Each TxnBegin therefore needs its matching end.
int64_t Store::TxnBegin() {
  mu_.lock();
  current_rev_.sub = 0;
  b_->batch_tx().Lock();
  // Clearing the top bit keeps the ID non-negative, so it cannot equal the -1 that marks no
  // transaction.
  const int64_t id = static_cast<int64_t>(rng_() & static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  txn_id_.store(id);
  return id;
}

bool Store::IsOpenTxn(int64_t id) const {
  // -1 marks no open transaction and is never an ID.
  return id >= 0 && id == txn_id_.load();
}

int64_t Store::TxnEndLocked() {
  // Written while the batch transaction is still locked, next to the writes it accounts for. A
  // transaction that only read skips it.
  if (txn_modify_) SaveIndex();
  txn_modify_ = false;
  b_->batch_tx().Unlock();
  // Main moves once per writing transaction: from 5, three puts land at {6, 0}, {6, 1} and {6, 2}
  // and the store ends at 6. With no write, sub is 0 and it stays at 5.
  if (current_rev_.sub != 0) current_rev_.main += 1;
  current_rev_.sub = 0;
  Metrics().db_total_size.Set(static_cast<double>(b_->Size()));
  // Copied before the unlock, after which another transaction may advance it.
  const int64_t rev = current_rev_.main;
  // An ended transaction's ID no longer reaches the locks it released.
  txn_id_.store(-1);
  mu_.unlock();
  return rev;
}

base::Status Store::TxnEnd(int64_t id) { return TxnEndRev(id).status(); }

base::Result<int64_t> Store::TxnEndRev(int64_t id) NO_THREAD_SAFETY_ANALYSIS {
  // A wrong ID must return before TxnEndLocked, which would release locks that this caller does
  // not hold.
  if (!IsOpenTxn(id)) return ErrTxnIDMismatch();
  int64_t rev = TxnEndLocked();
  Metrics().txn.Inc();
  return rev;
}

RangeReply Store::TxnRange(int64_t id, std::string_view key, RangeEnd end, const RangeOptions& ro) {
  mu_.AssertHeld();
  if (!IsOpenTxn(id)) return {RangeResult{}, ErrTxnIDMismatch()};
  RangeOut r = RangeKeysLocked(key, end, ro.limit, ro.rev, ro.count);
  return {RangeResult{std::move(r.kvs), r.rev, r.count}, r.status};
}

base::Result<int64_t> Store::TxnPut(int64_t id, std::string_view key, std::string_view value,
                                    lease::LeaseID lease) {
  mu_.AssertHeld();
  if (!IsOpenTxn(id)) return ErrTxnIDMismatch();
  PutLocked(key, value, lease);
  // The main revision that the store reaches when this transaction ends, not the current one.
  return current_rev_.main + 1;
}

base::Result<lease::RangeDeleter::DeleteResult> Store::TxnDeleteRange(int64_t id,
                                                                      std::string_view key,
                                                                      RangeEnd end) {
  mu_.AssertHeld();
  if (!IsOpenTxn(id)) return ErrTxnIDMismatch();
  int64_t n = DeleteRangeLocked(key, end);
  // At revision 5, a delete that matches nothing reports 5 in a fresh transaction, but 6 if an
  // earlier write already claimed the next revision.
  int64_t rev = (n != 0 || current_rev_.sub != 0) ? current_rev_.main + 1 : current_rev_.main;
  return DeleteResult{n, rev};
}

int64_t Store::Put(std::string_view key, std::string_view value, lease::LeaseID lease) {
  TxnBegin();
  mu_.AssertHeld();
  PutLocked(key, value, lease);
  int64_t rev = TxnEndLocked();
  Metrics().put.Inc();
  return rev;
}

RangeReply Store::Range(std::string_view key, RangeEnd end, const RangeOptions& ro) {
  // A read opens a transaction too, so it never sees another's half-done writes. It leaves sub at
  // 0, so the revision does not move.
  TxnBegin();
  mu_.AssertHeld();
  RangeOut r = RangeKeysLocked(key, end, ro.limit, ro.rev, ro.count);
  TxnEndLocked();
  Metrics().range.Inc();
  return {RangeResult{std::move(r.kvs), r.rev, r.count}, r.status};
}

base::Status Store::RangeIndex(std::string_view key, RangeEnd end, int64_t rev,
                               const std::function<void(std::string_view key, const Revision& modified)>& visit) {
  base::MutexLock lock(mu_);
  // As RangeKeysLocked reads at `rev`, outside any transaction.
  if (rev > current_rev_.main) return ErrFutureRev();
  // The compacted revision itself is still readable, because compaction keeps each key's newest
  // revision at or before it.
  if (rev < compact_main_rev_) return ErrCompacted();
  if (end.has_value()) {
    // visit runs while mu_ is held, and here under the index's shared lock as well. Unlike in
    // RangeKeysLocked, rev 0 does not stand for the newest revision.
    kvindex_->VisitAt(key, *end, rev, visit);
  } else if (auto r = kvindex_->Get(key, rev); r.ok()) {
    visit(key, r->modified);
  }
  Metrics().range.Inc();
  return base::OkStatus();
}

std::pair<int64_t, int64_t> Store::DeleteRange(std::string_view key, RangeEnd end) {
  TxnBegin();
  mu_.AssertHeld();
  int64_t n = DeleteRangeLocked(key, end);
  int64_t rev = TxnEndLocked();
  Metrics().delete_.Inc();
  return {n, rev};
}

Store::RangeOut Store::RangeKeysLocked(std::string_view key, RangeEnd end, int64_t limit,
                                 int64_t range_rev, bool count_only) {
  RangeOut out;
  // A transaction sees its own writes: at main 5 with two of them made, cur is 6, the revision
  // they carry.
  int64_t cur = current_rev_.main + (current_rev_.sub > 0 ? 1 : 0);
  if (range_rev > cur) {
    out.count = -1;
    out.rev = current_rev_.main;
    out.status = ErrFutureRev();
    return out;
  }
  // Zero or a negative range_rev asks for the newest state.
  int64_t rev = range_rev > 0 ? range_rev : cur;
  if (rev < compact_main_rev_) {
    out.count = -1;
    out.status = ErrCompacted();
    return out;
  }
  std::vector<Revision> revs = kvindex_->RangeRevisions(key, end, rev);
  out.rev = cur;
  // Counts all matches before the limit: ten keys with limit 3 give count 10 and three records.
  out.count = static_cast<int64_t>(revs.size());
  if (revs.empty() || count_only) return out;
  auto& tx = b_->batch_tx();
  size_t n = revs.size();
  if (limit > 0 && static_cast<uint64_t>(limit) < n) n = static_cast<size_t>(limit);
  out.kvs.reserve(n);
  // Each record is parsed straight from the tree's bytes, lent for the visit.
  char start[kRevBytesLen], stop[kRevBytesLen];
  int found = 0;
  KeyValue* kv = nullptr;
  // Built once for all revisions; found and kv are reset before each visit. A second record stops
  // the visit with found at 2, which the check after it treats as fatal.
  const std::function<bool(std::string_view, std::string_view)> take = [&](std::string_view, std::string_view v) {
    if (++found > 1) return false;
    if (!kv->ParseFromArray(v.data(), static_cast<int>(v.size()))) {
      base::LogFatal("cannot unmarshal event: {}", StoredRecordError(v));
    }
    return true;
  };
  for (size_t i = 0; i < n; ++i) {
    const Revision& r = revs[i];
    PutRevisionBytes(start, r);
    // The stop is exclusive, so raising sub by one covers exactly one revision.
    PutRevisionBytes(stop, Revision{r.main, r.sub + 1});
    found = 0;
    kv = &out.kvs.emplace_back();
    tx.UnsafeVisitRange(kKeyBucket, std::string_view(start, kRevBytesLen), std::string_view(stop, kRevBytesLen), take);
    // The index named this revision, so a missing record means that the index and the backend
    // disagree.
    if (found != 1) base::LogFatal("range cannot find rev ({},{})", r.main, r.sub);
  }
  return out;
}

// Writes one key at {main + 1, sub}, the same revision in the index and in the record, then raises
// sub for the next write. Needs an open transaction.
void Store::PutLocked(std::string_view key, std::string_view value, lease::LeaseID lease) {
  txn_modify_ = true;
  const int64_t rev = current_rev_.main + 1;
  int64_t create_rev = rev;
  // A new or deleted key starts over: ver 0 is stored as version 1, with this revision as its
  // creation. A live key keeps its creation and adds one.
  int64_t ver = 0;
  lease::LeaseID old_lease = lease::kNoLease;
  // The key's index entry is written here, at the revision this put makes;
  // no read sees it before the transaction ends.
  if (auto g = kvindex_->GetAndPut(key, Revision{rev, current_rev_.sub}); g.ok()) {
    create_rev = g->created.main;
    ver = g->version;
    // Without a lessor a key can carry no lease.
    if (le_ != nullptr) old_lease = le_->GetLease(lease::LeaseItem{std::string(key)});
  }
  char ibytes[kRevBytesLen];
  PutRevisionBytes(ibytes, Revision{rev, current_rev_.sub});
  KeyValue kv;
  kv.set_key(std::string(key));
  kv.set_value(std::string(value));
  kv.set_create_revision(create_rev);
  kv.set_mod_revision(rev);
  kv.set_version(ver + 1);
  kv.set_lease(lease);
  // The buffer is reused from put to put to save an allocation; AppendToString would otherwise add
  // to the previous record.
  record_.clear();
  if (!kv.AppendToString(&record_)) base::LogFatal("cannot marshal event: {}", "cannot encode record");
  b_->batch_tx().UnsafeSeqPut(kKeyBucket, std::string_view(ibytes, sizeof ibytes), record_);
  // A large value's room is not kept for the puts after it.
  if (record_.capacity() > kKeptRecordBytes) std::string().swap(record_);
  // Moved only now, after the record was encoded from it.
  changes_.push_back(std::move(kv));
  current_rev_.sub += 1;

  // Detach comes before the attach below, so a put that names the key's current lease again leaves
  // it attached.
  if (old_lease != lease::kNoLease) {
    base::Status s = le_->Detach(old_lease, {lease::LeaseItem{std::string(key)}});
    if (!s.ok()) base::LogError("unexpected error from lease detach: {}", s.message());
  }
  if (lease != lease::kNoLease) {
    if (le_ == nullptr) base::LogFatal("no lessor to attach lease");
    base::Status s = le_->Attach(lease, {lease::LeaseItem{std::string(key)}});
    if (!s.ok()) base::LogFatal("unexpected error from lease Attach");
  }
}

int64_t Store::DeleteRangeLocked(std::string_view key, RangeEnd end) {
  txn_modify_ = true;
  int64_t rrev = current_rev_.main + (current_rev_.sub > 0 ? 1 : 0);
  // The keys are copied out before the first delete, because DeleteLocked changes the index that a
  // walk would be reading. rrev takes in keys put earlier in this transaction.
  mvcc::RangeKeys idx = kvindex_->Range(key, end, rrev);
  for (const std::string& k : idx.keys) DeleteLocked(k);
  return static_cast<int64_t>(idx.keys.size());
}

void Store::DeleteLocked(const std::string& key) {
  const int64_t rev = current_rev_.main + 1;
  std::string ibytes = RevisionToBytes(Revision{rev, current_rev_.sub});
  // The mark on the record's key is what tells Rebuild that this is a delete; the value holds just
  // the user key.
  AppendMarkTombstone(ibytes);
  KeyValue kv;
  kv.set_key(key);
  std::string d;
  if (!kv.SerializeToString(&d)) base::LogFatal("cannot marshal event: {}", "cannot encode record");
  b_->batch_tx().UnsafeSeqPut(kKeyBucket, ibytes, d);
  base::Status s = kvindex_->Tombstone(key, Revision{rev, current_rev_.sub});
  // The key was found live at this revision under the same lock, so a refusal means a broken
  // index.
  if (!s.ok()) base::LogFatal("cannot tombstone an existing key ({}): {}", key, s.message());
  changes_.push_back(std::move(kv));
  current_rev_.sub += 1;
  if (le_ != nullptr) {
    lease::LeaseID id = le_->GetLease(lease::LeaseItem{key});
    if (id != lease::kNoLease) {
      base::Status ds = le_->Detach(id, {lease::LeaseItem{key}});
      if (!ds.ok()) base::LogError("cannot detach {}", ds.message());
    }
  }
}

void Store::SaveIndex() {
  // Without a getter there is no index to save. Callers hold the batch transaction's lock.
  if (ig_ == nullptr) return;
  PutBigEndian64(bytes_buf8_, ig_->ConsistentIndex());
  b_->batch_tx().UnsafePut(kMetaBucket, kConsistentIndexKey, std::string_view(bytes_buf8_, 8));
}

uint64_t Store::ConsistentIndex() {
  auto& tx = b_->batch_tx();
  tx.Lock();
  auto r = tx.UnsafeRange(kMetaBucket, kConsistentIndexKey, "", 0);
  tx.Unlock();
  // Nothing stored, or a value too short to decode, reads as 0.
  if (r.values.empty() || r.values[0].size() < 8) return 0;
  return GetBigEndian64(r.values[0].data());
}

void Store::Commit() {
  {
    // Takes mu_ before the batch transaction, the order TxnBegin uses; the reverse could deadlock
    // with it.
    base::MutexLock lock(mu_);
    auto& tx = b_->batch_tx();
    tx.Lock();
    SaveIndex();
    tx.Unlock();
    b_->ForceCommit();
  }
}

base::Result<HashResult> Store::Hash() {
  base::MutexLock lock(mu_);
  b_->ForceCommit();
  UNICORV_RETURN_IF_ERROR(b_->Unsaved());
  // mu_ is held from the commit to the return, so the hash and the revision describe the same
  // state.
  UNICORV_ASSIGN_OR_RETURN(uint32_t h, b_->Hash(HashIgnoredKeys()));
  return HashResult{h, current_rev_.main};
}

std::vector<KeyValue> Store::TakeChanges() {
  std::vector<KeyValue> out;
  // Leaves changes_ empty for later writes. Ending a transaction does not clear it, so changes
  // gather until taken.
  out.swap(changes_);
  changes_.reserve(4);
  return out;
}

// Fills an empty index from the backend. The caller holds mu_ and has set current_rev_ to the
// value that an empty key bucket should leave.
base::Status Store::Rebuild() {
  const std::string min = RevisionToBytes(Revision{1, 0});
  const std::string max = RevisionToBytes(
      Revision{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()});
  std::unordered_map<std::string, lease::LeaseID> key_to_lease;

  auto& tx = b_->batch_tx();
  tx.Lock();
  auto fin = tx.UnsafeRange(kMetaBucket, kFinishedCompactKey, "", 0);
  if (!fin.values.empty() && fin.values[0].size() >= 8) {
    compact_main_rev_ = static_cast<int64_t>(GetBigEndian64(fin.values[0].data()));
    base::LogInfo("restore compact to {}", compact_main_rev_);
  }
  // The records are visited where they lie, in revision order, straight
  // into the index; only the fields the index needs are read (the value is
  // skipped, not copied).
  Revision last = current_rev_;
  {
    TreeIndex::Restorer restore(*kvindex_);
    (void)tx.UnsafeForEachOnce(kKeyBucket, [&](std::string_view rk, std::string_view rv) {
      // Keys outside the range of revisions from {1, 0} up are passed over.
      if (rk < min || rk >= max) return base::OkStatus();
      StoredFields f;
      if (base::Status ps = ParseStored(rv, &f); !ps.ok()) {
        base::LogFatal("cannot unmarshal event: {}", ps.message());
      }
      Revision rev = BytesToRevision(rk);
      if (HasTombstoneMark(rk)) {
        restore.Tombstone(f.key, rev);
        // Records come in revision order, so the map ends with each key's last state: a put with a
        // lease followed by a tombstone or a put without one leaves no entry.
        if (!key_to_lease.empty()) key_to_lease.erase(std::string(f.key));
      } else {
        restore.Put(f.key, rev, Revision{f.create_revision, 0}, f.version);
        if (f.lease != 0) {
          key_to_lease[std::string(f.key)] = f.lease;
        } else if (!key_to_lease.empty()) {
          key_to_lease.erase(std::string(f.key));
        }
      }
      last = rev;
      return base::OkStatus();
    });
  }
  current_rev_ = last;
  // A rebuild starts with sub 0: the last record's sub is not an open txn.
  current_rev_.sub = 0;
  // Compaction may have removed the newest records, such as tombstones. If the last one left is at
  // 6 and compaction finished at 9, the store resumes at 9 and does not reuse revisions.
  if (current_rev_.main < compact_main_rev_) current_rev_.main = compact_main_rev_;
  for (const auto& [k, id] : key_to_lease) {
    if (le_ == nullptr) base::LogFatal("no lessor to attach lease");
    base::Status s = le_->Attach(id, {lease::LeaseItem{k}});
    if (!s.ok()) base::LogError("unexpected Attach error: {}", s.message());
  }
  int64_t resume = -1;
  auto sched = tx.UnsafeRange(kMetaBucket, kScheduledCompactKey, "", 0);
  if (!sched.values.empty() && sched.values[0].size() >= 8) {
    int64_t r = static_cast<int64_t>(GetBigEndian64(sched.values[0].data()));
    // A scheduled mark above the finished one means that removal was cut short: scheduled 9 with
    // finished 5 resumes at 9.
    if (r > compact_main_rev_) resume = r;
  }
  tx.Unlock();
  // Runs after the unlock above, since CompactLocked locks the batch transaction itself.
  if (resume > 0) {
    (void)CompactLocked(resume);
    base::LogInfo("resume scheduled compaction at {}", resume);
  }
  return base::OkStatus();
}

base::Status Store::Restore(Backend* b) {
  base::MutexLock lock(mu_);
  // The old jobs are stopped before the backend and the index are replaced; the new generation
  // below starts with a fresh scheduler.
  StopGeneration(gen_);
  b_ = b;
  // The rebuild counts the new index's keys; the old ones leave the gauge.
  Metrics().keys.Sub(static_cast<double>(kvindex_->LiveKeys()));
  kvindex_ = std::make_unique<TreeIndex>();
  current_rev_ = Revision{1, 0};
  compact_main_rev_ = -1;
  txn_id_.store(-1);
  NewGeneration();
  return Rebuild();
}

base::Status Store::Close() {
  std::shared_ptr<Generation> g;
  {
    base::MutexLock lock(mu_);
    // Only the pointer is copied under mu_; stopping runs without it. A second Close finds the
    // stop already requested.
    g = gen_;
  }
  StopGeneration(g);
  return base::OkStatus();
}

bool Store::Equal(Store& other) {
  base::MutexLockPair lock(mu_, other.mu_);
  return current_rev_ == other.current_rev_ && compact_main_rev_ == other.compact_main_rev_ &&
         kvindex_->Equal(*other.kvindex_);
}

// ---- compaction ----

std::pair<CompactSignal, base::Status> Store::Compact(int64_t rev) {
  base::MutexLock lock(mu_);
  return CompactLocked(rev);
}

std::pair<CompactSignal, base::Status> Store::CompactLocked(int64_t rev) {
  if (rev <= compact_main_rev_) {
    // The caller still gets a signal. Its barrier queues behind earlier jobs in the FIFO
    // scheduler, so it fires only after a removal already under way.
    auto done = std::make_shared<base::Notification>();
    ScheduleBarrier(gen_, done);
    return {done, ErrCompacted()};
  }
  if (rev > current_rev_.main) return {nullptr, ErrFutureRev()};
  auto start = base::clock::RealClock::Get().SteadyNow();
  // From here on reads below rev are refused, before the index loses the history that they would
  // need.
  compact_main_rev_ = rev;
  auto& tx = b_->batch_tx();
  tx.Lock();
  tx.UnsafePut(kMetaBucket, kScheduledCompactKey, RevisionToBytes(Revision{rev, 0}));
  tx.Unlock();
  // The marker is durable before anything is removed.
  b_->ForceCommit();
  RetainSet retain = kvindex_->Compact(rev);
  auto done = std::make_shared<base::Notification>();
  // The job keeps its own generation and backend, as Restore may replace gen_ and b_ before it
  // runs.
  std::shared_ptr<Generation> gen = gen_;
  Backend* b = b_;
  auto job = [this, gen, b, rev, retain = std::move(retain), done](std::stop_token ctx) {
    if (ctx.stop_requested()) {
      Barrier(gen, ctx, done);
      return;
    }
    // An interrupted pass does not notify here; Barrier then finds the stop requested and leaves
    // the signal open.
    if (!RemovalPass(b, rev, retain, gen->stopc.get_token())) {
      Barrier(gen, std::nullopt, done);
      return;
    }
    done->Notify();
  };
  {
    base::MutexLock gl(gen->mu);
    // The scheduler stops only after stopc, under gen->mu: it takes the job.
    if (!gen->stopc.stop_requested()) (void)gen->sched->Schedule(std::move(job));
  }
  Metrics().index_compaction_pause_ms.Observe(MillisSince(start));
  return {done, base::OkStatus()};
}

void Store::ScheduleBarrier(std::shared_ptr<Generation> gen, CompactSignal done) {
  base::MutexLock gl(gen->mu);
  if (gen->stopc.stop_requested()) return;
  (void)gen->sched->Schedule([gen, done](std::stop_token ctx) { Barrier(gen, ctx, done); });
}

void Store::Barrier(std::shared_ptr<Generation> gen, std::optional<std::stop_token> ctx,
                    CompactSignal done) {
  // A live token means that the jobs queued earlier are done, so the waiters are released. A
  // cancelled or absent one leads to the stop check below, and requeues the barrier only if the
  // store is still running.
  if (ctx.has_value() && !ctx->stop_requested()) {
    done->Notify();
    return;
  }
  // Once the store stopped, the signal stays open and nothing more is
  // scheduled.
  base::MutexLock gl(gen->mu);
  if (gen->stopc.stop_requested()) return;
  (void)gen->sched->Schedule([gen, done](std::stop_token c) { Barrier(gen, c, done); });
}

bool Store::RemovalPass(Backend* b, int64_t rev, const RetainSet& retain, std::stop_token stopc) {
  auto start = base::clock::RealClock::Get().SteadyNow();
  std::string end(8, '\0');
  // Eight big-endian bytes of rev + 1 sort before any record of that revision, so for rev 9 the
  // range takes in each sub of 9 and nothing of 10.
  PutBigEndian64(end.data(), static_cast<uint64_t>(rev + 1));
  std::string last(kRevBytesLen, '\0');
  auto& tx = b->batch_tx();
  for (;;) {
    auto batch_start = base::clock::RealClock::Get().SteadyNow();
    tx.Lock();
    auto r = tx.UnsafeRange(kKeyBucket, last, end, opts_.compact_batch_limit);
    for (const std::string& k : r.keys) {
      // Retained records are the ones that the trimmed index still points to; the others in range
      // can no longer be read.
      if (!retain.count(BytesToRevision(k))) tx.UnsafeDelete(kKeyBucket, k);
    }
    // A batch short of the limit has reached the end. The finished mark is written under the same
    // lock as the last deletes. If the final batch is exactly full, one more empty batch follows
    // and writes the mark.
    if (static_cast<int64_t>(r.keys.size()) < opts_.compact_batch_limit) {
      tx.UnsafePut(kMetaBucket, kFinishedCompactKey, RevisionToBytes(Revision{rev, 0}));
      tx.Unlock();
      auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
          base::clock::RealClock::Get().SteadyNow() - start);
      base::LogInfo("finished scheduled compaction at {} (took {})", rev, pkg::logutil::DurationString(took));
      Metrics().db_compaction_total_ms.Observe(MillisSince(start));
      return true;
    }
    Revision lr = BytesToRevision(r.keys.back());
    // Resumes just past the last key seen, retained or not, so no batch reads the same record
    // twice.
    last = RevisionToBytes(Revision{lr.main, lr.sub + 1});
    tx.Unlock();
    Metrics().db_compaction_pause_ms.Observe(MillisSince(batch_start));
    // The lock is free during the pause, so transactions can run between batches. A stop ends the
    // pass without the finished mark, and the next Rebuild on this backend takes it up again from
    // the scheduled one.
    if (!base::SleepFor(stopc, opts_.compact_batch_pause)) {
      Metrics().db_compaction_total_ms.Observe(MillisSince(start));
      return false;
    }
  }
}

}  // namespace unicorv::hoard::mvcc
