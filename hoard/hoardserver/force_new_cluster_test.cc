/*
 * Checks the forced restart piece by piece: the membership replayed from a snapshot and entries,
 * the change entries built from a list of IDs, and the whole rewrite on a log in a temporary
 * directory. Change and Normal build entries, and Decode reads a change back out of one. The last
 * test closes and reopens the log between the rewrite and the final checks, so these see what was
 * written and not just the contents in memory.
 */
#include "hoard/hoardserver/force_new_cluster.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "hoard/hoardserver/membership/cluster.h"

namespace unicorv::hoard::hoardserver {
namespace {

using raft::raftpb::ConfChange;
using raft::raftpb::Entry;

Entry Change(uint64_t index, raft::raftpb::ConfChangeType type, uint64_t node) {
  ConfChange cc;
  cc.Type = type;
  cc.NodeID = node;
  Entry e;
  e.Type = raft::raftpb::EntryConfChange;
  e.Term = 1;
  e.Index = index;
  e.Data = cc.Marshal();
  return e;
}

// Type keeps its default, so the membership replay skips the entry. The data names the index ("w6"
// for 6), which lets a test recognise the entry after a rewrite.
Entry Normal(uint64_t index, uint64_t term) {
  Entry e;
  e.Term = term;
  e.Index = index;
  e.Data = "w" + std::to_string(index);
  return e;
}

ConfChange Decode(const Entry& e) {
  ConfChange cc;
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(cc.Unmarshal(e.Data.value_or("")).ok());
  return cc;
}

TEST(ForceNewClusterTest, MemberIDsOfLog) {
  raft::raftpb::Snapshot none, snap;
  // Not in ascending order, while the results below are: the replay sorts them.
  snap.Metadata.ConfState.Nodes = {5, 3};
  struct Case {
    const char* name;
    const raft::raftpb::Snapshot& snap;
    std::vector<Entry> ents;
    std::vector<uint64_t> want;
  } cases[] = {
      {"add 1, add 2, remove 1", none,
       {Change(1, raft::raftpb::ConfChangeAddNode, 1), Change(2, raft::raftpb::ConfChangeAddNode, 2),
        Change(3, raft::raftpb::ConfChangeRemoveNode, 1)},
       {2}},
      {"an update changes nothing, normal entries are skipped", snap,
       {Normal(1, 1), Change(2, raft::raftpb::ConfChangeUpdateNode, 3)}, {3, 5}},
      {"from the snapshot's members on", snap, {Change(4, raft::raftpb::ConfChangeAddNode, 1)}, {1, 3, 5}},
  };
  for (const auto& c : cases) EXPECT_EQ(MemberIDsOfLog(c.snap, c.ents), c.want) << c.name;
}

TEST(ForceNewClusterTest, ForcedEntriesRemoveTheOthersAndAddSelfOnlyWhenMissing) {
  auto ents = ForcedConfChangeEntries({1, 2, 3}, 2, {"http://127.0.0.1:1"}, 7, 10);
  ASSERT_EQ(ents.size(), 2u);
  for (size_t i = 0; i < ents.size(); ++i) {
    // Self (2) is passed over without using up an index: 11 removes member 1 and 12 removes member
    // 3.
    EXPECT_EQ(ents[i].Index, 11 + i);
    EXPECT_EQ(ents[i].Term, 7u);
    EXPECT_EQ(Decode(ents[i]).Type, raft::raftpb::ConfChangeRemoveNode);
  }
  EXPECT_EQ(Decode(ents[0]).NodeID, 1u);
  EXPECT_EQ(Decode(ents[1]).NodeID, 3u);

  // Self is the only member, so there is nothing to remove or add.
  EXPECT_TRUE(ForcedConfChangeEntries({2}, 2, {}, 7, 10).empty());

  // Self is not in the list, so index 11 removes member 1 and index 12 adds self.
  ents = ForcedConfChangeEntries({1}, 2, {"http://127.0.0.1:1"}, 7, 10);
  ASSERT_EQ(ents.size(), 2u);
  ConfChange add = Decode(ents[1]);
  EXPECT_EQ(add.Type, raft::raftpb::ConfChangeAddNode);
  EXPECT_EQ(add.NodeID, 2u);
  auto decoded = membership::DecodeMemberContext(add);  // the member's JSON, as the apply reads it
  ASSERT_TRUE(decoded.ok()) << decoded.status().ToString();
  const membership::Member& m = *decoded;
  EXPECT_EQ(m.id(), 2u);
  EXPECT_EQ(std::vector<std::string>(m.peerurls().begin(), m.peerurls().end()),
            std::vector<std::string>{"http://127.0.0.1:1"});
}

// The rewritten log, read back as the next restart reads it: every entry
// kept (also those above the old commit index, which this member may have
// applied) and all of it committed, the removals included.
TEST(ForceNewClusterTest, ForceStandaloneKeepsTheLogAndCommitsTheRemovals) {
  base::testing::TempDir tmp("forcenew");
  const std::string& dir = tmp.path();
  const std::string wal_dir = dir + "/wal";
  std::vector<Entry> log = {Change(1, raft::raftpb::ConfChangeAddNode, 1),
                            Change(2, raft::raftpb::ConfChangeAddNode, 2),
                            Change(3, raft::raftpb::ConfChangeAddNode, 3), Normal(4, 2), Normal(5, 2),
                            Normal(6, 2)};
  raft::raftpb::HardState hs;
  hs.Term = 2;
  hs.Vote = 1;
  hs.Commit = 4;  // 5 and 6 were written but their commit not yet recorded
  {
    auto w = wal::WAL::Create(wal_dir, "meta");
    ASSERT_TRUE(w.ok()) << w.status().message();
    ASSERT_TRUE((*w)->Save(hs, log).ok());
    ASSERT_TRUE((*w)->Close().ok());
  }
  {
    auto w = wal::WAL::Open(wal_dir, {});
    ASSERT_TRUE(w.ok());
    auto c = (*w)->ReadAll();
    ASSERT_TRUE(c.ok());
    base::testing::LogCapture logs;
    // The last entry is at 6, so the removals of members 2 and 3 take 7 and 8. That makes eight
    // entries with commit index 8, although only 4 was recorded as committed before.
    ASSERT_TRUE(ForceStandalone(1, 0xabc, {"http://127.0.0.1:1"}, {}, **w, *c).ok());
    EXPECT_TRUE(logs.Has("forcing restart of member 1 in cluster abc at commit index 8"));
    EXPECT_EQ(c->entries.size(), 8u);
    EXPECT_EQ(c->state.Commit, 8u);
    ASSERT_TRUE((*w)->Close().ok());
  }
  auto w = wal::WAL::Open(wal_dir, {});
  ASSERT_TRUE(w.ok());
  auto c = (*w)->ReadAll();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->state.Commit, 8u);
  EXPECT_EQ(c->state.Term, 2u);
  ASSERT_EQ(c->entries.size(), 8u);
  // Position 5 holds the entry with index 6, which lay above the old commit index and must
  // survive.
  EXPECT_EQ(c->entries[5].Data, std::optional<std::string>("w6"));
  EXPECT_EQ(Decode(c->entries[6]).NodeID, 2u);
  EXPECT_EQ(Decode(c->entries[7]).NodeID, 3u);
  // Replayed from an empty snapshot, the three additions and the two removals leave member 1.
  EXPECT_EQ(MemberIDsOfLog({}, c->entries), std::vector<uint64_t>{1});
  // Forced again (already alone), nothing is added.
  ASSERT_TRUE(ForceStandalone(1, 0xabc, {}, {}, **w, *c).ok());
  // The membership is already {1} and the commit index equals the last index, so the second call
  // saves nothing.
  EXPECT_EQ(c->entries.size(), 8u);
  EXPECT_EQ(c->state.Commit, 8u);
  ASSERT_TRUE((*w)->Close().ok());
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver
