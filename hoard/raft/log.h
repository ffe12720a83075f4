// RaftLog: the state machine's view of the replicated log. It joins the
// durable prefix (read through a Storage) and the unstable tail the node has
// accepted but the application has not yet persisted, and keeps the commit
// and applied indexes.
//
// Thread safety: none; used only from the node's thread. Inconsistencies that
// mean a corrupted or misused log are fatal (Panicf); only ErrCompacted and,
// from Term, ErrEntryUnavailable are answered as errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hoard/raft/logger.h"
#include "hoard/raft/storage.h"

namespace unicorv::hoard::raft {

using raftpb::Snapshot;

// The tail not yet persisted: entries[k] has index offset + k.
struct Unstable {
  std::optional<Snapshot> snapshot;
  std::vector<Entry> entries;
  uint64_t offset = 0;
  Logger* logger = nullptr;

  std::optional<uint64_t> MaybeFirstIndex() const;
  std::optional<uint64_t> MaybeLastIndex() const;
  std::optional<uint64_t> MaybeTerm(uint64_t i) const;
  void StableTo(uint64_t i, uint64_t t);
  void StableSnapTo(uint64_t i);
  void Restore(const Snapshot& s);
  void TruncateAndAppend(std::vector<Entry> ents);
  // Copies of the entries with indexes [lo, hi).
  std::vector<Entry> Slice(uint64_t lo, uint64_t hi) const;
  void MustCheckOutOfBounds(uint64_t lo, uint64_t hi) const;
};

class RaftLog {
 public:
  // REQUIRES: storage and logger are not null and outlive the log.
  RaftLog(Storage* storage, Logger* logger);

  Storage* storage;
  Unstable unstable;
  uint64_t committed = 0;
  uint64_t applied = 0;
  Logger* logger;

  uint64_t FirstIndex() const;
  uint64_t LastIndex() const;
  // Term 0 without error for an index outside the log.
  base::Result<uint64_t> Term(uint64_t i) const;
  uint64_t LastTerm() const;
  bool MatchTerm(uint64_t i, uint64_t t) const;
  bool IsUpToDate(uint64_t lasti, uint64_t t) const;
  uint64_t FindConflict(const std::vector<Entry>& ents) const;
  // The follower's handling of a leader's append: the last new index, or
  // nullopt when the log does not match at (index, log_term).
  std::optional<uint64_t> MaybeAppend(uint64_t index, uint64_t log_term, uint64_t committed,
                                      std::vector<Entry> ents);
  uint64_t Append(std::vector<Entry> ents);
  void CommitTo(uint64_t tocommit);
  bool MaybeCommit(uint64_t max_index, uint64_t term);
  void AppliedTo(uint64_t i);
  void StableTo(uint64_t i, uint64_t t) { unstable.StableTo(i, t); }
  void StableSnapTo(uint64_t i) { unstable.StableSnapTo(i); }
  const std::vector<Entry>& UnstableEntries() const { return unstable.entries; }
  // Committed entries not yet applied.
  std::vector<Entry> NextEnts() const;
  bool HasNextEnts() const;
  base::Result<std::vector<Entry>> Entries(uint64_t i, uint64_t max_size) const;
  base::Result<Snapshot> GetSnapshot() const;
  void Restore(const Snapshot& s);
  base::Result<std::vector<Entry>> Slice(uint64_t lo, uint64_t hi, uint64_t max_size) const;
  base::Status MustCheckOutOfBounds(uint64_t lo, uint64_t hi) const;
  uint64_t ZeroTermOnErrCompacted(const base::Result<uint64_t>& t) const;
  std::string String() const;
};

}  // namespace unicorv::hoard::raft
