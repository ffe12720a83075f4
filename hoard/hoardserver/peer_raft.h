// The Raft callbacks the peer transport calls on the server (peers.cc).
#pragma once

#include "hoard/hoardserver/server.h"
#include "hoard/rafthttp/raft.h"
#include "hoard/rafthttp/transport.h"

namespace unicorv::hoard::hoardserver {

class HoardServer::PeerRaft final : public rafthttp::Raft {
 public:
  explicit PeerRaft(HoardServer* s) : s_(s) {}
  base::Status Process(std::stop_token cancel, const raft::raftpb::Message& m) override;
  bool IsIDRemoved(uint64_t id) override;
  void ReportUnreachable(uint64_t id) override;
  void ReportSnapshot(uint64_t id, rafthttp::SnapshotStatus status) override;

 private:
  HoardServer* const s_;
};

}  // namespace unicorv::hoard::hoardserver
