// The leader's tracker of read-index requests awaiting confirmation that it
// is still the leader.
//
// Thread safety: none; owned by the state machine on the node's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hoard/raft/raftpb/raft.h"

namespace unicorv::hoard::raft {

enum ReadOnlyOption : int {
  // Answer after a heartbeat round that a quorum acknowledged.
  ReadOnlyQuorum = 0,
  // Answer at once from the leader's commit index, relying on the leader
  // lease; requires check-quorum (refused at configuration validation).
  ReadOnlyLease = 1,
};

struct ReadIndexStatus {
  raftpb::Message req;
  uint64_t index = 0;
  std::unordered_set<uint64_t> acks;
};

class ReadOnly {
 public:
  explicit ReadOnly(ReadOnlyOption option) : option(option) {}

  // Registers a request at commit index `index`; a context already pending is
  // left alone so it is answered once.
  void AddRequest(uint64_t index, const raftpb::Message& m);
  // Records a heartbeat acknowledgement; returns acks + 1 (the leader itself),
  // or 0 for an unknown context.
  size_t RecvAck(const raftpb::Message& m);
  // Releases every request up to and including the response's context.
  std::vector<ReadIndexStatus> Advance(const raftpb::Message& m);
  std::string LastPendingRequestCtx() const;

  ReadOnlyOption option;
  std::unordered_map<std::string, ReadIndexStatus> pendingReadIndex;
  std::deque<std::string> readIndexQueue;
};

}  // namespace unicorv::hoard::raft
