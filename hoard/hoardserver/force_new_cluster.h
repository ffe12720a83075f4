// Restarting one member of a cluster that lost its quorum as a new
// one-member cluster that keeps its data: the log read at the restart gets
// committed changes that remove every other member.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "hoard/raft/raftpb/raft.h"
#include "hoard/wal/wal.h"

namespace unicorv::hoard::hoardserver {

// The members a snapshot and the entries after it leave, ascending: the
// snapshot's, then each configuration change in order (an update changes
// nothing).
std::vector<uint64_t> MemberIDsOfLog(const raft::raftpb::Snapshot& snap, const std::vector<raft::raftpb::Entry>& ents);

// Configuration-change entries from index+1 on, in `term`: one removal per
// member of `ids` but `self`, and an addition of `self` (with these peer
// URLs) when `ids` lacks it.
std::vector<raft::raftpb::Entry> ForcedConfChangeEntries(const std::vector<uint64_t>& ids, uint64_t self,
                                                         const std::vector<std::string>& self_peer_urls,
                                                         uint64_t term, uint64_t index);

// Rewrites what a restart read from the log: the forced entries go after
// the last entry, and the log is written with a hard state that commits
// everything (a crash right after cannot bring the old membership back).
// Entries above the old commit index are kept: this member may have applied
// and answered them.
base::Status ForceStandalone(uint64_t self, uint64_t cluster, const std::vector<std::string>& self_peer_urls,
                             const raft::raftpb::Snapshot& snap, wal::WAL& w, wal::WAL::Contents& c);

}  // namespace unicorv::hoard::hoardserver
