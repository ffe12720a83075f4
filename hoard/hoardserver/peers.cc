// The server's side of the peer transport: the Raft callbacks the transport
// calls, and the peers it keeps for the other members.
#include "base/log.h"
#include "hoard/hoardserver/peer_raft.h"
#include "hoard/rafthttp/transport.h"

namespace unicorv::hoard::hoardserver {

base::Status HoardServer::PeerRaft::Process(std::stop_token cancel, const raft::raftpb::Message& m) {
  // A removed member must learn it is out, not take part in elections.
  if (s_->cluster_->IsIDRemoved(m.From)) return rafthttp::ErrProcessFromRemovedMember();
  return s_->node_->Step(raft::Context(std::move(cancel)), m);
}

bool HoardServer::PeerRaft::IsIDRemoved(uint64_t id) { return s_->cluster_->IsIDRemoved(id); }

void HoardServer::PeerRaft::ReportUnreachable(uint64_t id) { s_->node_->ReportUnreachable(id); }

void HoardServer::PeerRaft::ReportSnapshot(uint64_t id, rafthttp::SnapshotStatus status) {
  s_->node_->ReportSnapshot(id, status == rafthttp::SnapshotStatus::kFinished ? raft::SnapshotFinished
                                                                              : raft::SnapshotFailed);
}

base::Status HoardServer::SetUpTransport() {
  peer_raft_ = std::make_unique<PeerRaft>(this);
  transport_ = std::make_unique<rafthttp::Transport>();
  transport_->ID = types::ID(id_);
  if (!cfg_.peer_urls.empty()) {
    UNICORV_ASSIGN_OR_RETURN(transport_->URLs, types::NewURLs(cfg_.peer_urls));
  }
  transport_->ClusterID = types::ID(cluster_->ID());
  transport_->raft = peer_raft_.get();
  transport_->Snapshotter = snapshotter_.get();
  transport_->ServerStats = sstats_.get();
  transport_->LeaderStats = lstats_.get();
  transport_->ErrorC = std::make_shared<rafthttp::ErrorChan>(1);
  transport_->IsMemberFn = [this](types::ID id) { return cluster_->MemberByID(id.value).has_value(); };
  return base::OkStatus();
}

base::Status HoardServer::StartTransport() {
  UNICORV_RETURN_IF_ERROR(transport_->Start().WithContext("peer transport"));
  for (const auto& m : cluster_->Members()) {
    if (m.id() == id_) continue;
    std::vector<std::string> urls(m.peerurls().begin(), m.peerurls().end());
    if (base::Status st = transport_->AddPeer(types::ID(m.id()), urls); !st.ok()) {
      return st.WithContext("adding peer " + membership::IDString(m.id()));
    }
  }
  return base::OkStatus();
}

base::http::Handler HoardServer::RaftHandler() { return transport_->Handler(); }

void HoardServer::SendToPeers(std::vector<raft::raftpb::Message>& msgs) {
  if (msgs.empty()) return;
  std::erase_if(msgs, [this](const raft::raftpb::Message& m) {
    if (m.Type != raft::raftpb::MsgSnap) return false;
    // Followers too far behind for the log need a snapshot of the backend,
    // which is not sent yet: raft retries once told.
    UNICORV_V(2)("not sending a snapshot to {}", membership::IDString(m.To));
    node_->ReportSnapshot(m.To, raft::SnapshotFailed);
    return true;
  });
  transport_->Send(msgs);
}

void HoardServer::StopTransport() {
  if (transport_) (void)transport_->Stop();
}

}  // namespace unicorv::hoard::hoardserver
