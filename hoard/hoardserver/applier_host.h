// The applier host, the last stage of a write: applies the batches the Raft
// driver hands it strictly in log order (on its apply worker, or on the
// Raft loop for a small one while the worker is idle), answers their
// proposers through four answer workers (or hands the answers over to the
// callers' own loops, for callers that make them there), takes the
// snapshots that let the log go, applies the snapshots the leader sends and
// makes those for followers too far behind. It is the appliers' host: the version-3 chain
// runs over it.
//
// Thread safety: the apply runs on one thread at a time (the worker, or the
// Raft loop while the worker has no batch; the scheduling lock orders the
// two). The scheduling calls are the Raft loop's; Stop is the teardown's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "hoard/alarm/alarms.h"
#include "hoard/auth/store.h"
#include "hoard/hoardserver/api/capability.h"
#include "hoard/hoardserver/apply.h"
#include "hoard/hoardserver/membership/cluster.h"
#include "hoard/hoardserver/snapshot_hold.h"
#include "hoard/hoardserver/stages.h"
#include "hoard/hoardserver/v2_apply.h"
#include "hoard/lease/lessor.h"
#include "hoard/mvcc/watchable_store.h"
#include "hoard/pkg/schedule/schedule.h"
#include "hoard/raft/node.h"
#include "hoard/raft/storage.h"
#include "hoard/snap/snapshotter.h"
#include "hoard/store/store.h"
#include "hoard/wal/wal.h"

namespace unicorv::hoard::rafthttp {
class Transport;
}  // namespace unicorv::hoard::rafthttp

namespace unicorv::hoard::hoardserver {

class Proposer;

class Applier final : public ApplierHost {
 public:
  // Not owned; everything outlives the applier host. `snapshot`: the
  // snapshot the server started from (its index is the applied one).
  struct Deps {
    const ServerConfig* cfg;
    base::clock::Clock* clock;
    uint64_t id;
    Shared* shared;
    StageHost* host;
    Proposer* proposer;  // raises the no-space alarm through the log
    raft::Node* node;
    raft::MemoryStorage* raft_storage;
    wal::WAL* wal;
    snap::Snapshotter* snapshotter;
    pkg::fileutil::FileSystem* fs;
    std::shared_ptr<mvcc::backend::EngineEnv> engine_env;
    mvcc::WatchableStore* kv;
    lease::Lessor* lessor;
    alarm::AlarmStore* alarms;
    hoard::auth::AuthStore* auth;
    store::Store* v2store;
    V2Cluster* v2cluster;
    membership::RaftCluster* cluster;
    rafthttp::Transport* transport;
    api::Capabilities* capabilities;
    const raft::raftpb::SnapshotMetadata* snapshot;
  };
  explicit Applier(Deps d);
  ~Applier() override;

  // The apply worker and the answer workers.
  void Start();
  // Queued applies run to their end, then the answer workers deliver what
  // they were given; nothing is scheduled or applied inline afterwards.
  void Stop();

  // The Raft loop's hand-over of a Ready's batch: whether it applies the
  // batch itself (small, the worker idle, no snapshot due); then, once the
  // log write has ended, Schedule (or, when inline, ApplyInline after
  // Advance). Only the Raft loop schedules, so the log order holds.
  bool ApplyHere(const ApplyBatch& b);
  void Schedule(std::shared_ptr<ApplyBatch> b);
  void ApplyInline(const std::shared_ptr<ApplyBatch>& b);
  // Snapshots for followers too far behind for the log: queued behind the
  // applies scheduled so far, each made of the applied state and the
  // backend, then sent by the transport, which reports to Raft.
  void ScheduleSnapshotSends(std::vector<raft::raftpb::Message> snaps);
  // The answer workers, lent to the read loop for large read batches: runs
  // `job` on worker `i % AnswerWorkers()`, here when that one stopped.
  size_t AnswerWorkers() const { return answer_scheds_.size(); }
  void RunOnAnswerWorker(size_t i, pkg::schedule::Job job);

  // ApplierHost.
  mvcc::WatchableStore& KV() override { return *kv_; }
  lease::Lessor& Lessor() override { return *lessor_; }
  hoard::auth::AuthStore& Auth() override { return *auth_; }
  alarm::AlarmStore& Alarms() override { return *alarm_store_; }
  int64_t BackendSize() override { return sh_.backend.Get()->Size(); }
  int64_t QuotaBackendBytes() override { return cfg_.quota_backend_bytes; }
  ApplierV3& CurrentApplier() override { return *apply_v3_; }
  void SetApplier(std::shared_ptr<ApplierV3> a) override { apply_v3_ = std::move(a); }
  uint64_t ConsistentIndex() override { return sh_.consist_index.load(); }

 private:
  struct Progress {
    raft::raftpb::ConfState conf_state;
    uint64_t snapi = 0, appliedt = 0, appliedi = 0;
  };

  void ApplyAll(const std::shared_ptr<ApplyBatch>& b);
  // Whether a snapshot is taken once `more` entries past the applied ones
  // are applied.
  bool SnapshotDue(size_t more) const;
  void ApplyEntries(const std::vector<raft::Entry>& ents);
  void ApplyEntryNormal(const raft::Entry& e);
  void NoteLeaderEntry(const raft::Entry& e);
  // Validates a membership change, applies it to the node, then to the
  // membership and the transport.
  void ApplyConfChange(const raft::Entry& e);
  void ApplyRemoveNode(const raft::ConfChange& cc);
  // An admitted update (its change applied to the node already).
  void ApplyUpdateNode(const raft::ConfChange& cc, const membership::Member& m);
  void ApplyV2(const pb::Request& r);
  void TriggerSnapshot();
  // A snapshot the leader sent (snapshot_apply.cc): its database takes the
  // backend's place and every store is rebuilt on it.
  void ApplySnapshot(const raft::raftpb::Snapshot& snap);
  // Makes the peers those of the membership, after a snapshot replaced it.
  void ReconcilePeers();
  void SendMergedSnapshot(raft::raftpb::Message m);
  // Ends every waiting proposal with the fault, after the answers already
  // handed to the answer workers.
  void FailWaiters();

  const ServerConfig& cfg_;
  base::clock::Clock& clock_;
  const uint64_t id_;
  Shared& sh_;
  StageHost* const host_;
  Proposer* const proposer_;
  raft::Node* const node_;
  raft::MemoryStorage* const raft_storage_;
  wal::WAL* const wal_;
  snap::Snapshotter* const snapshotter_;
  pkg::fileutil::FileSystem* const fs_;
  const std::shared_ptr<mvcc::backend::EngineEnv> engine_env_;
  mvcc::WatchableStore* const kv_;
  lease::Lessor* const lessor_;
  alarm::AlarmStore* const alarm_store_;
  hoard::auth::AuthStore* const auth_;
  store::Store* const v2store_;
  membership::RaftCluster* const cluster_;
  rafthttp::Transport* const transport_;
  api::Capabilities* const capabilities_;

  // Apply state: touched by the apply worker, or by the Raft loop while the
  // worker has no batch.
  Progress ep_;
  bool campaigned_ = false;
  std::unique_ptr<ApplierV2> apply_v2_;
  std::shared_ptr<ApplierV3> apply_v3_;
  size_t next_answer_sched_ = 0;
  std::vector<std::pair<uint64_t, ApplyResult>> answers_;

  // Compaction waits while a snapshot is on its way to a follower.
  SnapshotHold snapshot_hold_;

  std::unique_ptr<pkg::schedule::Scheduler> sched_;
  // Deliver the answers of an applied batch while the apply worker goes on
  // with the next batch; a large batch is split among them, since an answer
  // may carry its caller's work (finishing a gRPC call). Stopped after
  // sched_, so every answer of an applied entry is delivered.
  std::vector<std::unique_ptr<pkg::schedule::Scheduler>> answer_scheds_;
  // Held while scheduling and while the Raft loop applies a batch itself,
  // so the answer workers stop only after it.
  base::Mutex sched_mu_;
  bool sched_stopped_ GUARDED_BY(sched_mu_) = false;
};

}  // namespace unicorv::hoard::hoardserver
