#include "hoard/hoardserver/outgoing.h"

#include <algorithm>

namespace unicorv::hoard::hoardserver {

std::vector<raft::raftpb::Message> PrepareOutgoing(std::vector<raft::raftpb::Message>& msgs,
                                                   const std::function<bool(uint64_t)>& is_removed) {
  std::vector<raft::raftpb::Message> snaps;
  bool resp_kept = false;
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->To != 0 && is_removed(it->To)) it->To = 0;
    if (it->Type == raft::raftpb::MsgAppResp) {
      // A newer response acknowledges everything an older one did.
      if (resp_kept) it->To = 0;
      resp_kept = true;
    }
  }
  std::erase_if(msgs, [&snaps](raft::raftpb::Message& m) {
    if (m.Type != raft::raftpb::MsgSnap) return false;
    // One for a removed member is never sent: no database snapshot for it.
    if (m.To != 0) snaps.push_back(std::move(m));
    return true;
  });
  return snaps;
}

}  // namespace unicorv::hoard::hoardserver
