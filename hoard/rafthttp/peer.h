// A peer is this member's whole connection to one other member: two
// outgoing streams (msgappv2 for appends, message for the rest), a pipeline
// for snapshots' MsgSnap and for everything while no stream is up, a
// snapshot sender, two stream readers and two processing threads that hand
// received messages to Raft. A remote is a pipeline only, for a member of a
// cluster this member is joining.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <thread>

#include "hoard/pkg/adt/chan.h"
#include "hoard/rafthttp/peer_status.h"
#include "hoard/rafthttp/pipeline.h"
#include "hoard/rafthttp/raft.h"
#include "hoard/rafthttp/snapshot_sender.h"
#include "hoard/rafthttp/stream.h"

namespace unicorv::hoard::rafthttp {

class Peer {
 public:
  static constexpr size_t kRecvBufSize = 4096;

  // Starts every part of the peer. `ctx` outlives it.
  Peer(const PeerContext* ctx, types::URLs urls, types::ID id, std::shared_ptr<hoardserver::stats::FollowerStats> fs);
  ~Peer();  // Stop()

  // Never waits: a full queue drops the message and tells Raft.
  void Send(const raftpb::Message& m);
  void SendSnap(std::unique_ptr<snap::Message> m);
  void Update(types::URLs urls);
  // Hands a stream the other member opened to the writer of its type; the
  // connection is closed when that writer has stopped.
  void AttachOutgoingConn(OutgoingConn c);
  std::chrono::system_clock::time_point ActiveSince() const { return status_.ActiveSince(); }
  // Drops outgoing messages and received ones until Resume.
  void Pause();
  void Resume();
  // Idempotent; returns when the writers, the pipeline and the readers have
  // ended.
  void Stop();

  types::ID id() const { return id_; }
  bool StreamWorkingForTest(StreamType t) const;

 private:
  void Process(pkg::adt::Chan<raftpb::Message>* q, std::stop_token stop);

  const types::ID id_;
  const PeerContext* const ctx_;
  PeerStatus status_;
  URLPicker picker_;
  Pipeline pipeline_;
  StreamWriter msg_app_v2_writer_;
  StreamWriter writer_;
  SnapshotSender snap_sender_;
  pkg::adt::Chan<raftpb::Message> recvc_{kRecvBufSize};
  pkg::adt::Chan<raftpb::Message> propc_{kRecvBufSize};
  std::stop_source cancel_;  // the context of every Process call
  std::atomic<bool> paused_{false};
  std::atomic<bool> stopped_{false};
  std::jthread recv_loop_, prop_loop_;
  StreamReader msg_app_v2_reader_;
  StreamReader msg_app_reader_;
};

class Remote {
 public:
  Remote(const PeerContext* ctx, types::URLs urls, types::ID id);
  void Send(const raftpb::Message& m);
  // Pause stops the pipeline; Resume starts a new one with an empty queue.
  void Pause() { pipeline_.Stop(); }
  void Resume() { pipeline_.Start(); }
  void Stop() { pipeline_.Stop(); }

 private:
  const types::ID id_;
  const PeerContext* const ctx_;
  PeerStatus status_;
  URLPicker picker_;
  Pipeline pipeline_;
};

}  // namespace unicorv::hoard::rafthttp
