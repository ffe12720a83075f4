/*
 * Tracks read requests by context. AddRequest enters a context in both the map and the queue,
 * RecvAck gathers acknowledging nodes in the map, and Advance releases from the queue's front.
 * Both containers must hold the same contexts, as Advance panics on a queued one that the map
 * lacks.
 */
#include "hoard/raft/read_only.h"

#include "hoard/raft/logger.h"

namespace unicorv::hoard::raft {

namespace {
std::string ContextOf(const raftpb::Message& m) {
  if (m.Entries.empty() || !m.Entries[0].Data) return std::string();
  return *m.Entries[0].Data;
}
}  // namespace

void ReadOnly::AddRequest(uint64_t index, const raftpb::Message& m) {
  std::string ctx = ContextOf(m);
  if (pendingReadIndex.count(ctx)) return;
  pendingReadIndex.emplace(ctx, ReadIndexStatus{m, index, {}});
  readIndexQueue.push_back(std::move(ctx));
}

size_t ReadOnly::RecvAck(const raftpb::Message& m) {
  auto it = pendingReadIndex.find(m.Context.value_or(std::string()));
  if (it == pendingReadIndex.end()) return 0;
  it->second.acks.insert(m.From);
  // The set counts a node that answers twice once.
  return it->second.acks.size() + 1;
}

std::vector<ReadIndexStatus> ReadOnly::Advance(const raftpb::Message& m) {
  const std::string ctx = m.Context.value_or(std::string());
  size_t i = 0;
  bool found = false;
  for (const std::string& okctx : readIndexQueue) {
    ++i;
    if (!pendingReadIndex.count(okctx)) {
      GetLogger()->Panic("cannot find corresponding read state from pending map");
    }
    if (okctx == ctx) {
      found = true;
      break;
    }
  }
  std::vector<ReadIndexStatus> rss;
  if (!found) return rss;
  // With a, b and c queued and b confirmed, i is 2: a and b go out oldest first, and c waits.
  for (size_t k = 0; k < i; ++k) {
    auto it = pendingReadIndex.find(readIndexQueue.front());
    rss.push_back(std::move(it->second));
    pendingReadIndex.erase(it);
    readIndexQueue.pop_front();
  }
  return rss;
}

std::string ReadOnly::LastPendingRequestCtx() const {
  return readIndexQueue.empty() ? std::string() : readIndexQueue.back();
}

}  // namespace unicorv::hoard::raft
