// What the stages of a write share inside the server's own files: the batch
// the Raft driver hands to the applier host, and the sizes both go by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hoard/hoardserver/server.h"

namespace unicorv::hoard::hoardserver {

inline constexpr uint64_t kCatchUpEntries = 5000;
// Answers up to this many are delivered on the apply worker when nothing is
// queued for the answer workers, and make one answer worker's share.
inline constexpr size_t kInlineAnswers = 4;
inline constexpr size_t kAnswerWorkers = 4;
// A batch of at most this many entries is applied on the Raft loop, right
// after its log write, when the apply worker has nothing to do: waking the
// worker would cost a lone proposer more than the apply itself.
inline constexpr size_t kInlineApplyEntries = 4;

struct HoardServer::ApplyBatch {
  std::vector<raft::Entry> entries;
  raft::raftpb::Snapshot snapshot;
  pkg::wait::Notifier<> raft_done;  // the log write ended
  bool persisted = false;  // it succeeded (set before raft_done)
};

}  // namespace unicorv::hoard::hoardserver
