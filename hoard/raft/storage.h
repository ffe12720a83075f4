// Stable log storage as the Raft library reads it, and MemoryStorage, the
// library's own implementation: the whole durable log kept in memory.
//
// The library never writes storage itself. The application appends each
// ready batch's entries, records hard states, applies received snapshots, and
// creates snapshots and compacts on its own schedule.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "hoard/raft/raftpb/raft.h"

namespace unicorv::hoard::raft {

using raftpb::ConfState;
using raftpb::Entry;
using raftpb::HardState;

inline constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

struct InitialStateResult {
  HardState hard_state;
  ConfState conf_state;
};

// What the Raft log expects of a storage. Errors other than the sentinels
// named below are fatal to the Raft log.
class Storage {
 public:
  virtual ~Storage() = default;

  // The hard state and membership to start from; read once at node creation.
  virtual base::Result<InitialStateResult> InitialState() = 0;
  // Entries with indexes in [lo, hi), cut by maxSize (at least one entry when
  // the range is not empty). ErrCompacted when lo is at or below the
  // compaction point; ErrEntryUnavailable when the entries do not exist.
  virtual base::Result<std::vector<Entry>> Entries(uint64_t lo, uint64_t hi, uint64_t max_size) = 0;
  // Term of entry i, for FirstIndex()-1 <= i <= LastIndex(); ErrCompacted below,
  // ErrEntryUnavailable above.
  virtual base::Result<uint64_t> Term(uint64_t i) = 0;
  virtual base::Result<uint64_t> LastIndex() = 0;
  virtual base::Result<uint64_t> FirstIndex() = 0;
  // The most recent snapshot, or ErrSnapshotNotReady.
  virtual base::Result<raftpb::Snapshot> Snapshot() = 0;
};

// Keeps the first entry and then entries while their encoded sizes sum to at
// most max_size.
void LimitSize(std::vector<Entry>& ents, uint64_t max_size);

// Thread safety: every operation is atomic under one mutex; the node's thread
// reads while the application writes.
class MemoryStorage : public Storage {
 public:
  MemoryStorage();

  // Called only while a node is created, before its thread runs; takes the
  // mutex all the same, so it must not be called while Lock() is held.
  base::Result<InitialStateResult> InitialState() override;
  base::Result<std::vector<Entry>> Entries(uint64_t lo, uint64_t hi, uint64_t max_size) override;
  base::Result<uint64_t> Term(uint64_t i) override;
  base::Result<uint64_t> LastIndex() override;
  base::Result<uint64_t> FirstIndex() override;
  base::Result<raftpb::Snapshot> Snapshot() override;

  // The storage's mutex, for callers that need several operations to be seen
  // as one by the node's thread. No other operation may be called in between.
  // Taken and let go across calls, which the analysis does not follow.
  void Lock() NO_THREAD_SAFETY_ANALYSIS { mu_.lock(); }
  void Unlock() NO_THREAD_SAFETY_ANALYSIS { mu_.unlock(); }

  void SetHardState(const HardState& st);
  // Replaces the log by the snapshot's position; ErrSnapshotOutOfDate unless
  // the snapshot is newer than the held one.
  base::Status ApplySnapshot(const raftpb::Snapshot& snap);
  // Records a snapshot at index i (REQUIRES i <= LastIndex()); drops nothing.
  // cs, when given, replaces the held membership.
  base::Result<raftpb::Snapshot> CreateSnapshot(uint64_t i, const ConfState* cs, std::string data);
  // Drops entries up to compact_index (REQUIRES compact_index <= LastIndex()).
  base::Status Compact(uint64_t compact_index);
  // Appends, replacing any entries from the first given index on.
  base::Status Append(std::vector<Entry> entries);

 private:
  uint64_t FirstIndexLocked() const REQUIRES(mu_) { return ents_[0].Index + 1; }
  uint64_t LastIndexLocked() const REQUIRES(mu_) { return ents_[0].Index + ents_.size() - 1; }

  base::Mutex mu_;
  HardState hard_state_ GUARDED_BY(mu_);
  raftpb::Snapshot snapshot_ GUARDED_BY(mu_);
  // ents_[0] is a dummy at the compaction point; never empty.
  std::vector<Entry> ents_ GUARDED_BY(mu_);
};

}  // namespace unicorv::hoard::raft
