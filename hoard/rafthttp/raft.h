// What the peer transport needs from the store server: the Raft callbacks
// and the context every peer of one transport shares.
#pragma once

#include "base/clock/clock.h"
#include <cstdint>
#include <memory>
#include <stop_token>

#include "base/http/http.h"
#include "base/status.h"
#include "hoard/pkg/adt/chan.h"
#include "hoard/pkg/logutil/merge_logger.h"
#include "hoard/pkg/types/types.h"
#include "hoard/raft/raftpb/raft.h"

namespace unicorv::hoard::rafthttp {

enum class SnapshotStatus : int { kFinished = 1, kFailed = 2 };

// The error Process returns for a message from a removed member; the
// handlers answer it with 403 and {"message":"cannot process message from
// removed member"}.
inline constexpr base::ErrorKind kErrProcessFromRemovedMember{base::Code::kPermissionDenied,
    "cannot process message from removed member"};
inline const base::Status& ErrProcessFromRemovedMember() { return base::Sentinel<kErrProcessFromRemovedMember>(); }

// Implemented by the store server. Called from the transport's own threads,
// concurrently.
class Raft {
 public:
  virtual ~Raft() = default;
  // Hands one received message to the state machine; `cancel` fires when the
  // peer that received it stops.
  virtual base::Status Process(std::stop_token cancel, const raft::raftpb::Message& m) = 0;
  virtual bool IsIDRemoved(uint64_t id) = 0;
  virtual void ReportUnreachable(uint64_t id) = 0;
  virtual void ReportSnapshot(uint64_t id, SnapshotStatus status) = 0;
};

using ErrorChan = pkg::adt::Chan<base::Status>;

// Offers `err` without waiting; dropped when the queue is full.
inline void ReportCriticalError(const base::Status& err, ErrorChan* errorc) {
  if (errorc != nullptr) errorc->TrySend(err);
}

// Shared by every peer and remote of one transport; outlives them.
struct PeerContext {
  types::ID id;          // this member
  types::ID cluster_id;
  types::URLs urls;      // this member's peer URLs; empty: no "X-PeerURLs"
  Raft* raft = nullptr;
  ErrorChan* errorc = nullptr;
  base::http::Client* pipeline_client = nullptr;  // posts and probes
  base::http::Client* stream_client = nullptr;    // long-lived stream reads
  pkg::logutil::MergeLogger* mlog = nullptr;
  // A snapshot larger than this is refused before any of it is read.
  int64_t max_snapshot_bytes = 0;
  // Stream reads that see no byte for this long give the connection up.
  std::chrono::milliseconds stream_read_timeout{5000};
  // The time of the stream heartbeats; null: the real clock.
  base::clock::Clock* clock = nullptr;
};

}  // namespace unicorv::hoard::rafthttp
