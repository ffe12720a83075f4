// The server's side of the peer transport: the Raft callbacks the transport
// calls, and the peers it keeps for the other members.
#include "base/clock/clock.h"
#include "base/log.h"
#include "hoard/hoardserver/clock_deadline.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/hoardserver/membership/errors.h"
#include "hoard/hoardserver/peer_raft.h"
#include "hoard/rafthttp/transport.h"

namespace unicorv::hoard::hoardserver {

// The removal check comes first, so a message from a removed member reaches neither the statistics
// nor the node.
base::Status HoardServer::PeerRaft::Process(std::stop_token cancel, const raft::raftpb::Message& m) {
  // A removed member must learn it is out, not take part in elections.
  if (s_->cluster_->IsIDRemoved(m.From)) {
    base::LogWarning("reject message from removed member {}", types::ID(m.From).String());
    return rafthttp::ErrProcessFromRemovedMember();
  }
  // What the member's statistics report: its leader and what it received.
  if (m.Type == raft::raftpb::MsgApp) {
    s_->sstats_->RecvAppendReq(types::ID(m.From).String(), static_cast<int>(m.Size()));
  }
  // The transport's cancel token travels with the step, so giving up on the request also ends a
  // wait inside the node.
  return s_->node_->Step(raft::Context(std::move(cancel)), m);
}

bool HoardServer::PeerRaft::IsIDRemoved(uint64_t id) { return s_->cluster_->IsIDRemoved(id); }

void HoardServer::PeerRaft::ReportUnreachable(uint64_t id) { s_->node_->ReportUnreachable(id); }

void HoardServer::PeerRaft::ReportSnapshot(uint64_t id, rafthttp::SnapshotStatus status) {
  // Any status other than kFinished is passed on as a failure.
  s_->node_->ReportSnapshot(id, status == rafthttp::SnapshotStatus::kFinished ? raft::SnapshotFinished
                                                                              : raft::SnapshotFailed);
}

// Only fills in the transport; StartTransport sets it running. The id, cluster, snapshotter and
// statistics must exist by now, since the transport is given raw pointers to them or values read
// from them, and those objects must outlive its use of them.
base::Status HoardServer::SetUpTransport() {
  peer_raft_ = std::make_unique<PeerRaft>(this);
  transport_ = std::make_unique<rafthttp::Transport>();
  transport_->ID = types::ID(id_);
  // With no peer URLs configured the field keeps its initial value and nothing is parsed.
  if (!cfg_.peer_urls.empty()) {
    UNICORV_ASSIGN_OR_RETURN(transport_->URLs, types::NewURLs(cfg_.peer_urls));
  }
  transport_->ClusterID = types::ID(cluster_->ID());
  transport_->TLSInfo = cfg_.peer_tls;
  transport_->DialTimeout = cfg_.PeerDialTimeout();
  transport_->raft = peer_raft_.get();
  transport_->Snapshotter = snapshotter_.get();
  transport_->ServerStats = sstats_.get();
  transport_->LeaderStats = lstats_.get();
  transport_->ErrorC = std::make_shared<rafthttp::ErrorChan>(1);
  // Looks in the live cluster at each call, so members added or removed later are seen.
  transport_->IsMemberFn = [this](types::ID id) { return cluster_->MemberByID(id.value).has_value(); };
  transport_->MaxSnapshotBytes = cfg_.max_snapshot_bytes;
  transport_->CheckSnapshotDB = [this](const std::string& path) { return CheckSnapshotDB(path); };
  return base::OkStatus();
}

// Needs SetUpTransport to have run. The first address refused ends the start, with the member's ID
// in the error.
base::Status HoardServer::StartTransport() {
  UNICORV_RETURN_IF_ERROR(transport_->Start().WithContext("peer transport"));
  // The joined cluster's members as remotes first: the peer added for the
  // same member then keeps its remote, the other way round none is added.
  for (const auto& m : joined_members_) {
    if (m.id() == id_) continue;
    std::vector<std::string> urls(m.peerurls().begin(), m.peerurls().end());
    if (base::Status st = transport_->AddRemote(types::ID(m.id()), urls); !st.ok()) {
      return st.WithContext("adding remote " + membership::IDString(m.id()));
    }
  }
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

void HoardServer::CutPeer(uint64_t id) { transport_->CutPeer(types::ID(id)); }
void HoardServer::MendPeer(uint64_t id) { transport_->MendPeer(types::ID(id)); }
void HoardServer::PauseSending() { transport_->Pause(); }
void HoardServer::ResumeSending() { transport_->Resume(); }

std::vector<uint64_t> HoardServer::RemotesForTest() {
  std::vector<uint64_t> ids;
  for (types::ID id : transport_->RemoteIDs()) ids.push_back(id.value);
  return ids;
}

void HoardServer::StopTransport() {
  // The pointer is null if the server stops before SetUpTransport got that far.
  if (transport_) (void)transport_->Stop();
}

base::Status HoardServer::RemoveMember(const Context& ctx, uint64_t id) {
  UNICORV_RETURN_IF_ERROR(CheckMembershipPermission(ctx));
  // Asked before the lookup below: a removed ID is no longer a member either, so the other order
  // would report it as not found.
  if (cluster_->IsIDRemoved(id)) return membership::ErrIDRemoved();
  if (!cluster_->MemberByID(id)) return membership::ErrIDNotFound();
  UNICORV_RETURN_IF_ERROR(MayRemoveMember(id));
  raft::ConfChange cc;
  cc.Type = raft::raftpb::ConfChangeRemoveNode;
  cc.NodeID = id;
  return ConfigureAndAwait(ctx, std::move(cc));
}

base::Result<membership::Member> HoardServer::AddMember(const Context& ctx,
                                                        const std::vector<std::string>& peer_urls) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 base::clock::RealClock::Get().Now().time_since_epoch()).count();
  // The name stays empty until the new member publishes its own. The member is returned so that
  // the caller learns its ID.
  membership::Member m = membership::NewMember("", peer_urls, "", now);
  UNICORV_RETURN_IF_ERROR(AddMember(ctx, m));
  return m;
}

base::Status HoardServer::AddMember(const Context& ctx, const membership::Member& m) {
  UNICORV_RETURN_IF_ERROR(CheckMembershipPermission(ctx));
  UNICORV_RETURN_IF_ERROR(MayAddMember(m));
  raft::ConfChange cc;
  cc.Type = raft::raftpb::ConfChangeAddNode;
  cc.NodeID = m.id();
  // The whole member travels as JSON inside the change, and its id and NodeID both come from the
  // same object.
  cc.Context = membership::MemberToJSON(m);
  return ConfigureAndAwait(ctx, std::move(cc));
}

// Proposes a membership change and blocks until it is applied, refused, timed out or cancelled. A
// waiter is registered under a fresh ID, and the apply side answers through that ID. On the
// failure paths after registration the ID is triggered with no value, which forgets the waiter.
base::Status HoardServer::ConfigureAndAwait(const Context& ctx, raft::ConfChange cc) {
  // Held until this function returns, so the whole wait counts as work in progress at the gate.
  base::Gate::Pass pass = gate().Enter();
  if (!pass) return ErrServerStopped();
  if (sh_.Faulted()) return StorageFault();
  // What the apply pipeline could not carry out is never proposed.
  UNICORV_RETURN_IF_ERROR(membership::CheckChangeShape(cc));
  cc.ID = req_id_gen_->Next();
  // Registered before proposing: a change applied quickly would otherwise find nobody waiting, and
  // its answer would be lost.
  auto n = sh_.w.Register(cc.ID);
  auto limit = clock_.SteadyNow() + cfg_.ReqTimeout();
  // The earlier limit wins. With a request time-out of 5 s and a caller that has 2 s left, the
  // wait ends after 2 s. The caller's deadline is first carried over to the server's clock so that
  // the two can be compared.
  if (ctx.deadline()) limit = std::min(limit, OnClock(clock_, *ctx.deadline()));
  // Joins the caller's cancellation and the server's stop into one token. It is declared before
  // the callbacks that refer to it, so they are unregistered before it goes.
  std::stop_source both;
  std::stop_callback on_cancel(ctx.token(), [&] { both.request_stop(); });
  std::stop_callback on_stop(stopping_.get_token(), [&] { both.request_stop(); });
  ClockDeadline until(clock_, limit, both.get_token());
  // A change that times out is told apart by its likely cause, as writes are.
  const base::clock::Time start = clock_.Now();
  if (base::Status st = node_->ProposeConfChange(until.Context(), cc); !st.ok()) {
    sh_.w.Trigger(cc.ID, std::nullopt);
    // A stop is reported as such even if the proposal failed with another error while the server
    // was going down.
    if (base::Is(st, raft::kErrNodeStopped) || stopping_.stop_requested()) return ErrServerStopped();
    return until.Explain(st);
  }
  switch (n->Wait(until.deadline(), until.token())) {
    case pkg::wait::Notifier<Applied>::Outcome::kDelivered:
      break;
    case pkg::wait::Notifier<Applied>::Outcome::kDeadline:
      sh_.w.Trigger(cc.ID, std::nullopt);
      return ProposalTimedOut(start);
    case pkg::wait::Notifier<Applied>::Outcome::kStopped:
      sh_.w.Trigger(cc.ID, std::nullopt);
      // The token does not tell who stopped the wait, so the sources are asked in turn, the caller
      // first.
      if (ctx.token().stop_requested()) return ErrRequestCancelled();
      // A fake clock's deadline stops the wait.
      return stopping_.stop_requested() ? ErrServerStopped() : ProposalTimedOut(start);
  }
  auto v = n->Take();
  // An empty value means the registration was ended without an answer.
  if (!v) return ErrServerStopped();
  // The answer is either a bare status or an apply result carrying its own error; what is returned
  // is that status or error, which may be OK.
  if (auto* st = std::get_if<base::Status>(&*v)) return *st;
  if (auto* ar = std::get_if<ApplyResult>(&*v)) return ar->err;
  return base::OkStatus();
}

base::Status HoardServer::RemovedError() const {
  base::MutexLock lock(removed_mu_);
  return removed_;
}

// Keeps the first reason and ignores later calls, so the log lines and the stop request happen
// once. The reason must be an error, because an OK status in removed_ means not removed.
void HoardServer::OnRemoved(const base::Status& why) {
  {
    base::MutexLock lock(removed_mu_);
    if (!removed_.ok()) return;
    removed_ = why;
  }
  base::LogError("{}", why.message());
  // It never rejoins with this identity: only a new, empty member can.
  base::LogInfo("the data-dir used by this member must be removed.");
  // Called after the lock is released, so code run by the stop can call RemovedError without
  // deadlock, and it finds the reason already set.
  RequestStop();
}

}  // namespace unicorv::hoard::hoardserver
