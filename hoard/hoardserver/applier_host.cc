// The applier host, the last stage of a write: applies committed batches in
// log order on the apply worker (or on the Raft loop for a small one),
// answers their proposers, and takes the snapshots that let the log go.
#include "hoard/hoardserver/applier_host.h"

#include <google/protobuf/arena.h>

#include "base/log.h"
#include "base/stop.h"
#include "base/worker_pool.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/hoardserver/metrics.h"
#include "hoard/hoardserver/proposer.h"
#include "hoard/hoardserver/stages.h"
#include "hoard/raft/errors.h"
#include "hoard/rafthttp/errors.h"
#include "hoard/rafthttp/transport.h"

namespace unicorv::hoard::hoardserver {

Applier::Applier(Deps d)
    : cfg_(*d.cfg),
      clock_(*d.clock),
      id_(d.id),
      sh_(*d.shared),
      host_(d.host),
      proposer_(d.proposer),
      node_(d.node),
      raft_storage_(d.raft_storage),
      wal_(d.wal),
      snapshotter_(d.snapshotter),
      fs_(d.fs),
      engine_env_(d.engine_env),
      kv_(d.kv),
      lessor_(d.lessor),
      alarm_store_(d.alarms),
      auth_(d.auth),
      v2store_(d.v2store),
      cluster_(d.cluster),
      transport_(d.transport),
      capabilities_(d.capabilities),
      apply_v2_(NewApplierV2(d.v2store, d.v2cluster)),
      snapshot_hold_(clock_) {
  ep_.conf_state = d.snapshot->ConfState;
  ep_.snapi = ep_.appliedi = d.snapshot->Index;
  ep_.appliedt = d.snapshot->Term;
  sh_.applied_index = ep_.appliedi;
  apply_v3_ = NewApplierV3ForAlarms(this);
}

Applier::~Applier() = default;

void Applier::Start() {
  sched_ = pkg::schedule::NewFIFOScheduler();
  for (size_t i = 0; i < kAnswerWorkers; ++i) answer_scheds_.push_back(pkg::schedule::NewFIFOScheduler());
}

void Applier::Stop() {
  {
    base::MutexLock lock(sched_mu_);
    sched_stopped_ = true;
  }
  if (sched_) (void)sched_->Stop();
  for (auto& a : answer_scheds_) (void)a->Stop();
}

bool Applier::ApplyHere(const ApplyBatch& b) {
  base::MutexLock lock(sched_mu_);
  return !sched_stopped_ && b.entries.size() <= kInlineApplyEntries && sched_->Pending() == 0 &&
         !SnapshotDue(b.entries.size()) && b.snapshot.Metadata.Index == 0;
}

void Applier::Schedule(std::shared_ptr<ApplyBatch> b) {
  base::MutexLock lock(sched_mu_);
  if (!sched_stopped_) (void)sched_->Schedule([this, b = std::move(b)](std::stop_token) { ApplyAll(b); });
}

void Applier::ApplyInline(const std::shared_ptr<ApplyBatch>& b) {
  // Held while applying: the answer workers stop only after it.
  base::MutexLock lock(sched_mu_);
  if (!sched_stopped_) ApplyAll(b);
}

void Applier::RunOnAnswerWorker(size_t i, pkg::schedule::Job job) {
  // A stopping worker takes no more: the job runs here.
  if (!answer_scheds_[i % answer_scheds_.size()]->Schedule(job).ok()) job(std::stop_token());
}

void Applier::FailWaiters() {
  // Each answer worker runs its share in order: once every one has reached
  // this, all earlier answers have been delivered.
  auto left = std::make_shared<std::atomic<size_t>>(answer_scheds_.size());
  for (auto& sched : answer_scheds_) {
    pkg::schedule::Job job = [this, left](std::stop_token) {
      if (left->fetch_sub(1) == 1) sh_.w.TriggerAll(Applied(sh_.StorageFault()));
    };
    // A stopping worker takes no more: its share runs here.
    if (!sched->Schedule(job).ok()) job(std::stop_token());
  }
}

void Applier::ApplyAll(const std::shared_ptr<ApplyBatch>& b) {
  // Nothing is applied, and so nothing answered, before the log holds it.
  // The log's write is another stage's: the drain waits in a Blocking.
  {
    base::WorkerPool::Blocking waiting;
    b->raft_done.Wait(std::nullopt, {});
  }
  if (!b->persisted) return FailWaiters();
  auto start = clock_.SteadyNow();
  if (b->snapshot.Metadata.Index != 0) ApplySnapshot(b->snapshot);
  ApplyEntries(b->entries);
  // A lone voter need not wait out an election time-out: it campaigns as
  // soon as its configuration names it (Raft refuses a campaign before).
  if (!campaigned_ && sh_.lead.load() == 0 && ep_.conf_state.Nodes.size() == 1 && ep_.conf_state.Nodes[0] == id_) {
    campaigned_ = true;
    host_->GoAttach([this](std::stop_token st) {
      base::Status cs = node_->Campaign(raft::Context::WithTimeout(cfg_.ReqTimeout(), st));
      if (!cs.ok()) base::LogWarning("campaign of the lone member failed: {}", cs.message());
    });
  }
  // A small batch is answered here when no earlier answers are still on
  // their way: handing it over would only add a wake-up to its latency.
  bool idle = std::all_of(answer_scheds_.begin(), answer_scheds_.end(),
                          [](const auto& a) { return a->Scheduled() == a->Finished(); });
  if (answers_.size() <= kInlineAnswers && idle) {
    for (auto& [id, ar] : answers_) sh_.w.Trigger(id, Applied(std::move(ar)));
    answers_.clear();
  }
  if (!answers_.empty()) {
    using Answers = std::vector<std::pair<uint64_t, ApplyResult>>;
    const size_t n = answers_.size();
    const size_t parts = std::min(answer_scheds_.size(), (n + kInlineAnswers - 1) / kInlineAnswers);
    for (size_t p = 0; p < parts; ++p) {
      auto part = std::make_shared<Answers>();
      for (size_t i = n * p / parts; i < n * (p + 1) / parts; ++i) part->push_back(std::move(answers_[i]));
      auto& sched = answer_scheds_[next_answer_sched_++ % answer_scheds_.size()];
      pkg::schedule::Job job = [this, part](std::stop_token) {
        for (auto& [id, ar] : *part) sh_.w.Trigger(id, Applied(std::move(ar)));
      };
      // A stopping worker takes no more: its share is answered here.
      if (!sched->Schedule(job).ok()) job(std::stop_token());
    }
    answers_.clear();
  }
  auto took = clock_.SteadyNow() - start;
  if (!b->entries.empty() && took > std::chrono::milliseconds(100) * b->entries.size()) {
    base::LogWarning("apply entries took too long [{}ms for {} entries]",
                     std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), b->entries.size());
    base::LogWarning("avoid queries with large range/delete range!");
  }
  sh_.apply_wait.Trigger(ep_.appliedi);
  Metrics().proposals_applied_total->Set(static_cast<double>(ep_.appliedi));
  TriggerSnapshot();
}

void Applier::ApplyEntries(const std::vector<raft::Entry>& ents) {
  if (ents.empty()) return;
  uint64_t first = ents.front().Index;
  if (first > ep_.appliedi + 1) {
    base::LogFatal("first index of committed entry[{}] should <= appliedi[{}] + 1", first, ep_.appliedi);
  }
  for (size_t i = ep_.appliedi + 1 - first; i < ents.size(); ++i) {
    const raft::Entry& e = ents[i];
    switch (e.Type) {
      case raft::raftpb::EntryNormal:
        ApplyEntryNormal(e);
        if (!e.Data || e.Data->empty()) NoteLeaderEntry(e);
        break;
      case raft::raftpb::EntryConfChange:
        ApplyConfChange(e);
        break;
      default:
        base::LogFatal("entry type should be either EntryNormal or EntryConfChange");
    }
    sh_.index = e.Index;
    sh_.term = e.Term;
    ep_.appliedi = e.Index;
    ep_.appliedt = e.Term;
  }
}

// A leader's first entry of its term, applied: as the only voter, this
// member now holds every entry committed before it.
void Applier::NoteLeaderEntry(const raft::Entry& e) {
  const auto& voters = ep_.conf_state.Nodes;
  if (e.Term == sh_.raft_term.load() && sh_.lead.load() == id_ && voters.size() == 1 && voters[0] == id_) {
    sh_.lone_leader_term = e.Term;
  }
}

void Applier::ApplyEntryNormal(const raft::Entry& e) {
  bool first = false;
  if (e.Index > sh_.consist_index.load()) {
    sh_.consist_index = e.Index;
    first = true;
  }
  struct SetApplied {
    Shared& s;
    uint64_t i;
    ~SetApplied() { s.applied_index = i; }
  } set_applied{sh_, e.Index};

  if (!e.Data || e.Data->empty()) {
    if (sh_.lead.load() == id_) lessor_->Promote(cfg_.ElectionTimeout());
    // A new leader's first entry: it decides the cluster version now.
    host_->ForceVersionCheck();
    return;
  }
  // The decoded entry lives only through this apply (what the appliers keep
  // they copy), so it is decoded on a block of this frame: an entry of the
  // usual size costs no allocation for its messages.
  alignas(16) char block[4096];
  google::protobuf::ArenaOptions arena_opts;
  arena_opts.initial_block = block;
  arena_opts.initial_block_size = sizeof block;
  google::protobuf::Arena arena(arena_opts);
  pb::InternalRaftRequest& r = *google::protobuf::Arena::CreateMessage<pb::InternalRaftRequest>(&arena);
  if (!r.ParseFromString(*e.Data)) {
    pb::Request v2;
    if (!v2.ParseFromString(*e.Data)) base::LogFatal("unmarshal should never fail (undecodable entry {})", e.Index);
    ApplyV2(v2);
    return;
  }
  if (r.has_v2()) {
    ApplyV2(r.v2());
    return;
  }
  if (!first) return;
  uint64_t id = r.id() != 0 ? r.id() : r.header().id();
  bool need = sh_.w.IsRegistered(id);
  if (!need && (r.has_range() || r.has_auth_user_get() || r.has_auth_role_get())) return;
  if (!need && r.has_txn()) RemoveNeedlessRangeReqs(r.mutable_txn());
  // An alarm entry swaps the applier chain while it runs: hold the chain
  // that applies it until it has returned.
  std::shared_ptr<ApplierV3> applier = apply_v3_;
  ApplyResult ar = applier->Apply(r);
  if (ar.over_quota && alarm_store_->Get(alarm::AlarmType::kNoSpace).empty()) {
    base::LogError("applying raft message exceeded backend quota");
    auto raise = [this, id, ar](std::stop_token st) {
      pb::InternalRaftRequest a;
      a.mutable_alarm()->set_action(pb::AlarmRequest::ACTIVATE);
      a.mutable_alarm()->set_memberid(id_);
      a.mutable_alarm()->set_alarm(pb::NOSPACE);
      auto res = proposer_->Process(Context(st), a);
      if (!res.ok()) base::LogWarning("failed to raise the no-space alarm: {}", res.status().message());
      sh_.w.Trigger(id, Applied(ar));
    };
    if (host_->GoAttach(raise)) return;
  }
  // A caller that makes its answer on a loop of its own is handed it now,
  // while the rest of the batch applies: all this thread does for it is the
  // hand-over. The others are answered once the batch is applied (ApplyAll).
  if (auto r = sh_.w.TakeQuick(id)) {
    r->Receive(Applied(std::move(ar)));
    return;
  }
  answers_.emplace_back(id, std::move(ar));
}

void Applier::ApplyConfChange(const raft::Entry& e) {
  raft::ConfChange cc;
  if (base::Status st = cc.Unmarshal(e.Data.value_or("")); !st.ok()) {
    // No change and no waiter to answer: the entry stays in the log as it is.
    base::LogError("configuration change at index {} does not decode ({}); applied as no change", e.Index,
                   st.message());
    node_->ApplyConfChange(raft::ConfChange{});
    return;
  }
  // Checked against the stored membership, which the log rebuilds: the
  // member a cluster starts with is in memory from the start, but its
  // records are written here, when its entry applies (again on a replay).
  // The check also refuses a change of no known type or whose member does
  // not decode: such an entry is answered with an error, applied as no
  // change.
  if (base::Status valid = cluster_->ValidateConfigurationChange(cc); !valid.ok()) {
    raft::ConfChange none = cc;
    none.NodeID = 0;
    node_->ApplyConfChange(none);
    sh_.w.Trigger(cc.ID, Applied(ApplyResult{nullptr, std::move(valid), nullptr}));
    return;
  }
  // Another voter may count from now on: read points go through Raft again.
  sh_.lone_leader_term = 0;
  ep_.conf_state = node_->ApplyConfChange(cc);
  if (cc.Type == raft::raftpb::ConfChangeRemoveNode) return ApplyRemoveNode(cc);
  // Decoded by the check above; it cannot fail here.
  membership::Member m = *membership::DecodeMemberContext(cc);
  if (cc.Type == raft::raftpb::ConfChangeUpdateNode) return ApplyUpdateNode(cc, m);
  cluster_->AddMember(m);
  if (m.id() != id_) {
    std::vector<std::string> urls(m.peerurls().begin(), m.peerurls().end());
    if (base::Status st = transport_->AddPeer(types::ID(m.id()), urls); !st.ok()) {
      base::LogWarning("adding peer {}: {}", membership::IDString(m.id()), st.message());
    }
  }
  sh_.w.Trigger(cc.ID, Applied(ApplyResult{}));
}

void Applier::ApplyRemoveNode(const raft::ConfChange& cc) {
  cluster_->RemoveMember(cc.NodeID);
  sh_.w.Trigger(cc.ID, Applied(ApplyResult{}));
  if (cc.NodeID == id_) {
    // A second's grace, so the change's answer and its last messages still
    // leave; then stopped as the peers would stop a member they count
    // removed (at once when the server stops first).
    host_->GoAttach([this](std::stop_token stop) {
      (void)base::SleepFor(stop, std::chrono::seconds(1));
      host_->OnRemoved(rafthttp::ErrRemovedMember());
    });
    return;
  }
  // Off the apply worker: stopping a peer waits for its threads, and a
  // stream writer may be stuck on a peer that no longer reads.
  host_->GoAttach([this, id = cc.NodeID](std::stop_token) {
    if (base::Status st = transport_->RemovePeer(types::ID(id)); !st.ok()) {
      base::LogWarning("removing peer {}: {}", membership::IDString(id), st.message());
    }
  });
}

void Applier::ApplyUpdateNode(const raft::ConfChange& cc, const membership::Member& m) {
  std::vector<std::string> urls(m.peerurls().begin(), m.peerurls().end());
  cluster_->UpdateRaftAttributes(m.id(), urls);
  if (m.id() != id_) {
    if (base::Status st = transport_->UpdatePeer(types::ID(m.id()), urls); !st.ok()) {
      base::LogWarning("updating peer {}: {}", membership::IDString(m.id()), st.message());
    }
  }
  sh_.w.Trigger(cc.ID, Applied(ApplyResult{}));
}

void Applier::ApplyV2(const pb::Request& r) { sh_.w.Trigger(r.id(), Applied(ApplyV2Request(*apply_v2_, r))); }

bool Applier::SnapshotDue(size_t more) const { return ep_.appliedi + more - ep_.snapi > cfg_.snap_count; }

void Applier::TriggerSnapshot() {
  if (!SnapshotDue(0) || sh_.Faulted()) return;
  base::LogInfo("start to snapshot (applied: {}, lastsnap: {})", ep_.appliedi, ep_.snapi);
  // The backend must hold everything up to the snapshot before the log
  // below it may go: while it holds changes for want of space, the log
  // stays whole (a restart replays it from the backend's consistent index)
  // and the snapshot waits for the commit that saves them.
  if (!sh_.backend.Get()->Unsaved().ok()) return;
  kv_->Commit();
  if (!sh_.backend.Get()->Fault().ok() || !sh_.backend.Get()->Unsaved().ok()) return;
  // The v2 tree lives only in memory: the snapshot carries it, since the
  // log below the snapshot goes.
  auto data = v2store_->Save();
  if (!data.ok()) base::LogFatal("store save should never fail: {}", data.status().message());
  auto snap = raft_storage_->CreateSnapshot(ep_.appliedi, &ep_.conf_state, std::move(*data));
  if (!snap.ok()) {
    if (base::Is(snap.status(), raft::kErrSnapshotOutOfDate)) return;
    base::LogFatal("unexpected create snapshot error {}", snap.status().message());
  }
  wal::walpb::Snapshot ws;
  ws.Index = snap->Metadata.Index;
  ws.Term = snap->Metadata.Term;
  base::Status st = wal_->SaveSnapshot(ws);
  if (st.ok()) st = snapshotter_->SaveSnap(*snap);
  if (st.ok()) st = wal_->ReleaseLockTo(ws.Index);
  if (!st.ok()) {
    // The log below the snapshot stays; the next restart starts from it.
    return host_->OnStorageFault(st.WithContext("save snapshot error"), false);
  }
  base::LogInfo("saved snapshot at index {}", ws.Index);
  ep_.snapi = ep_.appliedi;
  // A follower being sent a snapshot catches up from the entries after it.
  if (snapshot_hold_.Held()) {
    base::LogInfo("skip compaction since there is an inflight snapshot");
    return;
  }
  const uint64_t point = CompactionPoint(ws.Index);
  st = raft_storage_->Compact(point);
  if (base::Is(st, raft::kErrCompacted)) return;
  if (!st.ok()) base::LogFatal("unexpected compaction error {}", st.message());
  base::LogInfo("compacted raft log at {}", point);
}

}  // namespace unicorv::hoard::hoardserver
