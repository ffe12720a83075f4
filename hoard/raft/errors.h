// Sentinel errors of the Raft library. Each is one process-wide value; callers
// compare a returned status against them with ==.
#pragma once

#include "base/status.h"

namespace unicorv::hoard::raft {

// A storage read at or below the compaction point.
const base::Status& ErrCompacted();
// Snapshot creation or application that would not advance the held snapshot.
const base::Status& ErrSnapshotOutOfDate();
// A storage read beyond its last entry.
const base::Status& ErrEntryUnavailable();
// The storage cannot produce a snapshot right now; the leader retries later.
const base::Status& ErrSnapshotNotReady();
// A node operation after the node stopped.
const base::Status& ErrNodeStopped();
// A proposal the state machine refused (no leader, not a member, leadership
// transfer under way); the proposer should retry later.
const base::Status& ErrProposalDropped();

}  // namespace unicorv::hoard::raft
