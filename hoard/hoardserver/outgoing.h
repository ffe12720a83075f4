// Readying a Raft batch's messages for the peer transport.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "hoard/raft/raftpb/raft.h"

namespace unicorv::hoard::hoardserver {

// Walks `msgs` from the newest to the oldest: a message to a removed member
// gets target 0 (the transport skips those), of several append responses only
// the newest keeps its target, and snapshot messages are taken out (they go
// with a database snapshot, made later) and returned in their order.
std::vector<raft::raftpb::Message> PrepareOutgoing(std::vector<raft::raftpb::Message>& msgs,
                                                   const std::function<bool(uint64_t)>& is_removed);

}  // namespace unicorv::hoard::hoardserver
