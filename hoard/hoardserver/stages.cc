// How the server composes the stages of a write over the stores it owns.
#include "hoard/hoardserver/applier_host.h"
#include "hoard/hoardserver/proposer.h"
#include "hoard/hoardserver/raft_driver.h"
#include "hoard/hoardserver/server.h"
#include "hoard/rafthttp/transport.h"

namespace unicorv::hoard::hoardserver {

// Builds the stages in the order of their dependencies: the applier takes a pointer to the
// proposer, and the driver one to the applier. The stores and the node must be in place before
// this runs, since get() reads each pointer once; a store replaced later would not reach the
// stages.
void HoardServer::BuildStages(const raft::raftpb::SnapshotMetadata& snapshot) {
  proposer_ = std::make_unique<Proposer>(Proposer::Deps{
      .cfg = &cfg_,
      .clock = &clock_,
      .shared = &sh_,
      .node = node_.get(),
      .disk = disk_.get(),
      .auth = auth_.get(),
      .ids = req_id_gen_.get(),
      .gate = &gate(),
      .done = done_.get_token(),
      .timed_out = [this](base::clock::Time start) { return ProposalTimedOut(start); },
  });
  applier_ = std::make_unique<Applier>(Applier::Deps{
      .cfg = &cfg_,
      .clock = &clock_,
      .id = id_,
      .shared = &sh_,
      .host = this,
      .proposer = proposer_.get(),
      .node = node_.get(),
      .raft_storage = &raft_storage_,
      .wal = wal_.get(),
      .snapshotter = snapshotter_.get(),
      .fs = fs_,
      .engine_env = engine_env_,
      .kv = kv_.get(),
      .lessor = lessor_.get(),
      .alarms = alarm_store_.get(),
      .auth = auth_.get(),
      .v2store = v2store_.get(),
      .v2cluster = v2cluster_.get(),
      .cluster = cluster_.get(),
      .transport = transport_.get(),
      .capabilities = &capabilities_,
      .snapshot = &snapshot,
  });
  // Wraps the applier just built, so it has to come after it.
  apply_v3_base_ = NewBackendApplier(applier_.get());
  raft_driver_ = std::make_unique<RaftDriver>(RaftDriver::Deps{
      .cfg = &cfg_,
      .clock = &clock_,
      .shared = &sh_,
      .host = this,
      .applier = applier_.get(),
      .node = node_.get(),
      .raft_storage = &raft_storage_,
      .wal = wal_.get(),
      .snapshotter = snapshotter_.get(),
      .disk = disk_.get(),
      .transport = transport_.get(),
      .cluster = cluster_.get(),
      .on_soft_state = [this](const raft::SoftState& ss) { OnSoftState(ss); },
  });
}

// Called by the Raft driver through the on_soft_state callback set above.
void HoardServer::OnSoftState(const raft::SoftState& ss) {
  // Only the leader compacts.
  if (compactor_) {
    // Every state but leader pauses the compactor, a candidate's included.
    if (ss.RaftState == raft::StateLeader) {
      compactor_->Resume();
    } else {
      compactor_->Pause();
    }
  }
  // Compares with the leader stored so far, so the driver must call this before it updates
  // sh_.lead; otherwise the two would be equal and the change missed. A repeated state with the
  // same leader does nothing here.
  if (ss.Lead != sh_.lead.load() && ss.Lead == id_) sstats_->BecomeLeader();
  // Runs on every soft state that is not a leader's, not just on the change away from leading.
  if (ss.RaftState != raft::StateLeader) lessor_->Demote();
}

}  // namespace unicorv::hoard::hoardserver
