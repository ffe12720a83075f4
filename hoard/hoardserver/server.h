// The store server of one member: bootstraps a new one-member cluster or
// restarts from its data directory (log, snapshot files, backend), drives
// its Raft node, applies committed entries strictly in log order on one
// apply worker, and answers version-3 requests: writes through the log,
// reads locally after a linearizable read point.
//
// Durability: the apply worker applies a batch only after the Raft thread
// has made it durable in the write-ahead log, so neither an answer nor the
// backend ever runs ahead of the log.
//
// Storage faults (docs/ARCHITECTURE.md): a failed log write or sync, or a
// failed snapshot save, turns the server read-only with a sticky error
// (StorageFault); a failed backend commit stops it. A full disk only
// refuses writes (ErrNoDiskSpace) until space is freed.
//
// Lifecycle: a base::Service. Once stopping, request operations are refused
// with ErrServerStopped (the gate); requests already waiting end with it when
// the teardown stops the node; Wait answers once the backend is closed.
//
// Thread safety: the request operations may be called from any thread once
// Start has returned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "base/service.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/stop.h"
#include "hoard/alarm/alarms.h"
#include "hoard/auth/store.h"
#include "hoard/compactor/compactor.h"
#include "hoard/hoardserver/api/capability.h"
#include "hoard/hoardserver/apply.h"
#include "hoard/hoardserver/cluster_util.h"
#include "hoard/hoardserver/config.h"
#include "hoard/hoardserver/context.h"
#include "hoard/hoardserver/stages.h"
#include "hoard/hoardserver/token_waits.h"
#include "hoard/hoardserver/v2_apply.h"
#include "hoard/hoardserver/vars.h"
#include "hoard/hoardserver/hoardserverpb/auth_calls.h"
#include "hoard/hoardserver/hoardserverpb/raft_internal.pb.h"
#include "hoard/hoardserver/hoardserverpb/rpc.pb.h"
#include "hoard/hoardserver/membership/cluster.h"
#include "hoard/hoardserver/stats/stats.h"
#include "hoard/lease/lessor.h"
#include "hoard/mvcc/backend/backend.h"
#include "hoard/mvcc/watchable_store.h"
#include "hoard/pkg/fileutil/fileutil.h"
#include "hoard/pkg/idutil/idutil.h"
#include "hoard/pkg/wait/periodic.h"
#include "hoard/pkg/wait/wait.h"
#include "hoard/raft/node.h"
#include "hoard/raft/storage.h"
#include "hoard/snap/snapshotter.h"
#include "hoard/store/store.h"
#include "hoard/version/version.h"
#include "hoard/wal/wal.h"

namespace unicorv::hoard::rafthttp {
class Transport;
}  // namespace unicorv::hoard::rafthttp

namespace unicorv::hoard::hoardserver {


class Applier;
class Proposer;
class RaftDriver;

// Composes the stages of a write (proposer.h, raft_driver.h,
// applier_host.h) over the stores it owns, and starts and stops them.
class HoardServer : public base::Service, public mvcc::ConsistentIndexGetter, public alarm::BackendGetter,
                    private StageHost {
 public:
  // Builds a non-running server: a new member when the log directory holds
  // no log, otherwise a restart from snapshot, log and backend.
  static base::Result<std::unique_ptr<HoardServer>> New(ServerConfig cfg);
  ~HoardServer() override;

  // Start: Raft, the run loop and the background threads; publishes this
  // member's name and client URLs (ReadyNotify fires once applied).
  // Stop: queued apply jobs run to their end, then everything is closed.
  const base::Notification& ReadyNotify() const { return ready_; }
  // The storage fault that made the server read-only or stopped it; OK
  // while the storage is sound. Once set it stays.
  base::Status StorageFault() const;

  // Version-3 requests. Errors are the values of errors.h or those of the
  // key space and lessor.
  base::Result<pb::RangeResponse> Range(const Context& ctx, const pb::RangeRequest& r);
  base::Result<pb::PutResponse> Put(const Context& ctx, const pb::PutRequest& r);
  base::Result<pb::DeleteRangeResponse> DeleteRange(const Context& ctx, const pb::DeleteRangeRequest& r);
  base::Result<pb::TxnResponse> Txn(const Context& ctx, const pb::TxnRequest& r);
  base::Result<pb::CompactionResponse> Compact(const Context& ctx, const pb::CompactionRequest& r);
  base::Result<pb::LeaseGrantResponse> LeaseGrant(const Context& ctx, pb::LeaseGrantRequest r);
  base::Result<pb::LeaseRevokeResponse> LeaseRevoke(const Context& ctx, const pb::LeaseRevokeRequest& r);
  // The remaining TTL in seconds.
  base::Result<int64_t> LeaseRenew(const Context& ctx, int64_t id);
  base::Result<pb::LeaseTimeToLiveResponse> LeaseTimeToLive(const Context& ctx, const pb::LeaseTimeToLiveRequest& r);
  base::Result<pb::AlarmResponse> Alarm(const Context& ctx, const pb::AlarmRequest& r);
  mvcc::WatchableStore& Watchable() { return *kv_; }

  // The same operations without a thread held while the request waits for
  // the log or a read point; the blocking forms above wait on these. Each
  // ends at the request time-out or the context's deadline ("request timed
  // out"), when the context is cancelled ("request cancelled") or when the
  // server stops ("server stopped"), whichever comes first.
  void RangeAsync(const Context& ctx, const pb::RangeRequest& r, Completion<pb::RangeResponse> done);
  void PutAsync(const Context& ctx, const pb::PutRequest& r, Completion<pb::PutResponse> done);
  // The put in `entry` (nothing else set in it), proposed as that entry.
  void PutAsync(const Context& ctx, std::shared_ptr<pb::InternalRaftRequest> entry,
                Completion<pb::PutResponse> done);
  void DeleteRangeAsync(const Context& ctx, const pb::DeleteRangeRequest& r, Completion<pb::DeleteRangeResponse> done);
  void TxnAsync(const Context& ctx, const pb::TxnRequest& r, Completion<pb::TxnResponse> done);
  // The request `r` holds unchanged until `done` has run: a write is
  // proposed from it as it is, not from a copy in the log entry.
  void TxnAsync(const Context& ctx, std::shared_ptr<const pb::TxnRequest> r, Completion<pb::TxnResponse> done);
  void LeaseGrantAsync(const Context& ctx, pb::LeaseGrantRequest r, Completion<pb::LeaseGrantResponse> done);
  void LeaseRevokeAsync(const Context& ctx, const pb::LeaseRevokeRequest& r, Completion<pb::LeaseRevokeResponse> done);
  void AlarmAsync(const Context& ctx, const pb::AlarmRequest& r, Completion<pb::AlarmResponse> done);

  // Authentication and its administration. Passwords are hashed here,
  // before the proposal, so the log never holds one in the clear.
#define UNICORV_HS_AUTH_DECL(Method, Req, Resp, field, retry) \
  base::Result<pb::Resp> Method(const Context& ctx, const pb::Req& r);
  UNICORV_HOARD_AUTH_CALLS(UNICORV_HS_AUTH_DECL)
#undef UNICORV_HS_AUTH_DECL
  hoard::auth::AuthStore& AuthStore() { return *auth_; }

  // Version-2 requests. POST, PUT, DELETE and GET with Quorum (as "QGET") go
  // through the log and are answered once applied here; GET (a watch when
  // Wait is set) and HEAD are answered from the local tree. Any other method
  // answers ErrUnknownMethod and proposes nothing. The request's ID is
  // assigned here. Blocks; any thread.
  V2Response Do(const Context& ctx, pb::Request r);
  store::Store& V2Store() { return *v2store_; }
  membership::RaftCluster& Cluster() { return *cluster_; }
  // This member's statistics; the leader's view of its followers only while
  // this member leads.
  std::string SelfStatsJSON() { return sstats_->JSON(); }
  std::optional<std::string> LeaderStatsJSON();
  // The auth store's wait for a token's log index: the request's deadline
  // and the request timeout bound it, the places are shared out by caller
  // (TokenWaits), and an index far past the committed one is refused at once.
  bool WaitTokenIndex(uint64_t index, hoard::auth::Deadline deadline, std::stop_token cancel,
                      const base::ShareOwner& owner);
  // Whether the request's token must wait for its index: false with none,
  // a malformed one, or one whose index is applied or far off (the token
  // check then answers at once).
  bool TokenWaitsFor(const Context& ctx);
  // The same wait holding no thread, for a request served without one:
  // `then` runs later, from a pool's thread, with OK once the index is
  // applied (the request is then served again, its token check waiting no
  // more), else with the token's refusal, as the blocking wait ends.
  void AwaitTokenIndex(const Context& ctx, std::function<void(base::Status)> then);
  // The places of the token waits (for tests).
  TokenWaits& TokenWaitsForTest() { return *token_waits_; }
  // When a token's wait ends at the latest: the request's deadline, the
  // request time-out at most.
  base::clock::SteadyTime TokenWaitEnd(hoard::auth::Deadline deadline);
  // Fires once everything committed when it was called has been applied.
  std::shared_ptr<pkg::wait::Notifier<>> ApplyWaitNotify() { return sh_.apply_wait.Wait(sh_.committed_index.load()); }

  // Takes a member out of the cluster through the log; answers once the
  // change is applied here. Errors: the membership's (unknown or removed
  // ID), ErrNotEnoughStartedMembers when the removal would leave too few
  // started members for a quorum, and the request path's time-out, stop and
  // cancellation. A member that is removed stops (RemovedError).
  base::Status RemoveMember(const Context& ctx, uint64_t id);
  // Adds a member with these peer URLs (its ID from them and the time)
  // through the log; answers it once the change is applied here. Errors:
  // the membership's (taken peer URL), ErrNotEnoughStartedMembers while a
  // member has not started, and the request path's.
  base::Result<membership::Member> AddMember(const Context& ctx, const std::vector<std::string>& peer_urls);
  // The same for a member whose ID the caller made.
  base::Status AddMember(const Context& ctx, const membership::Member& m);
  // Replaces a member's peer URLs through the log (no quorum check: a member
  // that is down may be moved); answers once applied here. Errors: the auth
  // store's for a caller who is not root (with authentication on, as for
  // additions and removals), the membership's (unknown or removed ID, a
  // peer URL of another member) and the request path's.
  base::Status UpdateMember(const Context& ctx, uint64_t id, std::vector<std::string> peer_urls);
  // A leader of several members hands leadership to the member connected
  // longest and waits until it leads (the request time-out at most); any
  // other member does nothing. ErrUnhealthyCluster when no peer is
  // connected, ErrTimedOutLeaderTransfer when leadership did not move.
  base::Status TransferLeadership();
  // Asks the leader to hand leadership to `transferee` and waits until it
  // leads: ErrTimedOutLeaderTransfer at the context's deadline.
  base::Status MoveLeader(const Context& ctx, uint64_t transferee);
  // Why the server stopped itself for being removed; OK otherwise.
  base::Status RemovedError() const;

  // The peer transport's routes ("/raft..."), for the peer listeners; the
  // transport outlives them only while the server runs.
  base::http::Handler RaftHandler();
  // Traffic switches for partition drills: cut or mend all traffic with one
  // member, pause or resume sending to every member. Raft sees the silence
  // as a network fault; nothing is lost that it would not resend.
  void CutPeer(uint64_t id);
  void MendPeer(uint64_t id);
  void PauseSending();
  void ResumeSending();

  // Plain accessors.
  uint64_t ID() const { return id_; }
  uint64_t ClusterID() const { return cluster_->ID(); }
  uint64_t Leader() const { return sh_.lead.load(); }
  // Whether this member leads, as Raft last reported.
  bool IsLeader() const { return sh_.lead.load() == id_; }
  // Whether the cluster has other members than this one.
  bool IsMultiNode() const { return cluster_ && cluster_->MemberIDs().size() > 1; }
  uint64_t Term() const { return sh_.term.load(); }
  uint64_t Index() const { return sh_.index.load(); }
  uint64_t AppliedIndex() const { return sh_.applied_index.load(); }
  uint64_t CommittedIndex() const { return sh_.committed_index.load(); }
  std::optional<version::SemVer> ClusterVersion() const { return cluster_->Version(); }
  std::vector<membership::Member> Members() const { return cluster_->Members(); }
  const ServerConfig& Cfg() const { return cfg_; }
  // This server's capabilities, moved on by the cluster version.
  bool IsCapabilityEnabled(std::string_view c) const { return capabilities_.IsEnabled(c); }
  // This server's diagnostic variables ("/debug/vars").
  std::vector<std::pair<std::string, std::string>> DebugVars() const { return vars_.Render(); }

  // The stores.
  mvcc::WatchableStore& KV() { return *kv_; }
  lease::Lessor& Lessor() { return *lessor_; }
  hoard::auth::AuthStore& Auth() { return *auth_; }
  alarm::AlarmStore& Alarms() { return *alarm_store_; }
  int64_t BackendSize() { return Backend()->Size(); }
  int64_t QuotaBackendBytes() { return cfg_.quota_backend_bytes; }
  // ConsistentIndexGetter, BackendGetter.
  uint64_t ConsistentIndex() override { return sh_.consist_index.load(); }
  mvcc::backend::Backend* Backend() override { return sh_.backend.Get(); }

  // Threads attached now that have not yet been joined (for tests).
  size_t AttachedForTest();
  // Attaches f as the server's own work does (for tests).
  bool GoAttachForTest(std::function<void(std::stop_token)> f) { return GoAttach(std::move(f)); }
  // The members the peer transport holds as remotes (for tests).
  std::vector<uint64_t> RemotesForTest();
  // Lease revocations proposed at once, at most.
  static constexpr int kRevokeSlots = 16;

 private:
  struct ReadNotifier {
    pkg::wait::Notifier<> c;
    base::Status err;
  };

  class PeerRaft;

  explicit HoardServer(ServerConfig cfg);
  // The peer transport (peers.cc): built with the server, started with it,
  // given every member of a cluster being joined as a remote and every
  // other member as a peer.
  base::Status SetUpTransport();
  base::Status StartTransport();
  void StopTransport();
  // Proposes a configuration change and waits until it is applied here.
  base::Status ConfigureAndAwait(const Context& ctx, raft::ConfChange cc);
  // StageHost.
  bool GoAttach(std::function<void(std::stop_token)> f) override;
  void OnStorageFault(const base::Status& st, bool stop) override;
  void OnRemoved(const base::Status& why) override;
  void WatchBackend(mvcc::backend::Backend& be) override;
  void ForceVersionCheck() override;
  // What follows the Raft role: the compactor, the statistics, the lessor.
  void OnSoftState(const raft::SoftState& ss);
  // The database kept for a received snapshot, once it is whole.
  base::Status CheckSnapshotDB(const std::string& path);
  // Membership changes (members.cc): the strict reconfiguration checks.
  // With authentication on, only root changes the membership.
  base::Status CheckMembershipPermission(const Context& ctx);
  ActiveSince PeerActiveSince();
  // A proposal made at `start` timed out: told apart by likely cause (a
  // leader that failed around then, lost peer connections, or neither).
  base::Status ProposalTimedOut(base::clock::Time start);
  base::Status MayAddMember(const membership::Member& m);
  base::Status MayRemoveMember(uint64_t id);
  // The cluster version (versions.cc): the leader's monitor of the
  // members' versions, woken early by ForceVersionCheck (a new leader's
  // first entry applied); OnClusterVersionSet wakes WaitClusterVersion.
  // Clients of the peers' URLs outside the transport: the peer TLS settings.
  base::http::ClientOptions PeerClientOptions() const;
  // Lease calls only the leader's lessor answers (lease_forward.cc): `send`
  // goes to the leader's peer URLs in turn, waiting for a leader meanwhile,
  // until one answers with success or "lease not found"; within ReqTimeout
  // and `ctx`.
  base::Status ForwardToLeader(const Context& ctx,
                               const std::function<base::Status(const std::string& url, std::stop_token)>& send);
  // The leader's version check every few seconds, on the store's shared
  // loop threads (versions.cc); stopped with the attached threads.
  void StartVersionMonitor();
  void StopVersionMonitor();
  // One check: raises the cluster version to what every member runs.
  void MonitorVersions(base::http::Client& client, std::chrono::milliseconds timeout, std::stop_token stop);
  void UpdateClusterVersion(const version::SemVer& v, std::stop_token stop);
  void OnClusterVersionSet();
  // False when the stop came first.
  bool WaitClusterVersion(std::stop_token stop);
  base::Status OnStart() override;
  void OnStopRequested() override;
  base::Status OnStop() override;
  base::Status Bootstrap();
  // Expired leases and the v2 expiry syncs; the first sync is due at
  // `next_sync`, on the server's clock.
  void RunLoop(std::stop_token stop, base::clock::SteadyTime next_sync);
  // Proposes the revocation of each lease, at most kRevokeSlots at once.
  void RevokeExpired(std::stop_token st, const std::vector<lease::LeasePtr>& leases);
  // The stages over the stores Bootstrap made; `snapshot`: the one the
  // server starts from.
  void BuildStages(const raft::raftpb::SnapshotMetadata& snapshot);
  // Proposes a v2 request (wrapped as InternalRaftRequest.v2) and waits for
  // its applied answer.
  V2Response ProcessV2(const Context& ctx, const pb::Request& r);
  void SyncV2(std::stop_token stop);
  void Publish();
  // Starts the purgers of old snapshot and log files, those whose count to
  // keep is not 0.
  void PurgeFiles();
  void LinearizableReadLoop(std::stop_token stop);
  void DeliverReads(const std::shared_ptr<ReadNotifier>& nr);
  base::Status LinearizableReadNotify(const Context& ctx);
  // Runs `done` with the read point's error once everything committed when
  // it was called is applied.
  void LinearizableReadNotifyAsync(const Context& ctx, std::function<void(base::Status)> done);
  base::Result<pb::RangeResponse> LocalRange(const Context& ctx, const pb::RangeRequest& r);
  base::Result<pb::TxnResponse> LocalTxn(const Context& ctx, const pb::TxnRequest& r);
  // A read-only transaction answered from this member's state (at once, or
  // after a linearizable read point); false, `done` untouched, when it goes
  // through the log.
  bool TxnReadAsync(const Context& ctx, const pb::TxnRequest& r, Completion<pb::TxnResponse>& done);
  // Runs a local read with its permission check, again whenever the auth
  // store changed under it.
  base::Status DoSerialize(const Context& ctx, const std::function<base::Status(const hoard::auth::AuthInfo&)>& check,
                           const std::function<void()>& read);
  template <typename Resp>
  base::Result<Resp> Propose(const Context& ctx, pb::InternalRaftRequest r, bool retry);
  // One call of the auth call list: checks and prepares the request (a
  // password is hashed), puts it in the log entry's field through `set`
  // and proposes it.
  template <typename Resp, typename Req, typename Set>
  base::Result<Resp> AuthCall(const Context& ctx, const Req& r, bool retry, Set set);
  // Authenticate's own path: the password check before the proposal.
  base::Result<pb::AuthenticateResponse> AuthenticateCall(const Context& ctx, const pb::AuthenticateRequest& r);
  // The teardown, once the run loop has ended; answers the first close error.
  base::Status Shutdown();
  bool LocalReads() const;

  const ServerConfig cfg_;
  pkg::fileutil::FileSystem* fs_;
  base::clock::Clock& clock_;  // the config's, or the real one
  // First, so they outlive everything that publishes or reads them.
  api::Capabilities capabilities_;
  Vars vars_;

  // Fixed once built.
  uint64_t id_ = 0;
  std::unique_ptr<membership::RaftCluster> cluster_;
  std::unique_ptr<pkg::idutil::Generator> req_id_gen_;
  std::unique_ptr<snap::Snapshotter> snapshotter_;
  std::unique_ptr<wal::WAL> wal_;
  std::unique_ptr<DiskSpaceGuard> disk_;
  raft::MemoryStorage raft_storage_;
  std::unique_ptr<raft::Node> node_;
  std::unique_ptr<PeerRaft> peer_raft_;
  std::unique_ptr<rafthttp::Transport> transport_;
  // The members of the cluster this member joins, as they reported
  // themselves; empty otherwise.
  std::vector<membership::Member> joined_members_;
  bool new_node_ = false;

  std::shared_ptr<mvcc::backend::EngineEnv> engine_env_;
  // The stages' common state, with the backend in use: before the stores
  // over the backend, so that they go first.
  Shared sh_;
  std::unique_ptr<lease::Lessor> lessor_;
  std::unique_ptr<mvcc::WatchableStore> kv_;
  std::unique_ptr<alarm::AlarmStore> alarm_store_;
  std::unique_ptr<hoard::auth::AuthStore> auth_;
  std::unique_ptr<store::Store> v2store_;
  std::unique_ptr<stats::ServerStats> sstats_;
  std::unique_ptr<stats::LeaderStats> lstats_;
  // Lease calls forwarded to the leader over its peer URLs.
  std::unique_ptr<base::http::Client> lease_client_;
  std::unique_ptr<V2Cluster> v2cluster_;
  std::shared_ptr<ApplierV3> apply_v3_base_;  // local reads

  // Token lookups waiting for their log index (WaitTokenIndex).
  std::unique_ptr<TokenWaits> token_waits_;

  // Read index: readers share the forming batch's notifier.
  base::SharedMutex read_mu_;
  std::shared_ptr<ReadNotifier> read_notifier_ GUARDED_BY(read_mu_);
  base::Mutex readwait_mu_;
  base::CondVar readwait_cv_;
  bool readwait_ GUARDED_BY(readwait_mu_) = false;

  // Lifecycle.
  std::stop_source stopping_;
  std::stop_source done_;
  base::Notification ready_;
  std::stop_source run_stop_;
  // Orders GoAttach against stopping_: none is added once stopping.
  base::Mutex wg_mu_;
  // A thread with the flag it raises once its work has returned: finished
  // ones are joined by the next GoAttach, so a long-running server does not
  // keep one ended thread per lease batch or sweep until it stops.
  struct Attached {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Attached> attached_ GUARDED_BY(wg_mu_);
  std::vector<std::unique_ptr<pkg::fileutil::Purger>> purgers_;
  // Periodic compaction, only with a retention set: the key space gives the
  // revisions, the request path takes the compactions.
  struct CompactorTarget;
  std::unique_ptr<CompactorTarget> compactor_target_;
  std::unique_ptr<compactor::Periodic> compactor_;
  std::jthread run_thread_;
  std::atomic<bool> fail_stop_{false};
  base::Mutex version_mu_;
  base::CondVar version_cv_;
  bool force_version_ GUARDED_BY(version_mu_) = false;
  std::unique_ptr<pkg::wait::Periodic> version_monitor_ GUARDED_BY(version_mu_);
  // The file descriptor watch (server.cc).
  std::unique_ptr<pkg::wait::Periodic> fd_monitor_;
  mutable base::Mutex removed_mu_;
  base::Status removed_ GUARDED_BY(removed_mu_);

  // The stages, over everything above. The applier host starts before the
  // Raft driver, whose batches it takes; the teardown stops it first (queued
  // applies end, every answer is delivered), then the driver (the node
  // stops, the log closes). Destroyed in the opposite order of these lines:
  // the proposer first, so that its time-outs end before anything their
  // callbacks touch goes.
  std::unique_ptr<RaftDriver> raft_driver_;
  std::unique_ptr<Applier> applier_;
  std::unique_ptr<Proposer> proposer_;
};

}  // namespace unicorv::hoard::hoardserver
