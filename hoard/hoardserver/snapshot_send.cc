// Snapshots for followers too far behind for the log: the applied state
// (its index, term and configuration, the v2 tree) with a read snapshot of
// the backend, made on the apply worker so that the two agree, and written
// out as the transport sends it.
#include <fmt/format.h>

#include <ostream>

#include "base/log.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/hoardserver/applier_host.h"
#include "hoard/hoardserver/snapshot_image.h"
#include "hoard/pkg/ioutil/ioutil.h"
#include "hoard/pkg/ioutil/pipe.h"
#include "hoard/rafthttp/transport.h"

namespace unicorv::hoard::hoardserver {

std::unique_ptr<pkg::ioutil::ReadCloser> NewSnapshotImage(std::shared_ptr<mvcc::backend::Snapshot> db, uint64_t to) {
  return pkg::ioutil::NewPipeReader([db = std::move(db), to](std::ostream& out) -> base::Status {
    auto n = db->WriteTo(out);
    // The read transaction ends either way; whether it ends cleanly says
    // nothing of the bytes the follower was sent.
    (void)db->Close();
    if (!n.ok()) {
      base::LogError("snapshot for {}: writing out the database: {}", membership::IDString(to), n.status().message());
      return n.status();
    }
    base::LogInfo("wrote database snapshot out [total bytes: {}]", *n);
    return base::OkStatus();
  });
}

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
  // The database goes to the peer as it is written out, on a thread of the
  // pipe's own; its reader is closed (and that thread joined) once the send
  // is done with it.
  const int64_t size = db->Size();
  auto image = NewSnapshotImage(std::move(db), to);
  base::LogInfo("sending snapshot [index: {}, to: {}, database: {} bytes]", m.Snapshot.Metadata.Index,
                membership::IDString(to), size);
  auto msg = snap::NewMessage(std::move(m), std::move(image), size);
  auto hold = snapshot_hold_.Begin(msg->CloseNotify());
  transport_->SendSnapshot(std::move(msg));
  // Stopping: no thread waits, and the hold stays with the server.
  (void)host_->GoAttach(std::move(hold));
}

}  // namespace unicorv::hoard::hoardserver
