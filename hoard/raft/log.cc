/*
 * Presents one log made of two parts: storage below unstable.offset and an in-memory tail from
 * there upwards, with a pending snapshot overriding storage for the first index. A leader's append
 * enters through MaybeAppend, which matches the preceding entry, finds the first difference,
 * rewrites the tail and raises the commit index. NextEnts then hands out what may be applied and
 * AppliedTo records the progress. StableTo drops persisted entries from the tail, so they must be
 * readable from storage before it is called.
 */
#include "hoard/raft/log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "hoard/raft/errors.h"

namespace unicorv::hoard::raft {

// ---- Unstable ----

std::optional<uint64_t> Unstable::MaybeFirstIndex() const {
  // A pending snapshot at index 10 makes the log start at 11. Without one the tail cannot tell
  // where the log begins, and RaftLog asks storage.
  if (snapshot) return snapshot->Metadata.Index + 1;
  return std::nullopt;
}

std::optional<uint64_t> Unstable::MaybeLastIndex() const {
  // Offset 5 with two entries gives 5 + 2 - 1 = 6. An empty tail falls back to the snapshot's
  // index.
  if (!entries.empty()) return offset + entries.size() - 1;
  if (snapshot) return snapshot->Metadata.Index;
  return std::nullopt;
}

std::optional<uint64_t> Unstable::MaybeTerm(uint64_t i) const {
  if (i < offset) {
    if (snapshot && snapshot->Metadata.Index == i) return snapshot->Metadata.Term;
    return std::nullopt;
  }
  std::optional<uint64_t> last = MaybeLastIndex();
  if (!last || i > *last) return std::nullopt;
  return entries[i - offset].Term;
}

// Drops the persisted prefix up to and including i. The term must match because the entry at i may
// have been replaced while the old one was being written; dropping the replacement would lose it.
void Unstable::StableTo(uint64_t i, uint64_t t) {
  std::optional<uint64_t> gt = MaybeTerm(i);
  if (!gt) return;
  // Only entries still in the tail with the same term are stable; a term
  // matched by the snapshot alone changes nothing.
  if (*gt == t && i >= offset) {
    // With offset 5 and i = 5 one entry goes and the offset becomes 6, so entries[k] keeps index
    // offset + k.
    entries.erase(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(i + 1 - offset));
    offset = i + 1;
  }
}

void Unstable::StableSnapTo(uint64_t i) {
  // An acknowledgement for another index leaves the pending snapshot in place.
  if (snapshot && snapshot->Metadata.Index == i) snapshot.reset();
}

void Unstable::Restore(const Snapshot& s) {
  offset = s.Metadata.Index + 1;
  entries.clear();
  snapshot = s;
}

void Unstable::TruncateAndAppend(std::vector<Entry> ents) {
  // The first index selects the case, so ents must not be empty.
  uint64_t after = ents[0].Index;
  if (after == offset + entries.size()) {
    entries.insert(entries.end(), std::make_move_iterator(ents.begin()),
                   std::make_move_iterator(ents.end()));
  } else if (after <= offset) {
    // The new entries start at or before the tail, so none of it survives. Lowering offset also
    // makes them hide stored entries from that index on.
    logger->Infof("replace the unstable entries from index {}", after);
    offset = after;
    entries = std::move(ents);
  } else {
    logger->Infof("truncate the unstable entries before index {}", after);
    // Offset 5 and a first new index of 6 keep 6 - 5 = 1 entry, the one at index 5.
    entries.resize(after - offset);
    entries.insert(entries.end(), std::make_move_iterator(ents.begin()),
                   std::make_move_iterator(ents.end()));
  }
}

std::vector<Entry> Unstable::Slice(uint64_t lo, uint64_t hi) const {
  MustCheckOutOfBounds(lo, hi);
  return std::vector<Entry>(entries.begin() + static_cast<ptrdiff_t>(lo - offset),
                            entries.begin() + static_cast<ptrdiff_t>(hi - offset));
}

void Unstable::MustCheckOutOfBounds(uint64_t lo, uint64_t hi) const {
  if (lo > hi) logger->Panicf("invalid unstable.slice {} > {}", lo, hi);
  uint64_t upper = offset + entries.size();
  // hi is exclusive and may therefore equal upper.
  if (lo < offset || hi > upper) {
    logger->Panicf("unstable.slice[{},{}) out of bound [{},{}]", lo, hi, offset, upper);
  }
}

// ---- RaftLog ----

namespace {
// A storage fault is raised as it is, without the logger.
[[noreturn]] void DieWith(const base::Status& s) {
  std::fprintf(stderr, "%s\n", s.message().c_str());
  std::abort();
}
}  // namespace

RaftLog::RaftLog(Storage* storage_in, Logger* logger_in) : storage(storage_in), logger(logger_in) {
  if (storage == nullptr) {
    std::fprintf(stderr, "storage must not be nil\n");
    std::abort();
  }
  auto first = storage->FirstIndex();
  if (!first.ok()) DieWith(first.status());
  auto last = storage->LastIndex();
  if (!last.ok()) DieWith(last.status());
  unstable.offset = *last + 1;
  unstable.logger = logger;
  // Whatever precedes the first stored index was compacted, so it counts as committed and applied:
  // a first index of 6 gives 5 for both.
  committed = *first - 1;
  applied = *first - 1;
}

uint64_t RaftLog::FirstIndex() const {
  if (auto i = unstable.MaybeFirstIndex()) return *i;
  auto r = storage->FirstIndex();
  if (!r.ok()) DieWith(r.status());
  return *r;
}

uint64_t RaftLog::LastIndex() const {
  if (auto i = unstable.MaybeLastIndex()) return *i;
  auto r = storage->LastIndex();
  if (!r.ok()) DieWith(r.status());
  return *r;
}

base::Result<uint64_t> RaftLog::Term(uint64_t i) const {
  // The valid range includes the dummy entry just below the first index.
  uint64_t dummy = FirstIndex() - 1;
  // The dummy's term is needed when an append starts right at the first index, since MaybeAppend
  // then matches the entry just before it.
  if (i < dummy || i > LastIndex()) return uint64_t{0};
  // The tail is asked first, since storage may still hold overwritten entries at the same indexes.
  if (auto t = unstable.MaybeTerm(i)) return *t;
  auto r = storage->Term(i);
  if (r.ok()) return r;
  // Storage can give these answers although the range check passed, for example when it was
  // compacted past the first index it reports.
  if (base::Is(r.status(), kErrCompacted) || base::Is(r.status(), kErrEntryUnavailable)) return r.status();
  DieWith(r.status());
}

uint64_t RaftLog::LastTerm() const {
  auto t = Term(LastIndex());
  if (!t.ok()) logger->Panicf("unexpected error when getting the last term ({})", t.status().message());
  return *t;
}

bool RaftLog::MatchTerm(uint64_t i, uint64_t t) const {
  auto r = Term(i);
  return r.ok() && *r == t;
}

bool RaftLog::IsUpToDate(uint64_t lasti, uint64_t t) const {
  uint64_t lt = LastTerm();
  // Terms decide before length. Against a last entry at index 3 with term 3, (2, 4) is up to date
  // and (2, 3) is not.
  return t > lt || (t == lt && lasti >= LastIndex());
}

uint64_t RaftLog::FindConflict(const std::vector<Entry>& ents) const {
  for (const Entry& e : ents) {
    if (!MatchTerm(e.Index, e.Term)) {
      // An entry past the end is returned too, but it is new rather than conflicting and is not
      // logged.
      if (e.Index <= LastIndex()) {
        logger->Infof("found conflict at index {} [existing term: {}, conflicting term: {}]", e.Index,
                      ZeroTermOnErrCompacted(Term(e.Index)), e.Term);
      }
      return e.Index;
    }
  }
  return 0;
}

std::optional<uint64_t> RaftLog::MaybeAppend(uint64_t index, uint64_t log_term,
                                             uint64_t committed_in, std::vector<Entry> ents) {
  if (!MatchTerm(index, log_term)) return std::nullopt;
  uint64_t lastnewi = index + ents.size();
  uint64_t ci = FindConflict(ents);
  if (ci != 0) {
    // Committed entries are final, so a leader that contradicts one means broken state, not a tail
    // to truncate.
    if (ci <= committed) {
      logger->Panicf("entry {} conflict with committed entry [committed({})]", ci, committed);
    }
    // Skips the entries the log already holds. With index 1 and ci 4, the first 4 - 2 = 2 entries
    // go, those at 2 and 3.
    ents.erase(ents.begin(), ents.begin() + static_cast<ptrdiff_t>(ci - (index + 1)));
    Append(std::move(ents));
  }
  // Local entries beyond lastnewi were not compared with the leader's, so the commit stops there:
  // index 1, two entries and a leader commit of 5 give min(5, 3) = 3.
  CommitTo(std::min(committed_in, lastnewi));
  return lastnewi;
}

uint64_t RaftLog::Append(std::vector<Entry> ents) {
  if (ents.empty()) return LastIndex();
  uint64_t after = ents[0].Index - 1;
  if (after < committed) {
    logger->Panicf("after({}) is out of range [committed({})]", after, committed);
  }
  unstable.TruncateAndAppend(std::move(ents));
  return LastIndex();
}

void RaftLog::CommitTo(uint64_t tocommit) {
  // A late message may carry a smaller commit index; it is ignored, as committed must not move
  // back.
  if (committed >= tocommit) return;
  if (LastIndex() < tocommit) {
    logger->Panicf(
        "tocommit({}) is out of range [lastIndex({})]. Was the raft log corrupted, truncated, or "
        "lost?",
        tocommit, LastIndex());
  }
  committed = tocommit;
}

bool RaftLog::MaybeCommit(uint64_t max_index, uint64_t term) {
  // An entry of another term does not commit by itself. It is covered once a later entry with the
  // given term commits, because CommitTo takes in everything below.
  if (max_index > committed && ZeroTermOnErrCompacted(Term(max_index)) == term) {
    CommitTo(max_index);
    return true;
  }
  return false;
}

void RaftLog::AppliedTo(uint64_t i) {
  if (i == 0) return;
  if (committed < i || i < applied) {
    logger->Panicf("applied({}) is out of range [prevApplied({}), committed({})]", i, applied,
                   committed);
  }
  applied = i;
}

std::vector<Entry> RaftLog::NextEnts() const {
  // After a restore applied can lag behind the first index: applied 0 and a snapshot at 10 give
  // max(1, 11) = 11, which skips the entries the snapshot covers.
  uint64_t off = std::max(applied + 1, FirstIndex());
  if (committed + 1 > off) {
    auto r = Slice(off, committed + 1, kNoLimit);
    if (!r.ok()) {
      logger->Panicf("unexpected error when getting unapplied entries ({})", r.status().message());
    }
    return std::move(r).value();
  }
  return {};
}

bool RaftLog::HasNextEnts() const {
  uint64_t off = std::max(applied + 1, FirstIndex());
  return committed + 1 > off;
}

base::Result<std::vector<Entry>> RaftLog::Entries(uint64_t i, uint64_t max_size) const {
  // A reader that has caught up gets an empty answer instead of the panic from the bounds check.
  if (i > LastIndex()) return std::vector<Entry>{};
  return Slice(i, LastIndex() + 1, max_size);
}

base::Result<Snapshot> RaftLog::GetSnapshot() const {
  if (unstable.snapshot) return *unstable.snapshot;
  return storage->Snapshot();
}

void RaftLog::Restore(const Snapshot& s) {
  logger->Infof("log [{}] starts to restore snapshot [index: {}, term: {}]", String(),
                s.Metadata.Index, s.Metadata.Term);
  // Set directly, since CommitTo would panic while the log still ends before the snapshot. applied
  // stays unchanged until AppliedTo is called.
  committed = s.Metadata.Index;
  unstable.Restore(s);
}

base::Result<std::vector<Entry>> RaftLog::Slice(uint64_t lo, uint64_t hi, uint64_t max_size) const {
  UNICORV_RETURN_IF_ERROR(MustCheckOutOfBounds(lo, hi));
  if (lo == hi) return std::vector<Entry>{};
  std::vector<Entry> ents;
  if (lo < unstable.offset) {
    // With offset 4, the range [1, 6) splits into [1, 4) from storage and [4, 6) from the tail.
    uint64_t stored_hi = std::min(hi, unstable.offset);
    auto stored = storage->Entries(lo, stored_hi, max_size);
    if (!stored.ok()) {
      if (base::Is(stored.status(), kErrCompacted)) return stored.status();
      if (base::Is(stored.status(), kErrEntryUnavailable)) {
        logger->Panicf("entries[{}:{}) is unavailable from storage", lo, stored_hi);
      }
      DieWith(stored.status());
    }
    // A short answer means the storage's size limit was reached.
    if (stored->size() < stored_hi - lo) return stored;
    ents = std::move(stored).value();
  }
  if (hi > unstable.offset) {
    std::vector<Entry> tail = unstable.Slice(std::max(lo, unstable.offset), hi);
    if (ents.empty()) {
      ents = std::move(tail);
    } else {
      ents.insert(ents.end(), std::make_move_iterator(tail.begin()),
                  std::make_move_iterator(tail.end()));
    }
  }
  // Storage limited only its own part, so the joined result has to be cut again.
  LimitSize(ents, max_size);
  return ents;
}

base::Status RaftLog::MustCheckOutOfBounds(uint64_t lo, uint64_t hi) const {
  if (lo > hi) logger->Panicf("invalid slice {} > {}", lo, hi);
  uint64_t fi = FirstIndex();
  // Tested before the upper bound, so that a reader overtaken by compaction gets an error it can
  // handle.
  if (lo < fi) return ErrCompacted();
  // A first index of 3 and a last of 5 give length 3, so hi may reach 6.
  uint64_t length = LastIndex() + 1 - fi;
  if (lo < fi || hi > fi + length) {
    logger->Panicf("slice[{},{}) out of bound [{},{}]", lo, hi, fi, LastIndex());
  }
  return base::OkStatus();
}

uint64_t RaftLog::ZeroTermOnErrCompacted(const base::Result<uint64_t>& t) const {
  if (t.ok()) return *t;
  if (base::Is(t.status(), kErrCompacted)) return 0;
  logger->Panicf("unexpected error ({})", t.status().message());
}

std::string RaftLog::String() const {
  return fmt::format("committed={}, applied={}, unstable.offset={}, len(unstable.Entries)={}",
                     committed, applied, unstable.offset, unstable.entries.size());
}

}  // namespace unicorv::hoard::raft
