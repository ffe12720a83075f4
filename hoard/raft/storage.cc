/*
 * Holds the log as a vector whose slot 0 marks the compaction point, so entry i sits in slot i -
 * ents_[0].Index. ApplySnapshot and Compact move that mark, Append overwrites or extends the tail,
 * and CreateSnapshot changes only the snapshot record. The methods share this state under mu_; the
 * Locked helpers expect it held.
 */
#include "hoard/raft/storage.h"

#include "base/mutex.h"
#include "hoard/raft/errors.h"
#include "hoard/raft/logger.h"

namespace unicorv::hoard::raft {

void LimitSize(std::vector<Entry>& ents, uint64_t max_size) {
  if (ents.empty()) return;
  uint64_t size = ents[0].Size();
  size_t limit = 1;
  // With three entries of 10 bytes and a limit of 25, the sum reaches 30 at the third, so two
  // stay.
  for (; limit < ents.size(); ++limit) {
    size += ents[limit].Size();
    if (size > max_size) break;
  }
  ents.resize(limit);
}

// The default entry stands at index 0, term 0, so an empty log has first index 1 and last index 0.
MemoryStorage::MemoryStorage() { ents_.emplace_back(); }

base::Result<InitialStateResult> MemoryStorage::InitialState() {
  // Called before the node's thread runs; the lock is cheap and keeps the
  // analysis honest all the same.
  base::MutexLock lock(mu_);
  return InitialStateResult{hard_state_, snapshot_.Metadata.ConfState};
}

void MemoryStorage::SetHardState(const HardState& st) {
  base::MutexLock lock(mu_);
  hard_state_ = st;
}

base::Result<std::vector<Entry>> MemoryStorage::Entries(uint64_t lo, uint64_t hi, uint64_t max_size) {
  base::MutexLock lock(mu_);
  uint64_t offset = ents_[0].Index;
  // Slot 0 keeps only an index and a term, so a read starting there is refused too.
  if (lo <= offset) return ErrCompacted();
  if (hi > LastIndexLocked() + 1) {
    // Read before the lock is released, since the log may change afterwards.
    uint64_t last = LastIndexLocked();
    lock.Unlock();
    GetLogger()->Panicf("entries' hi({}) is out of bound lastindex({})", hi, last);
  }
  if (ents_.size() == 1) return ErrEntryUnavailable();
  // Copy only what the size limit keeps.
  std::vector<Entry> out;
  uint64_t size = 0;
  for (uint64_t i = lo; i < hi; ++i) {
    const Entry& e = ents_[i - offset];
    size += e.Size();
    if (!out.empty() && size > max_size) break;
    out.push_back(e);
  }
  return out;
}

base::Result<uint64_t> MemoryStorage::Term(uint64_t i) {
  base::MutexLock lock(mu_);
  uint64_t offset = ents_[0].Index;
  if (i < offset) return ErrCompacted();
  // Testing i < offset first keeps this unsigned subtraction from wrapping.
  if (i - offset >= ents_.size()) return ErrEntryUnavailable();
  return ents_[i - offset].Term;
}

base::Result<uint64_t> MemoryStorage::LastIndex() {
  base::MutexLock lock(mu_);
  return LastIndexLocked();
}

base::Result<uint64_t> MemoryStorage::FirstIndex() {
  base::MutexLock lock(mu_);
  return FirstIndexLocked();
}

base::Result<raftpb::Snapshot> MemoryStorage::Snapshot() {
  base::MutexLock lock(mu_);
  return snapshot_;
}

base::Status MemoryStorage::ApplySnapshot(const raftpb::Snapshot& snap) {
  base::MutexLock lock(mu_);
  if (snapshot_.Metadata.Index >= snap.Metadata.Index) return ErrSnapshotOutOfDate();
  snapshot_ = snap;
  // The whole log goes, even entries past the snapshot's index.
  ents_.assign(1, Entry{.Term = snap.Metadata.Term, .Index = snap.Metadata.Index});
  return base::OkStatus();
}

base::Result<raftpb::Snapshot> MemoryStorage::CreateSnapshot(uint64_t i, const ConfState* cs,
                                                             std::string data) {
  base::MutexLock lock(mu_);
  if (i <= snapshot_.Metadata.Index) return ErrSnapshotOutOfDate();
  uint64_t offset = ents_[0].Index;
  if (i > LastIndexLocked()) {
    uint64_t last = LastIndexLocked();
    lock.Unlock();
    GetLogger()->Panicf("snapshot {} is out of bound lastindex({})", i, last);
  }
  snapshot_.Metadata.Index = i;
  snapshot_.Metadata.Term = ents_[i - offset].Term;
  if (cs != nullptr) snapshot_.Metadata.ConfState = *cs;
  snapshot_.Data = std::move(data);
  return snapshot_;
}

base::Status MemoryStorage::Compact(uint64_t compact_index) {
  base::MutexLock lock(mu_);
  uint64_t offset = ents_[0].Index;
  if (compact_index <= offset) return ErrCompacted();
  if (compact_index > LastIndexLocked()) {
    uint64_t last = LastIndexLocked();
    lock.Unlock();
    GetLogger()->Panicf("compact {} is out of bound lastindex({})", compact_index, last);
  }
  size_t k = compact_index - offset;
  std::vector<Entry> ents;
  ents.reserve(ents_.size() - k);
  // With the mark at 3, compacting to 4 gives k = 1: entry 4 becomes the new mark, without its
  // data but with its term, so Term(4) still answers.
  ents.push_back(Entry{.Term = ents_[k].Term, .Index = ents_[k].Index});
  for (size_t j = k + 1; j < ents_.size(); ++j) ents.push_back(std::move(ents_[j]));
  ents_ = std::move(ents);
  return base::OkStatus();
}

base::Status MemoryStorage::Append(std::vector<Entry> entries) {
  if (entries.empty()) return base::OkStatus();
  base::MutexLock lock(mu_);
  uint64_t first = FirstIndexLocked();
  // Takes the indexes to be consecutive.
  uint64_t last = entries[0].Index + entries.size() - 1;
  if (last < first) return base::OkStatus();
  if (first > entries[0].Index) {
    // For entries 2 to 4 with first index 4, the first two go. At least one remains, because last
    // >= first.
    entries.erase(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(first - entries[0].Index));
  }
  uint64_t offset = entries[0].Index - ents_[0].Index;
  if (ents_.size() > offset) {
    // The trimmed batch starts above the mark, so offset is at least 1 and slot 0 survives. With
    // the mark at 3, writing entry 5 gives offset 2 and drops the old entry 5 and what follows.
    ents_.resize(offset);
    for (Entry& e : entries) ents_.push_back(std::move(e));
  } else if (ents_.size() == offset) {
    for (Entry& e : entries) ents_.push_back(std::move(e));
  } else {
    uint64_t li = LastIndexLocked();
    uint64_t at = entries[0].Index;
    lock.Unlock();
    GetLogger()->Panicf("missing log entry [last: {}, append at: {}]", li, at);
  }
  return base::OkStatus();
}

}  // namespace unicorv::hoard::raft
