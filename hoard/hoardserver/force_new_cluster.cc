/*
 * Turns the log of a cluster into one that leaves a single member. MemberIDsOfLog replays the
 * membership, ForcedConfChangeEntries turns the result into changes, and ForceStandalone appends
 * these first to the log on disk and then to the contents in memory, under a hard state that
 * commits them.
 */
#include "hoard/hoardserver/force_new_cluster.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "hoard/hoardserver/membership/cluster.h"

namespace unicorv::hoard::hoardserver {

std::vector<uint64_t> MemberIDsOfLog(const raft::raftpb::Snapshot& snap, const std::vector<raft::raftpb::Entry>& ents) {
  // With a set, adding a member twice or removing an absent one has no effect, and the IDs come
  // out ascending.
  std::set<uint64_t> ids(snap.Metadata.ConfState.Nodes.begin(), snap.Metadata.ConfState.Nodes.end());
  for (const auto& e : ents) {
    if (e.Type != raft::raftpb::EntryConfChange) continue;
    raft::raftpb::ConfChange cc;
    if (base::Status st = cc.Unmarshal(e.Data.value_or("")); !st.ok()) {
      base::LogFatal("unmarshal should never fail ({})", st.message());
    }
    switch (cc.Type) {
      case raft::raftpb::ConfChangeAddNode:
        ids.insert(cc.NodeID);
        break;
      case raft::raftpb::ConfChangeRemoveNode:
        ids.erase(cc.NodeID);
        break;
      case raft::raftpb::ConfChangeUpdateNode:
        break;
      default:
        base::LogFatal("ConfChange Type should be either ConfChangeAddNode or ConfChangeRemoveNode!");
    }
  }
  return {ids.begin(), ids.end()};
}

std::vector<raft::raftpb::Entry> ForcedConfChangeEntries(const std::vector<uint64_t>& ids, uint64_t self,
                                                         const std::vector<std::string>& self_peer_urls,
                                                         uint64_t term, uint64_t index) {
  std::vector<raft::raftpb::Entry> out;
  // Indexes must follow the last log entry without a gap: for index 10 the new entries get 11, 12
  // and so on.
  uint64_t next = index + 1;
  auto add = [&](const raft::raftpb::ConfChange& cc) {
    raft::raftpb::Entry e;
    e.Type = raft::raftpb::EntryConfChange;
    e.Term = term;
    e.Index = next++;
    e.Data = cc.Marshal();
    out.push_back(std::move(e));
  };
  bool found = false;
  for (uint64_t id : ids) {
    if (id == self) {
      found = true;
      continue;
    }
    raft::raftpb::ConfChange cc;
    cc.Type = raft::raftpb::ConfChangeRemoveNode;
    cc.NodeID = id;
    add(cc);
  }
  // Without this addition the removals alone would leave a membership with nobody in it. The peer
  // URLs travel as the member's JSON in Context.
  if (!found) {
    membership::Member m;
    m.set_id(self);
    for (const auto& u : self_peer_urls) m.add_peerurls(u);
    raft::raftpb::ConfChange cc;
    cc.Type = raft::raftpb::ConfChangeAddNode;
    cc.NodeID = self;
    cc.Context = membership::MemberToJSON(m);
    add(cc);
  }
  return out;
}

base::Status ForceStandalone(uint64_t self, uint64_t cluster, const std::vector<std::string>& self_peer_urls,
                             const raft::raftpb::Snapshot& snap, wal::WAL& w, wal::WAL::Contents& c) {
  // Every entry is kept, also those above the recorded commit index: that
  // index is saved without a sync of its own and lags what this member
  // applied, so cutting there would lose acknowledged writes and let new
  // entries reuse indexes the backend already holds (and skips).
  uint64_t last = c.entries.empty() ? std::max(c.state.Commit, snap.Metadata.Index) : c.entries.back().Index;
  // With a recorded commit index of 4 and a last entry at 6, this reports two entries kept.
  if (last > c.state.Commit) {
    base::LogInfo("keeping {} WAL entries above the commit index {}", last - c.state.Commit, c.state.Commit);
  }
  std::vector<raft::raftpb::Entry> forced =
      ForcedConfChangeEntries(MemberIDsOfLog(snap, c.entries), self, self_peer_urls, c.state.Term, last);
  // Term and vote carry over unchanged; only the commit index moves.
  raft::raftpb::HardState hs = c.state;
  hs.Commit = forced.empty() ? last : forced.back().Index;
  // A member that is already alone with everything committed needs no write, so forcing it again
  // leaves the log as it is.
  if (hs.Commit != c.state.Commit || !forced.empty()) {
    UNICORV_RETURN_IF_ERROR(w.Save(hs, forced).WithContext("writing the forced membership to the log"));
  }
  // The contents change only after the save succeeded; on an error the caller's c is still what
  // was read.
  c.state = hs;
  c.entries.insert(c.entries.end(), forced.begin(), forced.end());
  base::LogInfo("forcing restart of member {} in cluster {} at commit index {}", membership::IDString(self),
                membership::IDString(cluster), c.state.Commit);
  return base::OkStatus();
}

}  // namespace unicorv::hoard::hoardserver
