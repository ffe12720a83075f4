// Snapshots the leader sends to this member when it is too far behind for
// the leader's log. The transport keeps the database part (bounded, through
// a synced temporary file, checked) before Raft sees the message; the Raft
// driver saves the snapshot before the log records past it
// (raft_driver.cc); the applier host moves the database into the backend's
// place and rebuilds every store on it.
#include <fmt/format.h>

#include <charconv>
#include <set>

#include "base/log.h"
#include "hoard/hoardserver/applier_host.h"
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

base::Result<bool> MoveInSnapshotDB(const ServerConfig& cfg, fileutil::FileSystem& fs, mvcc::backend::EngineEnv& env,
                                    snap::Snapshotter& snapshotter, uint64_t index) {
  auto path = snapshotter.DBFilePath(index);
  // Only a database that is not there is "none": a directory that cannot be
  // read may hold one, and starting on the old backend would lose its writes.
  if (base::Is(path.status(), snap::kErrNoDBSnapshot)) return false;
  if (!path.ok()) return path.status().WithContext("get database snapshot file path error");
  UNICORV_RETURN_IF_ERROR(env.Rename(*path, cfg.BackendPath()).WithContext("moving in the database snapshot"));
  UNICORV_RETURN_IF_ERROR(env.SyncDir(cfg.SnapDir()));
  base::LogInfo("moved in the database snapshot of index {}", index);
  // Databases received for earlier snapshots will never be applied.
  auto names = fileutil::ReadDir(fs, cfg.SnapDir());
  if (names.ok()) {
    for (const auto& n : *names) {
      uint64_t i = 0;
      auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), i, 16);
      if (ec == std::errc() && end != n.data() && n == snap::DBName(i) && i < index) {
        (void)fs.Remove(fileutil::JoinPath(cfg.SnapDir(), n));
      }
    }
  }
  return true;
}

void Applier::ApplySnapshot(const raft::raftpb::Snapshot& snap) {
  // Read points go through Raft until this member leads alone again.
  sh_.lone_leader_term = 0;
  const uint64_t index = snap.Metadata.Index;
  if (index <= ep_.appliedi) {
    base::LogError("snapshot index [{}] should be greater than applied index [{}]; not applied", index, ep_.appliedi);
    return;
  }
  base::LogInfo("applying snapshot at index {}...", index);
  auto fail = [this](const base::Status& st) { host_->OnStorageFault(st.WithContext("applying snapshot"), true); };
  auto moved = MoveInSnapshotDB(cfg_, *fs_, *engine_env_, *snapshotter_, index);
  if (!moved.ok()) return fail(moved.status());
  if (!*moved) return fail(base::NotFound(fmt::format("no database snapshot of index {}", index)));

  auto newbe = std::make_unique<mvcc::backend::Backend>(engine_env_, cfg_.BackendPath(), cfg_.backend);
  host_->WatchBackend(*newbe);
  // The lessor first: the key space's rebuild attaches keys to its leases.
  base::LogInfo("recovering lessor...");
  lessor_->Recover(newbe.get(), kv_);
  base::LogInfo("finished recovering lessor");
  base::LogInfo("restoring mvcc store...");
  if (base::Status st = kv_->Restore(newbe.get()); !st.ok()) return fail(st);
  sh_.consist_index = index;
  base::LogInfo("finished restoring mvcc store");
  std::unique_ptr<mvcc::backend::Backend> old = sh_.backend.Swap(std::move(newbe));
  base::LogInfo("recovering alarms...");
  // Without its alarms the member would take writes a raised alarm refuses.
  if (base::Status st = alarm_store_->Restore(); !st.ok()) base::LogFatal("restore alarms error: {}", st.message());
  base::LogInfo("finished recovering alarms");
  apply_v3_ = NewApplierV3ForAlarms(this);
  base::LogInfo("recovering auth store...");
  auth_->Recover(sh_.backend.Get());
  base::LogInfo("finished recovering auth store");
  base::LogInfo("recovering store v2...");
  if (snap.Data && !snap.Data->empty()) {
    if (base::Status st = v2store_->Recovery(*snap.Data); !st.ok()) return fail(st.WithContext("v2 tree"));
  }
  base::LogInfo("finished recovering store v2");
  cluster_->SetBackend(sh_.backend.Get());
  base::LogInfo("recovering cluster configuration...");
  if (base::Status st = cluster_->Recover(); !st.ok()) return fail(st.WithContext("membership"));
  capabilities_->Update(cluster_->Version());
  base::LogInfo("finished recovering cluster configuration");
  ReconcilePeers();
  // Its file was replaced; whoever still holds the old backend finds it closed.
  base::LogInfo("closing old backend...");
  if (base::Status st = old->Close(); !st.ok()) base::LogWarning("closing the replaced backend: {}", st.message());
  base::LogInfo("finished closing old backend");
  sh_.backend.Retire(std::move(old));
  ep_.appliedi = ep_.snapi = index;
  ep_.appliedt = snap.Metadata.Term;
  ep_.conf_state = snap.Metadata.ConfState;
  sh_.index = index;
  sh_.term = snap.Metadata.Term;
  sh_.applied_index = index;
  base::LogInfo("finished applying incoming snapshot at index {}", index);
}

// Peers that stay keep their connections: only those the new configuration
// no longer holds are removed, the others updated or added.
void Applier::ReconcilePeers() {
  std::set<uint64_t> members;
  for (const auto& m : cluster_->Members()) {
    if (m.id() != id_) members.insert(m.id());
  }
  base::LogInfo("removing old peers from network...");
  for (types::ID id : transport_->PeerIDs()) {
    if (members.count(id.value)) continue;
    // Off the apply worker, as for a removal through the log.
    host_->GoAttach([this, id](std::stop_token) {
      if (base::Status st = transport_->RemovePeer(id); !st.ok()) {
        base::LogWarning("removing peer {}: {}", id.String(), st.message());
      }
    });
  }
  base::LogInfo("finished removing old peers from network");
  base::LogInfo("adding peers from new cluster configuration into network...");
  for (const auto& m : cluster_->Members()) {
    if (m.id() == id_) continue;
    std::vector<std::string> urls(m.peerurls().begin(), m.peerurls().end());
    base::Status st = transport_->Get(types::ID(m.id())) ? transport_->UpdatePeer(types::ID(m.id()), urls)
                                                         : transport_->AddPeer(types::ID(m.id()), urls);
    if (!st.ok()) base::LogWarning("peer {}: {}", membership::IDString(m.id()), st.message());
  }
  base::LogInfo("finished adding peers from new cluster configuration into network...");
}

}  // namespace unicorv::hoard::hoardserver
