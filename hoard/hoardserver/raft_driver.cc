#include "hoard/hoardserver/raft_driver.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "hoard/hoardserver/clock_deadline.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/hoardserver/metrics.h"
#include "hoard/hoardserver/applier_host.h"
#include "hoard/hoardserver/outgoing.h"
#include "hoard/raft/errors.h"
#include "hoard/rafthttp/transport.h"

namespace unicorv::hoard::hoardserver {

namespace {

// The highest index a batch commits: its last committed entry's, or its
// received snapshot's when that is higher; 0 for neither.
uint64_t CommittedIndexOf(const ApplyBatch& b) {
  uint64_t ci = b.entries.empty() ? 0 : b.entries.back().Index;
  return std::max(ci, b.snapshot.Metadata.Index);
}

}  // namespace

RaftDriver::RaftDriver(Deps d)
    : cfg_(*d.cfg),
      clock_(*d.clock),
      sh_(*d.shared),
      host_(d.host),
      applier_(d.applier),
      node_(d.node),
      raft_storage_(d.raft_storage),
      wal_(d.wal),
      snapshotter_(d.snapshotter),
      disk_(d.disk),
      transport_(d.transport),
      cluster_(d.cluster),
      on_soft_state_(std::move(d.on_soft_state)),
      heartbeats_(clock_, 2 * std::chrono::milliseconds(cfg_.tick_ms)) {}

RaftDriver::~RaftDriver() { (void)Stop(); }

void RaftDriver::Start() {
  thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
}

base::Status RaftDriver::Stop() {
  if (!thread_.joinable()) return wal_close_;
  thread_.request_stop();
  thread_.join();
  return wal_close_;
}

base::Status RaftDriver::SaveToLog(const raft::raftpb::HardState& state, const std::vector<raft::Entry>& entries,
                                    std::stop_token stop) {
  base::Status st = wal_->Save(state, entries);
  if (st.code() != base::Code::kResourceExhausted) return st;
  // Nothing of the batch is acknowledged yet: its proposers wait (and time
  // out as on a slow disk) while the disk is full, and new writes are
  // refused at once. Reads go on.
  base::LogError("the store's disk is full ({}): writes wait for free space", st.message());
  disk_->SetLogFull(true);
  while (st.code() == base::Code::kResourceExhausted) {
    if (!base::SleepFor(stop, std::chrono::milliseconds(500))) break;
    st = wal_->Save(state, entries);
  }
  disk_->SetLogFull(false);
  if (st.ok()) base::LogInfo("the log took the waiting batch: writes resume");
  return st;
}

void RaftDriver::Loop(std::stop_token stop) {
  const auto tick = std::chrono::milliseconds(cfg_.tick_ms);
  auto next_tick = clock_.SteadyNow() + tick;
  // Kept from the last batch that carried a soft state.
  bool is_leader = false;
  while (!stop.stop_requested()) {
    auto rd = [&] {
      ClockDeadline until(clock_, next_tick, stop);
      return node_->Ready(until.Context());
    }();
    if (clock_.SteadyNow() >= next_tick) {
      node_->Tick();
      next_tick = std::max(next_tick + tick, clock_.SteadyNow());
    }
    if (!rd.ok()) {
      if (base::Is(rd.status(), raft::kErrNodeStopped)) break;
      continue;
    }
    if (rd->SoftState) {
      uint64_t lead = rd->SoftState->Lead;
      is_leader = rd->SoftState->RaftState == raft::StateLeader;
      // Before the leader is announced: a request that waited for a leader
      // finds what follows the role (the compactor) moved on already.
      on_soft_state_(*rd->SoftState);
      if (lead != sh_.lead.load()) {
        base::LogInfo("raft leader is now {}", membership::IDString(lead));
        if (lead != 0) {
          Metrics().leader_changes_seen_total->Inc();
          sh_.leader_seen_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   clock_.Now().time_since_epoch()).count();
        }
        heartbeats_.Reset();
      }
      Metrics().has_leader->Set(lead != 0 ? 1 : 0);
      {
        base::MutexLock lock(sh_.lead_mu);
        sh_.lead = lead;
      }
      sh_.lead_cv.NotifyAll();
    }
    if (!raft::raftpb::IsEmptyHardState(rd->HardState)) sh_.raft_term = rd->HardState.Term;
    if (!rd->ReadStates.empty()) {
      {
        base::MutexLock lock(sh_.read_state_mu);
        sh_.read_state = rd->ReadStates.back();
      }
      sh_.read_state_cv.NotifyAll();
    }
    auto batch = std::make_shared<ApplyBatch>();
    // Moved, not copied: the Ready's own lists are not read after this
    // loop's turn, and each copy of an entry is its data's allocation.
    batch->entries = std::move(rd->CommittedEntries);
    batch->snapshot = rd->Snapshot;
    const uint64_t ci = CommittedIndexOf(*batch);
    if (ci != 0 && ci > sh_.committed_index.load()) sh_.committed_index = ci;
    // Only this loop schedules applies, so an idle worker stays idle until
    // the next batch: applying here keeps the log order.
    const bool apply_here = applier_->ApplyHere(*batch);
    // Handed to the worker once the log write has ended, so the worker is
    // woken once, when the batch may apply (or must fail its waiters).
    auto schedule_apply = [this, batch, apply_here] {
      if (!apply_here) applier_->Schedule(batch);
    };
    // The leader's messages leave before its own log write, so the
    // followers write the same entries meanwhile; nothing is applied before
    // raft_done. Every other member's leave after the write: a follower must
    // not acknowledge entries, nor a candidate vote, before they are durable.
    std::vector<raft::raftpb::Message> snaps;
    if (is_leader) SendToPeers(rd->Messages, snaps);
    // After a storage fault nothing more is written: the batch fails.
    // A received snapshot is durable before the log records past it.
    base::Status st = sh_.Faulted() ? sh_.StorageFault() : base::OkStatus();
    if (st.ok() && rd->Snapshot.Metadata.Index != 0) st = SaveReceivedSnapshot(rd->Snapshot).WithContext("raft save snapshot error");
    if (st.ok()) st = SaveToLog(rd->HardState, rd->Entries, stop).WithContext("raft save state and entries error");
    // What the log holds as committed, which may run ahead of the entries a
    // size-limited batch hands to the applier.
    if (st.ok() && !raft::raftpb::IsEmptyHardState(rd->HardState)) {
      Metrics().proposals_committed_total->Set(static_cast<double>(rd->HardState.Commit));
    }
    if (!st.ok()) {
      if (!sh_.Faulted()) host_->OnStorageFault(st, false);
      // Not durable, so never applied: the apply ends its waiters.
      batch->raft_done.Deliver(std::nullopt);
      schedule_apply();
      if (apply_here) applier_->ApplyInline(batch);
      // The node's state is ahead of the log now: drive it no more.
      base::Mutex m;
      base::CondVar cv;
      base::MutexLock lock(m);
      cv.Wait(lock, stop, [] { return false; });
      break;
    }
    if (rd->Snapshot.Metadata.Index != 0) {
      if (base::Status as = raft_storage_->ApplySnapshot(rd->Snapshot); !as.ok()) {
        base::LogFatal("applying the received snapshot to the raft log: {}", as.message());
      }
      base::LogInfo("raft applied incoming snapshot at index {}", rd->Snapshot.Metadata.Index);
    }
    (void)raft_storage_->Append(std::move(rd->Entries));
    if (!is_leader) SendToPeers(rd->Messages, snaps);
    batch->persisted = true;
    batch->raft_done.Deliver(std::nullopt);
    schedule_apply();
    // Does not wait for the node: it takes the acknowledgement while the
    // batch applies here.
    node_->Advance();
    if (apply_here) applier_->ApplyInline(batch);
    if (!snaps.empty()) applier_->ScheduleSnapshotSends(std::move(snaps));
  }
  node_->Stop();
  wal_close_ = wal_->Close();
  // Reported, not fatal: the store is stopping anyway, and Stop hands the
  // failure to the server's shutdown, which returns it.
  if (!wal_close_.ok() && !sh_.Faulted()) base::LogError("raft close storage error: {}", wal_close_.message());
}

void RaftDriver::SendToPeers(std::vector<raft::raftpb::Message>& msgs, std::vector<raft::raftpb::Message>& snaps) {
  if (msgs.empty()) return;
  // Followers too far behind for the log get a snapshot of the applied
  // state with the backend, made by the applier host.
  snaps = PrepareOutgoing(msgs, [this](uint64_t id) { return cluster_->IsIDRemoved(id); });
  for (const auto& m : msgs) {
    if (m.Type != raft::raftpb::MsgHeartbeat) continue;
    // Late heartbeats cost the followers' patience: they may start an
    // election against a leader that is only slow.
    if (auto [in_time, excess] = heartbeats_.Observe(m.To); !in_time) {
      base::LogWarning("failed to send out heartbeat on time (exceeded the {}ms timeout for {}ms)", cfg_.tick_ms,
                       std::chrono::duration_cast<std::chrono::milliseconds>(excess).count());
      base::LogWarning("server is likely overloaded");
    }
  }
  transport_->Send(msgs);
}

base::Status RaftDriver::SaveReceivedSnapshot(const raft::raftpb::Snapshot& snap) {
  const uint64_t index = snap.Metadata.Index;
  // The transport keeps the database before Raft takes the message; a
  // snapshot without one could never be applied.
  if (auto db = snapshotter_->DBFilePath(index); !db.ok()) {
    if (base::Is(db.status(), snap::kErrNoDBSnapshot)) {
      return base::FailedPrecondition(fmt::format("received snapshot at index {} has no database", index));
    }
    return db.status().WithContext(fmt::format("received snapshot at index {}", index));
  }
  wal::walpb::Snapshot ws;
  ws.Index = index;
  ws.Term = snap.Metadata.Term;
  UNICORV_RETURN_IF_ERROR(wal_->SaveSnapshot(ws).WithContext("wal save snapshot"));
  UNICORV_RETURN_IF_ERROR(snapshotter_->SaveSnap(snap).WithContext("snapshot save"));
  UNICORV_RETURN_IF_ERROR(wal_->ReleaseLockTo(index).WithContext("wal release"));
  return base::OkStatus();
}


}  // namespace unicorv::hoard::hoardserver
