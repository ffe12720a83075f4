// The two ends of a long-lived peer stream. The receiving member's
// StreamReader GETs the stream endpoint of the sender; the sender's stream
// handler hands the open answer to its StreamWriter as an OutgoingConn, and
// the writer then writes frames into it (heartbeats every 1.67 s) until the
// connection fails, a newer one replaces it, or the writer stops.
//
// Writers and readers are base::Services, each running one thread of its
// own from Start until the stop; a stopped writer takes no connection.
//
// Thread safety: every public operation may be called from any thread.
#pragma once

#include "base/clock/clock.h"
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/http/detach.h"
#include "base/http/http.h"
#include "base/mutex.h"
#include "base/service.h"
#include "base/stop.h"
#include "base/thread_annotations.h"
#include "hoard/hoardserver/stats/stats.h"
#include "hoard/pkg/adt/chan.h"
#include "hoard/rafthttp/peer_status.h"
#include "hoard/rafthttp/protocol.h"
#include "hoard/rafthttp/raft.h"

namespace unicorv::hoard::rafthttp {

namespace raftpb = raft::raftpb;

// The answer body of one stream request. Detached from its handler (what
// the peer listener's server offers), it queues without blocking, so a
// writer waits only for room, and a stop or Close ends that wait: a peer
// that stopped reading never holds up the writer's stop (the server's write
// time-out closes such a connection). Otherwise it is shared by the handler
// that owns the ResponseWriter and the writer that fills it; once the
// handler has left (Detach), writes fail instead of touching a dead writer.
class ConnSink {
 public:
  explicit ConnSink(base::http::ResponseWriter* w) : w_(w) {}
  // Over a detached stream; its end, or `gone` (the request's: the peer
  // left or a write failed), closes the sink.
  static std::shared_ptr<ConnSink> Over(std::shared_ptr<base::http::DetachedStream> s, std::stop_token gone = {});
  // Over a detached stream that is full, waits for room until `stop`, Close
  // or the stream's end (then fails).
  base::Status Write(std::string_view data, std::stop_token stop = {});
  // Ends the stream: a detached one is finished, the handler's wait returns.
  void Close();
  bool IsClosed();
  // The handler's wait: until Close or until `gone` fires.
  void WaitClosed(std::stop_token gone);
  // Called by the handler before it returns.
  void Detach();

 private:
  ConnSink() = default;

  base::Mutex mu_;
  base::CondVar cv_;
  base::http::ResponseWriter* w_ GUARDED_BY(mu_) = nullptr;
  std::shared_ptr<base::http::DetachedStream> stream_ GUARDED_BY(mu_);
  bool room_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::optional<std::stop_callback<std::function<void()>>> on_gone_;  // set once, in Over
};

struct OutgoingConn {
  StreamType t;
  std::shared_ptr<ConnSink> sink;
};

class StreamWriter final : public base::Service {
 public:
  static constexpr size_t kQueueSize = 4096;
  static constexpr auto kHeartbeatPeriod = std::chrono::nanoseconds(1'666'666'666);

  // `fs` may be null; the heartbeats run on `clock` (null: the real one).
  StreamWriter(types::ID peer, PeerStatus* status, std::shared_ptr<hoardserver::stats::FollowerStats> fs,
               Raft* r, base::clock::Clock* clock = nullptr);
  ~StreamWriter() override;  // stops and waits

  // Offers a record without waiting: none when no connection is attached,
  // false when the queue is full, true when it was taken.
  std::optional<bool> TryOffer(const raftpb::Message& m);
  bool Working() const;
  // Hands a connection to the run loop; false when the writer is stopping
  // or stopped (the caller then closes it). REQUIRES: Start was called.
  bool Attach(OutgoingConn c);

 protected:
  base::Status OnStart() override;
  // Closes the connection and wakes hand-overs waiting.
  base::Status OnStop() override;

 private:
  void Run(std::stop_token stop);
  bool CloseLocked() REQUIRES(mu_);

  const types::ID peer_;
  PeerStatus* const status_;
  const std::shared_ptr<hoardserver::stats::FollowerStats> fs_;
  Raft* const r_;
  base::clock::Clock* const clock_;

  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<raftpb::Message> msgc_ GUARDED_BY(mu_);
  bool working_ GUARDED_BY(mu_) = false;
  std::shared_ptr<ConnSink> closer_ GUARDED_BY(mu_);
  std::optional<OutgoingConn> pending_ GUARDED_BY(mu_);  // hand-over slot
  uint64_t attach_seq_ GUARDED_BY(mu_) = 0;   // last hand-over offered
  uint64_t taken_seq_ GUARDED_BY(mu_) = 0;    // last hand-over taken
  bool done_ GUARDED_BY(mu_) = false;
  bool report_unreachable_ GUARDED_BY(mu_) = false;  // queued records were dropped
  bool heartbeat_due_ GUARDED_BY(mu_) = false;
  std::jthread loop_;
};

class StreamReader final : public base::Service {
 public:
  // recvc and propc belong to the peer and outlive the reader.
  StreamReader(types::ID peer, StreamType t, const PeerContext* ctx, URLPicker* picker, PeerStatus* status,
               pkg::adt::Chan<raftpb::Message>* recvc, pkg::adt::Chan<raftpb::Message>* propc);
  ~StreamReader() override;  // stops and waits

  void Pause();
  void Resume();

 protected:
  base::Status OnStart() override;
  // The stop cancels the dial or read in flight; this waits for the loop.
  base::Status OnStop() override;

 private:
  void Run(std::stop_token stop);
  base::Result<std::unique_ptr<base::http::BodyStream>> Dial(std::stop_token cancel);
  base::Status DecodeLoop(std::unique_ptr<base::http::BodyStream> body, std::atomic<int64_t>* last_data,
                          std::stop_token cancel);

  const types::ID peer_;
  const StreamType typ_;
  const PeerContext* const ctx_;
  URLPicker* const picker_;
  PeerStatus* const status_;
  pkg::adt::Chan<raftpb::Message>* const recvc_;
  pkg::adt::Chan<raftpb::Message>* const propc_;
  std::atomic<bool> paused_{false};
  std::jthread loop_;
};

}  // namespace unicorv::hoard::rafthttp
