// Sentinel errors of the Raft library. Callers recognise a returned status by
// its kind: base::Is(status, kErrCompacted).
#pragma once

#include "base/status.h"

namespace unicorv::hoard::raft {

// A storage read at or below the compaction point.
inline constexpr base::ErrorKind kErrCompacted{base::Code::kOutOfRange,
    "requested index is unavailable due to compaction"};
inline const base::Status& ErrCompacted() { return base::Sentinel<kErrCompacted>(); }
// Snapshot creation or application that would not advance the held snapshot.
inline constexpr base::ErrorKind kErrSnapshotOutOfDate{base::Code::kFailedPrecondition,
    "requested index is older than the existing snapshot"};
inline const base::Status& ErrSnapshotOutOfDate() { return base::Sentinel<kErrSnapshotOutOfDate>(); }
// A storage read beyond its last entry.
inline constexpr base::ErrorKind kErrEntryUnavailable{base::Code::kOutOfRange,
    "requested entry at index is unavailable"};
inline const base::Status& ErrEntryUnavailable() { return base::Sentinel<kErrEntryUnavailable>(); }
// The storage cannot produce a snapshot right now; the leader retries later.
inline constexpr base::ErrorKind kErrSnapshotNotReady{base::Code::kUnavailable, "snapshot is temporarily unavailable"};
inline const base::Status& ErrSnapshotNotReady() { return base::Sentinel<kErrSnapshotNotReady>(); }
// A node operation after the node stopped.
inline constexpr base::ErrorKind kErrNodeStopped{base::Code::kCancelled, "raft: stopped"};
inline const base::Status& ErrNodeStopped() { return base::Sentinel<kErrNodeStopped>(); }
// A proposal the state machine refused (no leader, not a member, leadership
// transfer under way); the proposer should retry later.
inline constexpr base::ErrorKind kErrProposalDropped{base::Code::kUnavailable, "raft proposal dropped"};
inline const base::Status& ErrProposalDropped() { return base::Sentinel<kErrProposalDropped>(); }

}  // namespace unicorv::hoard::raft
