// The Raft driver, the second stage of a write: ticks the node, saves each
// Ready's entries in the log (waiting for space on a full disk), sends the
// messages, and hands the committed entries to the applier once they are
// durable.
#include "hoard/hoardserver/server.h"

#include "base/log.h"
#include "hoard/hoardserver/clock_deadline.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/hoardserver/metrics.h"
#include "hoard/hoardserver/stages.h"
#include "hoard/raft/errors.h"

namespace unicorv::hoard::hoardserver {

base::Status HoardServer::SaveToLog(const raft::raftpb::HardState& state, const std::vector<raft::Entry>& entries,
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

void HoardServer::RaftLoop(std::stop_token stop) {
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
      // Only the leader compacts; set before the leader is announced, so a
      // request that waited for a leader finds the compactor resumed.
      if (compactor_) {
        if (rd->SoftState->RaftState == raft::StateLeader) {
          compactor_->Resume();
        } else {
          compactor_->Pause();
        }
      }
      if (lead != lead_.load()) {
        base::LogInfo("raft leader is now {}", membership::IDString(lead));
        if (lead != 0) Metrics().leader_changes_seen_total->Inc();
        if (lead == id_) sstats_->BecomeLeader();
      }
      Metrics().has_leader->Set(lead != 0 ? 1 : 0);
      {
        base::MutexLock lock(lead_mu_);
        lead_ = lead;
      }
      lead_cv_.NotifyAll();
      if (rd->SoftState->RaftState != raft::StateLeader) lessor_->Demote();
    }
    if (!rd->ReadStates.empty()) {
      {
        base::MutexLock lock(read_state_mu_);
        read_state_ = rd->ReadStates.back();
      }
      read_state_cv_.NotifyAll();
    }
    auto batch = std::make_shared<ApplyBatch>();
    batch->entries = rd->CommittedEntries;
    batch->snapshot = rd->Snapshot;
    uint64_t ci = batch->entries.empty() ? 0 : batch->entries.back().Index;
    ci = std::max(ci, batch->snapshot.Metadata.Index);
    if (ci != 0 && ci > committed_index_.load()) {
      committed_index_ = ci;
      Metrics().proposals_committed_total->Set(static_cast<double>(ci));
    }
    // Only this loop schedules applies, so an idle worker stays idle until
    // the next batch: applying here keeps the log order.
    bool apply_here = false;
    {
      base::MutexLock lock(sched_mu_);
      if (!sched_stopped_) {
        apply_here = batch->entries.size() <= kInlineApplyEntries && sched_->Pending() == 0 &&
                     !SnapshotDue(batch->entries.size()) && batch->snapshot.Metadata.Index == 0;
      }
    }
    // Handed to the worker once the log write has ended, so the worker is
    // woken once, when the batch may apply (or must fail its waiters).
    auto schedule_apply = [this, batch, apply_here] {
      if (apply_here) return;
      base::MutexLock lock(sched_mu_);
      if (!sched_stopped_) (void)sched_->Schedule([this, batch](std::stop_token) { ApplyAll(batch); });
    };
    // The leader's messages leave before its own log write, so the
    // followers write the same entries meanwhile; nothing is applied before
    // raft_done. Every other member's leave after the write: a follower must
    // not acknowledge entries, nor a candidate vote, before they are durable.
    std::vector<raft::raftpb::Message> snaps;
    if (is_leader) SendToPeers(rd->Messages, snaps);
    // After a storage fault nothing more is written: the batch fails.
    // A received snapshot is durable before the log records past it.
    base::Status st = Faulted() ? StorageFault() : base::OkStatus();
    if (st.ok() && rd->Snapshot.Metadata.Index != 0) st = SaveReceivedSnapshot(rd->Snapshot);
    if (st.ok()) st = SaveToLog(rd->HardState, rd->Entries, stop).WithContext("wal save");
    if (!st.ok()) {
      if (!Faulted()) OnStorageFault(st, false);
      // Not durable, so never applied: the apply ends its waiters.
      batch->raft_done.Deliver(std::nullopt);
      schedule_apply();
      if (apply_here) {
        base::MutexLock lock(sched_mu_);
        if (!sched_stopped_) ApplyAll(batch);
      }
      // The node's state is ahead of the log now: drive it no more.
      base::Mutex m;
      base::CondVar cv;
      base::MutexLock lock(m);
      cv.Wait(lock, stop, [] { return false; });
      break;
    }
    if (rd->Snapshot.Metadata.Index != 0) {
      if (base::Status as = raft_storage_.ApplySnapshot(rd->Snapshot); !as.ok()) {
        base::LogFatal("applying the received snapshot to the raft log: {}", as.message());
      }
    }
    (void)raft_storage_.Append(rd->Entries);
    if (!is_leader) SendToPeers(rd->Messages, snaps);
    batch->persisted = true;
    batch->raft_done.Deliver(std::nullopt);
    schedule_apply();
    // Does not wait for the node: it takes the acknowledgement while the
    // batch applies here.
    node_->Advance();
    if (apply_here) {
      // Held while applying: the answer workers stop only after it.
      base::MutexLock lock(sched_mu_);
      if (!sched_stopped_) ApplyAll(batch);
    }
    if (!snaps.empty()) ScheduleSnapshotSends(std::move(snaps));
  }
  node_->Stop();
  wal_close_ = wal_->Close();
  if (!wal_close_.ok() && !Faulted()) base::LogError("closing the wal: {}", wal_close_.message());
}

}  // namespace unicorv::hoard::hoardserver
