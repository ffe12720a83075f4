// A peer is this member's whole connection to one other member: two
// outgoing streams (msgappv2 for appends, message for the rest), a pipeline
// for snapshots' MsgSnap and for everything while no stream is up, a
// snapshot sender, two stream readers and two processing threads that hand
// received messages to Raft. A remote is a pipeline only, for a member of a
// cluster this member is joining.
//
// Both are base::Services: Start brings every part up; a stop stops them
// all (a peer's processing threads last), and Wait tells when every thread
// of theirs has ended.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/mutex.h"
#include "base/service.h"
#include "hoard/pkg/adt/chan.h"
#include "hoard/rafthttp/peer_status.h"
#include "hoard/rafthttp/pipeline.h"
#include "hoard/rafthttp/raft.h"
#include "hoard/rafthttp/snapshot_sender.h"
#include "hoard/rafthttp/stream.h"

namespace unicorv::hoard::rafthttp {

class Peer final : public base::Service {
 public:
  static constexpr size_t kRecvBufSize = 4096;

  // `ctx` outlives it.
  Peer(const PeerContext* ctx, types::URLs urls, types::ID id, std::shared_ptr<hoardserver::stats::FollowerStats> fs);
  ~Peer() override;  // stops and waits

  // Never waits: a full queue drops the message and tells Raft.
  void Send(const raftpb::Message& m);
  void SendSnap(std::unique_ptr<snap::Message> m);
  void Update(types::URLs urls);
  // Hands a stream the other member opened to the writer of its type; the
  // connection is closed when that writer has stopped. REQUIRES: started.
  void AttachOutgoingConn(OutgoingConn c);
  std::chrono::system_clock::time_point ActiveSince() const { return status_.ActiveSince(); }
  // Drops outgoing messages and received ones until Resume.
  void Pause();
  void Resume();

  types::ID id() const { return id_; }
  bool StreamWorkingForTest(StreamType t) const;

 protected:
  base::Status OnStart() override;
  // Cancels the Raft calls in flight and asks every part to stop.
  void OnStopRequested() override;
  base::Status OnStop() override;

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
  std::jthread recv_loop_, prop_loop_;
  StreamReader msg_app_v2_reader_;
  StreamReader msg_app_reader_;
};

class Remote final : public base::Service {
 public:
  Remote(const PeerContext* ctx, types::URLs urls, types::ID id);
  ~Remote() override;  // stops and waits
  void Send(const raftpb::Message& m);
  // Pause stops the pipeline; Resume starts a new one with an empty queue
  // unless one is running, which keeps what it holds.
  void Pause();
  void Resume();

 protected:
  base::Status OnStart() override;
  base::Status OnStop() override;

 private:
  // The running pipeline, taken out under the lock and stopped outside it.
  std::shared_ptr<Pipeline> TakePipeline();

  const types::ID id_;
  const PeerContext* const ctx_;
  PeerStatus status_;
  URLPicker picker_;
  base::Mutex mu_;
  std::shared_ptr<Pipeline> pipeline_ GUARDED_BY(mu_);
};

}  // namespace unicorv::hoard::rafthttp
