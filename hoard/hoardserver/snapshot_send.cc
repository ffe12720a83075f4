// Snapshots for followers too far behind for the log: the applied state
// (its index, term and configuration, the v2 tree) with a read snapshot of
// the backend, made on the apply worker so that the two agree, and written
// out and handed to the transport on a thread of its own.
#include <fmt/format.h>

#include <sstream>

#include "base/log.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/hoardserver/applier_host.h"
#include "hoard/pkg/ioutil/ioutil.h"
#include "hoard/rafthttp/transport.h"

namespace unicorv::hoard::hoardserver {

void Applier::ScheduleSnapshotSends(std::vector<raft::raftpb::Message> snaps) {
  base::MutexLock lock(sched_mu_);
  for (auto& m : snaps) {
    const uint64_t to = m.To;
    // Behind every apply scheduled so far, and before any later one.
    base::Status st = sched_stopped_ ? ErrServerStopped()
                                     : sched_->Schedule([this, m = std::move(m)](std::stop_token stop) mutable {
                                         if (stop.stop_requested()) {
                                           node_->ReportSnapshot(m.To, raft::SnapshotFailed);
                                           return;
                                         }
                                         SendMergedSnapshot(std::move(m));
                                       });
    if (!st.ok()) node_->ReportSnapshot(to, raft::SnapshotFailed);
  }
}

void Applier::SendMergedSnapshot(raft::raftpb::Message m) {
  const uint64_t to = m.To;
  // The backend's consistent index must be the applied one's: not while it
  // holds changes it could not save.
  kv_->Commit();
  if (base::Status unsaved = sh_.backend.Get()->Unsaved(); !unsaved.ok()) {
    base::LogError("snapshot for {}: {}", membership::IDString(to), unsaved.message());
    node_->ReportSnapshot(to, raft::SnapshotFailed);
    return;
  }
  auto tree = v2store_->Save();
  if (!tree.ok()) {
    base::LogError("snapshot for {}: saving the v2 tree: {}", membership::IDString(to), tree.status().message());
    node_->ReportSnapshot(to, raft::SnapshotFailed);
    return;
  }
  std::shared_ptr<mvcc::backend::Snapshot> db = sh_.backend.Get()->TakeSnapshot();
  m.Snapshot.Metadata.Index = ep_.appliedi;
  m.Snapshot.Metadata.Term = ep_.appliedt;
  m.Snapshot.Metadata.ConfState = ep_.conf_state;
  m.Snapshot.Data = std::move(*tree);
  // Writing the database out takes as long as it is large: not here.
  bool started = host_->GoAttach([this, m, db](std::stop_token) {
    std::ostringstream out;
    auto n = db->WriteTo(out);
    base::Status closed = db->Close();
    if (n.ok() && !closed.ok()) n = closed;
    if (!n.ok()) {
      base::LogError("snapshot for {}: writing out the database: {}", membership::IDString(m.To), n.status().message());
      node_->ReportSnapshot(m.To, raft::SnapshotFailed);
      return;
    }
    std::string bytes = std::move(out).str();
    const auto size = static_cast<int64_t>(bytes.size());
    base::LogInfo("sending snapshot [index: {}, to: {}, database: {} bytes]", m.Snapshot.Metadata.Index,
                  membership::IDString(m.To), size);
    transport_->SendSnapshot(snap::NewMessage(m, pkg::ioutil::NewStringReadCloser(std::move(bytes)), size));
  });
  if (!started) {
    (void)db->Close();
    node_->ReportSnapshot(to, raft::SnapshotFailed);
  }
}

}  // namespace unicorv::hoard::hoardserver
