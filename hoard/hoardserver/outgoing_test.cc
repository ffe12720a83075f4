/*
 * Runs PrepareOutgoing over small batches, then compares the targets left in the list and those of
 * the snapshots taken out, both in order.
 */
#include "hoard/hoardserver/outgoing.h"

#include <gtest/gtest.h>

namespace unicorv::hoard::hoardserver {
namespace {

using raft::raftpb::Message;
using raft::raftpb::MessageType;

// Index does not affect the outcome; it only shows which append response is newer.
Message M(MessageType t, uint64_t to, uint64_t index = 0) {
  Message m;
  m.Type = t;
  m.To = to;
  m.Index = index;
  return m;
}

TEST(PrepareOutgoing, KeepsTheNewestAppendResponseClearsRemovedAndTakesOutSnapshots) {
  struct Case {
    const char* name;
    std::vector<Message> in;
    std::vector<uint64_t> want_to;  // targets left in the list, in order
    std::vector<uint64_t> want_snap_to;
  } cases[] = {
      {"older append responses are not sent",
       {M(raft::raftpb::MsgAppResp, 1, 5), M(raft::raftpb::MsgHeartbeatResp, 1), M(raft::raftpb::MsgAppResp, 1, 6),
        M(raft::raftpb::MsgAppResp, 1, 7)},
       {0, 1, 0, 1},
       {}},
      {"messages to a removed member are not sent",
       {M(raft::raftpb::MsgApp, 2), M(raft::raftpb::MsgApp, 9), M(raft::raftpb::MsgHeartbeat, 9)},
       {2, 0, 0},
       {}},
      {"a removed target's newest response still hides the older ones",
       {M(raft::raftpb::MsgAppResp, 1, 5), M(raft::raftpb::MsgAppResp, 9, 6)},
       {0, 0},
       {}},
      {"snapshots leave the list; one to a removed member is dropped",
       {M(raft::raftpb::MsgSnap, 2), M(raft::raftpb::MsgApp, 3), M(raft::raftpb::MsgSnap, 9), M(raft::raftpb::MsgSnap, 3)},
       {3},
       {2, 3}},
      {"an empty batch", {}, {}, {}},
  };
  // Not const, because PrepareOutgoing edits the batch in place. In the first case the walk starts
  // at index 7, which keeps target 1; indexes 6 and 5 get 0 and the heartbeat response is
  // untouched, giving 0, 1, 0, 1.
  for (auto& c : cases) {
    // Member 9 is the removed one throughout. Its response still counts as the newest, so the
    // older one to member 1 is cleared too.
    auto snaps = PrepareOutgoing(c.in, [](uint64_t id) { return id == 9; });
    std::vector<uint64_t> to, snap_to;
    for (const auto& m : c.in) to.push_back(m.To);
    for (const auto& m : snaps) {
      EXPECT_EQ(m.Type, raft::raftpb::MsgSnap) << c.name;
      snap_to.push_back(m.To);
    }
    EXPECT_EQ(to, c.want_to) << c.name;
    EXPECT_EQ(snap_to, c.want_snap_to) << c.name;
  }
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver
