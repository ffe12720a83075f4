// Sends one database snapshot to a member: the MsgSnap message framed by the
// message codec, followed by the database bytes, in one POST to
// "/raft/snapshot". Each send runs on a thread of its own; the outcome goes
// to the Raft callbacks, the snapshot's close notification and the metrics.
//
// The shared HTTP layer sends request bodies whole, so the database is read
// into memory for the send; a snapshot above the transport's limit is
// refused before any of it is read.
//
// Thread safety: Send and Stop may be called from any thread.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/mutex.h"
#include "hoard/rafthttp/peer_status.h"
#include "hoard/rafthttp/raft.h"
#include "hoard/snap/snapshotter.h"

namespace unicorv::hoard::rafthttp {

// The upload body: the framed message, then exactly `db_size` database bytes.
base::Result<std::string> CreateSnapBody(const raft::raftpb::Message& m, pkg::ioutil::Reader& db, int64_t db_size);

class SnapshotSender {
 public:
  SnapshotSender(types::ID to, const PeerContext* ctx, URLPicker* picker, PeerStatus* status);
  ~SnapshotSender();  // Stop(), then waits for the sends still running

  // Starts the send and returns at once.
  void Send(std::unique_ptr<snap::Message> m);
  // Cancels every send in flight (they fail with ErrSenderStopped()) and
  // every later one; does not wait.
  void Stop();

 private:
  void Run(std::unique_ptr<snap::Message> m);

  const types::ID to_;
  const PeerContext* const ctx_;
  URLPicker* const picker_;
  PeerStatus* const status_;
  std::stop_source stop_;
  base::Mutex mu_;
  struct Running {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Running> sends_ GUARDED_BY(mu_);
};

}  // namespace unicorv::hoard::rafthttp
