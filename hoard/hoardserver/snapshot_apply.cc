// Snapshots the leader sends to this member when it is too far behind for
// the leader's log. The transport keeps the database part (bounded, through
// a synced temporary file, checked) before Raft sees the message; the Raft
// loop saves the snapshot before the log records past it; the apply worker
// moves the database into the backend's place and rebuilds every store on
// it.
#include <fmt/format.h>

#include <charconv>
#include <set>

#include "base/log.h"
#include "hoard/hoardserver/server.h"
#include "hoard/rafthttp/transport.h"

namespace unicorv::hoard::hoardserver {

namespace fileutil = pkg::fileutil;

base::Status HoardServer::CheckSnapshotDB(const std::string& path) {
  UNICORV_ASSIGN_OR_RETURN(auto info, fs_->Stat(path));
  // An empty file would open as a new, empty database.
  if (info.size == 0) return snap::ErrEmptySnapshot();
  auto db = engine_env_->Open(path);
  if (!db.ok()) return db.status().WithContext("database snapshot does not open");
  return (*db)->Close();
}

base::Status HoardServer::SaveReceivedSnapshot(const raft::raftpb::Snapshot& snap) {
  const uint64_t index = snap.Metadata.Index;
  // The transport keeps the database before Raft takes the message; a
  // snapshot without one could never be applied.
  if (!snapshotter_->DBFilePath(index).ok()) {
    return base::FailedPrecondition(fmt::format("received snapshot at index {} has no database", index));
  }
  wal::walpb::Snapshot ws;
  ws.Index = index;
  ws.Term = snap.Metadata.Term;
  UNICORV_RETURN_IF_ERROR(wal_->SaveSnapshot(ws).WithContext("wal save snapshot"));
  UNICORV_RETURN_IF_ERROR(snapshotter_->SaveSnap(snap).WithContext("snapshot save"));
  UNICORV_RETURN_IF_ERROR(wal_->ReleaseLockTo(index).WithContext("wal release"));
  base::LogInfo("saved received snapshot at index {}", index);
  return base::OkStatus();
}

base::Result<bool> HoardServer::MoveInSnapshotDB(uint64_t index) {
  auto path = snapshotter_->DBFilePath(index);
  if (!path.ok()) return false;
  UNICORV_RETURN_IF_ERROR(engine_env_->Rename(*path, cfg_.BackendPath()).WithContext("moving in the database snapshot"));
  UNICORV_RETURN_IF_ERROR(engine_env_->SyncDir(cfg_.SnapDir()));
  base::LogInfo("moved in the database snapshot of index {}", index);
  // Databases received for earlier snapshots will never be applied.
  auto names = fileutil::ReadDir(*fs_, cfg_.SnapDir());
  if (names.ok()) {
    for (const auto& n : *names) {
      uint64_t i = 0;
      auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), i, 16);
      if (ec == std::errc() && end != n.data() && n == snap::DBName(i) && i < index) {
        (void)fs_->Remove(fileutil::JoinPath(cfg_.SnapDir(), n));
      }
    }
  }
  return true;
}

void HoardServer::ApplySnapshot(const raft::raftpb::Snapshot& snap) {
  const uint64_t index = snap.Metadata.Index;
  if (index <= ep_.appliedi) {
    base::LogError("snapshot index [{}] should be greater than applied index [{}]; not applied", index, ep_.appliedi);
    return;
  }
  base::LogInfo("applying snapshot at index {}...", index);
  auto fail = [this](const base::Status& st) { OnStorageFault(st.WithContext("applying snapshot"), true); };
  auto moved = MoveInSnapshotDB(index);
  if (!moved.ok()) return fail(moved.status());
  if (!*moved) return fail(base::NotFound(fmt::format("no database snapshot of index {}", index)));

  auto newbe = std::make_unique<mvcc::backend::Backend>(engine_env_, cfg_.BackendPath(), cfg_.backend);
  WatchBackend(*newbe);
  // The lessor first: the key space's rebuild attaches keys to its leases.
  lessor_->Recover(newbe.get(), kv_.get());
  if (base::Status st = kv_->Restore(newbe.get()); !st.ok()) return fail(st);
  consist_index_ = index;
  std::unique_ptr<mvcc::backend::Backend> old;
  {
    base::WriterLock lock(bemu_);
    old = std::move(be_);
    be_ = std::move(newbe);
  }
  if (base::Status st = alarm_store_->Restore(); !st.ok()) base::LogError("restoring alarms: {}", st.message());
  apply_v3_ = NewApplierV3(this);
  if (!alarm_store_->Get(alarm::AlarmType::kNoSpace).empty()) apply_v3_ = NewCappedApplier(apply_v3_);
  auth_->Recover(Backend());
  if (snap.Data && !snap.Data->empty()) {
    if (base::Status st = v2store_->Recovery(*snap.Data); !st.ok()) return fail(st.WithContext("v2 tree"));
  }
  cluster_->SetBackend(Backend());
  if (base::Status st = cluster_->Recover(); !st.ok()) return fail(st.WithContext("membership"));
  capabilities_.Update(cluster_->Version());
  ReconcilePeers();
  // Its file was replaced; whoever still holds the old backend finds it closed.
  if (base::Status st = old->Close(); !st.ok()) base::LogWarning("closing the replaced backend: {}", st.message());
  {
    base::WriterLock lock(bemu_);
    retired_be_.push_back(std::move(old));
  }
  ep_.appliedi = ep_.snapi = index;
  ep_.appliedt = snap.Metadata.Term;
  ep_.conf_state = snap.Metadata.ConfState;
  index_ = index;
  term_ = snap.Metadata.Term;
  applied_index_ = index;
  base::LogInfo("applied snapshot at index {}", index);
}

void HoardServer::ReconcilePeers() {
  std::set<uint64_t> members;
  for (const auto& m : cluster_->Members()) {
    if (m.id() == id_) continue;
    members.insert(m.id());
    std::vector<std::string> urls(m.peerurls().begin(), m.peerurls().end());
    base::Status st = transport_->Get(types::ID(m.id())) ? transport_->UpdatePeer(types::ID(m.id()), urls)
                                                         : transport_->AddPeer(types::ID(m.id()), urls);
    if (!st.ok()) base::LogWarning("peer {}: {}", membership::IDString(m.id()), st.message());
  }
  for (types::ID id : transport_->PeerIDs()) {
    if (members.count(id.value)) continue;
    // Off the apply worker, as for a removal through the log.
    GoAttach([this, id](std::stop_token) {
      if (base::Status st = transport_->RemovePeer(id); !st.ok()) {
        base::LogWarning("removing peer {}: {}", id.String(), st.message());
      }
    });
  }
}

}  // namespace unicorv::hoard::hoardserver
