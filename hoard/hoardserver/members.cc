// Membership changes beyond the transport's peers (peers.cc): updating a
// member's peer URLs, the strict reconfiguration checks against the peer
// connections, and handing leadership to another member.
#include <algorithm>

#include "base/clock/clock.h"
#include "base/log.h"
#include "hoard/hoardserver/clock_deadline.h"
#include "hoard/hoardserver/cluster_util.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/hoardserver/membership/errors.h"
#include "hoard/hoardserver/server.h"
#include "hoard/pkg/logutil/duration.h"
#include "hoard/rafthttp/transport.h"

namespace unicorv::hoard::hoardserver {

namespace {

// A peer counts as connected for a reconfiguration only once its connection
// has held this long: one that just came back may drop again.
constexpr std::chrono::seconds kHealthInterval{5};

}  // namespace

// Resolves the caller's identity from the context's token under its deadline and cancellation; a
// failure there is returned as it stands. A context without auth info passes null on, so
// IsAdminPermitted decides that case too.
base::Status HoardServer::CheckMembershipPermission(const Context& ctx) {
  UNICORV_ASSIGN_OR_RETURN(auto ai, auth_->AuthInfoFromCtx(ctx.auth_token, ctx.deadline(), ctx.token(), ctx.owner));
  return auth_->IsAdminPermitted(ai ? &*ai : nullptr);
}

// The returned function captures this and reads transport_ on each call, so it must not outlive
// the server.
ActiveSince HoardServer::PeerActiveSince() {
  return [this](uint64_t id) { return transport_->ActiveSince(types::ID(id)); };
}

// Picks the error for a proposal that started at start and ran out of time, weighing when a leader
// was last seen against the election timeout. The atomic holds nanoseconds, which are cast to the
// clock's own unit before the comparison.
base::Status HoardServer::ProposalTimedOut(base::clock::Time start) {
  const std::chrono::nanoseconds seen(sh_.leader_seen_ns.load());
  return TimeoutCause(start, base::clock::Time(std::chrono::duration_cast<base::clock::Time::duration>(seen)),
                      cfg_.ElectionTimeout(), sh_.lead.load(), id_, PeerActiveSince(), cluster_->MemberIDs());
}

// Two separate tests, both skipped without strict_reconfig_check: the first counts started members
// in the stored membership, the second looks at live peer connections.
base::Status HoardServer::MayAddMember(const membership::Member& m) {
  if (!cfg_.strict_reconfig_check) return base::OkStatus();
  if (!cluster_->IsReadyToAddNewMember()) {
    base::LogWarning("not enough started members, rejecting member add {}", membership::MemberString(m, true));
    return ErrNotEnoughStartedMembers();
  }
  // With a five second interval, a check at second 100 asks for connections held since second 95;
  // a peer back since second 97 is too recent.
  auto since = base::clock::RealClock::Get().Now() - kHealthInterval;
  if (!IsConnectedFullySince(PeerActiveSince(), since, id_, cluster_->MemberIDs())) {
    base::LogWarning("not healthy for reconfigure, rejecting member add {}", membership::MemberString(m, true));
    return ErrUnhealthyCluster();
  }
  return base::OkStatus();
}

// The connection test differs from the one for adding: it is given the id to be removed, because
// what matters is the quorum among the members that stay.
base::Status HoardServer::MayRemoveMember(uint64_t id) {
  if (!cfg_.strict_reconfig_check) return base::OkStatus();
  if (!cluster_->IsReadyToRemoveMember(id)) {
    base::LogWarning("not enough started members, rejecting remove member {}", membership::IDString(id));
    return ErrNotEnoughStartedMembers();
  }
  auto since = base::clock::RealClock::Get().Now() - kHealthInterval;
  if (!RemovalKeepsActiveQuorum(PeerActiveSince(), since, id_, cluster_->MemberIDs(), id)) {
    base::LogWarning("reconfigure breaks active quorum, rejecting remove member {}", membership::IDString(id));
    return ErrUnhealthyCluster();
  }
  return base::OkStatus();
}

// The member built here carries only an id and peer URLs. Sorting them makes the proposed change
// independent of the order in which the caller listed them.
base::Status HoardServer::UpdateMember(const Context& ctx, uint64_t id, std::vector<std::string> peer_urls) {
  UNICORV_RETURN_IF_ERROR(CheckMembershipPermission(ctx));
  std::sort(peer_urls.begin(), peer_urls.end());
  membership::Member m;
  m.set_id(id);
  for (const auto& u : peer_urls) m.add_peerurls(u);
  // No quorum check: moving a member that is down is what updates are for.
  raft::ConfChange cc;
  cc.Type = raft::raftpb::ConfChangeUpdateNode;
  cc.NodeID = id;
  cc.Context = membership::MemberToJSON(m);
  return ConfigureAndAwait(ctx, std::move(cc));
}

// A non-leader and a single member have nothing to hand over, so both return OK and a stop can go
// on. Otherwise the longest connected other member is chosen; when none is connected the result is
// ErrUnhealthyCluster.
base::Status HoardServer::TransferLeadership() {
  if (!IsLeader()) {
    base::LogInfo("skipped leadership transfer for stopping non-leader member");
    return base::OkStatus();
  }
  if (!IsMultiNode()) {
    base::LogInfo("skipped leadership transfer for single member cluster");
    return base::OkStatus();
  }
  std::vector<uint64_t> others = cluster_->MemberIDs();
  // This member must leave the list, or it could be picked as its own successor.
  std::erase(others, id_);
  std::optional<uint64_t> to = LongestConnected(PeerActiveSince(), others);
  if (!to) return ErrUnhealthyCluster();
  return MoveLeader(Context(raft::Context::WithTimeout(cfg_.ReqTimeout())), *to);
}

// Asks raft for the transfer, then waits until sh_.lead shows the transferee. TransferLeadership
// gives no result here, so the observed leader is the only sign of success.
base::Status HoardServer::MoveLeader(const Context& ctx, uint64_t transferee) {
  uint64_t lead = sh_.lead.load();
  if (lead == transferee) return base::OkStatus();
  base::LogInfo("{} starts leadership transfer from {} to {}", membership::IDString(id_), membership::IDString(lead),
                membership::IDString(transferee));
  auto start = clock_.SteadyNow();
  node_->TransferLeadership(ctx, lead, transferee);
  auto limit = ctx.deadline() ? OnClock(clock_, *ctx.deadline()) : start + cfg_.ReqTimeout();
  // Joins the caller's cancellation and the server's stop into one token for the wait. It is
  // declared before the callbacks that refer to it, so it is destroyed after them.
  std::stop_source both;
  std::stop_callback on_cancel(ctx.token(), [&] { both.request_stop(); });
  std::stop_callback on_stop(stopping_.get_token(), [&] { both.request_stop(); });
  ClockDeadline until(clock_, limit, both.get_token());
  bool moved;
  {
    // The leader is compared under lead_mu, the mutex that lead_cv waits with.
    base::MutexLock lock(sh_.lead_mu);
    auto led = [&]() REQUIRES(sh_.lead_mu) { return sh_.lead.load() == transferee; };
    moved = until.deadline() ? sh_.lead_cv.WaitUntil(lock, until.token(), *until.deadline(), led)
                             : sh_.lead_cv.Wait(lock, until.token(), led);
  }
  // A failed wait does not say why it ended, so the causes are tested in order: server stop, then
  // cancellation, and a timeout if neither was requested.
  if (!moved) {
    if (stopping_.stop_requested()) return ErrServerStopped();
    if (ctx.token().stop_requested()) return ErrRequestCancelled();
    return ErrTimedOutLeaderTransfer();
  }
  base::LogInfo("{} finished leadership transfer from {} to {} (took {})", membership::IDString(id_),
                membership::IDString(lead), membership::IDString(transferee),
                pkg::logutil::DurationString(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.SteadyNow() - start)));
  return base::OkStatus();
}

}  // namespace unicorv::hoard::hoardserver
