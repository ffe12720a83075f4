// Sends one database snapshot to a member: the MsgSnap message framed by the
// message codec, followed by the database bytes, in one POST to
// "/raft/snapshot". Each send runs on a thread of its own; the outcome goes
// to the Raft callbacks, the snapshot's close notification and the metrics.
//
// The database goes out as it is read, never whole in memory; a snapshot
// above the transport's limit (the receiving member's, which holds the
// body it reads) is refused before any of it is read.
//
// A base::Service: each send runs inside its gate, so a stop refuses new
// sends (they fail with ErrSenderStopped()), cancels those in flight, and
// Wait tells when their threads have ended.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/http/http.h"
#include "base/mutex.h"
#include "base/service.h"
#include "hoard/rafthttp/peer_status.h"
#include "hoard/rafthttp/raft.h"
#include "hoard/snap/snapshotter.h"

namespace unicorv::hoard::rafthttp {

// The upload body: the framed message, then exactly `db_size` database bytes.
base::Result<std::string> CreateSnapBody(const raft::raftpb::Message& m, pkg::ioutil::Reader& db, int64_t db_size);
// The message framed by the message codec.
std::string FramedSnapMessage(const raft::raftpb::Message& m);

// Bytes of the database read and sent at a time.
inline constexpr size_t kSnapshotChunk = 64 << 10;
// How long an answer's body may take once its header is in.
inline constexpr std::chrono::milliseconds kSnapshotAnswerBodyTime{5000};

// POSTs `head` (its body ignored) to `url` on a connection of its own, with
// `framed` and then exactly `db_size` bytes of `db` as the body, each piece
// read as it goes out. The answer, read to its end (at most 1 MiB of body),
// its body within `answer_body_time` of its header (DeadlineExceeded past
// it); a stop closes the connection and fails with ErrSenderStopped().
base::Result<base::http::Response> PostSnapshot(base::http::Client& client, const std::string& url,
                                                base::http::Request head, std::string_view framed,
                                                pkg::ioutil::Reader& db, int64_t db_size, std::stop_token stop,
                                                std::chrono::milliseconds answer_body_time = kSnapshotAnswerBodyTime);

class SnapshotSender final : public base::Service {
 public:
  SnapshotSender(types::ID to, const PeerContext* ctx, URLPicker* picker, PeerStatus* status);
  ~SnapshotSender() override;  // stops and waits

  // Starts the send and returns at once; once stopping it fails at once.
  void Send(std::unique_ptr<snap::Message> m);

 protected:
  base::Status OnStart() override { return base::OkStatus(); }
  base::Status OnStop() override;

 private:
  void Run(std::unique_ptr<snap::Message> m);
  // Closes the snapshot as failed and tells Raft.
  void Failed(snap::Message& m, const base::Status& err, const types::URL* u);

  const types::ID to_;
  const PeerContext* const ctx_;
  URLPicker* const picker_;
  PeerStatus* const status_;
  base::Mutex mu_;
  struct Running {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Running> sends_ GUARDED_BY(mu_);
};

}  // namespace unicorv::hoard::rafthttp
