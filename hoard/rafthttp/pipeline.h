// Sends Raft messages to one member as separate HTTP POSTs to "/raft", four
// at a time. A peer's pipeline carries snapshots' MsgSnap and everything else
// while no stream is up; a remote is only a pipeline.
//
// A base::Service: Start brings up the queue and the four workers; a stop
// closes the queue (queued messages are dropped, TryOffer refuses), cancels
// the posts in flight, and Wait tells when the workers have ended. One run
// only: a pipeline paused and resumed is a new one.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/service.h"
#include "hoard/hoardserver/stats/stats.h"
#include "hoard/pkg/adt/chan.h"
#include "hoard/rafthttp/peer_status.h"
#include "hoard/rafthttp/raft.h"

namespace unicorv::hoard::rafthttp {

namespace raftpb = raft::raftpb;

// A POST to a peer with the protocol's headers. `url` is the peer URL; its
// path is replaced by `path`. Returns the full URL and the request.
std::pair<std::string, base::http::Request> CreatePostRequest(const types::URL& url, std::string_view path,
                                                              std::string body, std::string_view content_type,
                                                              const types::URLs& local_urls, types::ID from,
                                                              types::ID cluster_id);

class Pipeline final : public base::Service {
 public:
  static constexpr size_t kQueueSize = 64;
  static constexpr int kConnPerPipeline = 4;

  // `fs` is null for a remote's pipeline.
  Pipeline(types::ID peer, const PeerContext* ctx, URLPicker* picker, PeerStatus* status,
           std::shared_ptr<hoardserver::stats::FollowerStats> fs);
  ~Pipeline() override;  // stops and waits

  // False when the queue is full, or the pipeline not running.
  bool TryOffer(const raftpb::Message& m);

 protected:
  base::Status OnStart() override;
  void OnStopRequested() override;
  base::Status OnStop() override;

 private:
  void Handle(std::stop_token stop);
  base::Status Post(std::string data, std::stop_token stop);

  const types::ID peer_;
  const PeerContext* const ctx_;
  URLPicker* const picker_;
  PeerStatus* const status_;
  const std::shared_ptr<hoardserver::stats::FollowerStats> fs_;

  // Made before the workers start; closed once the stop is requested.
  pkg::adt::Chan<raftpb::Message> msgc_{kQueueSize};
  base::Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  std::vector<std::jthread> workers_;  // started by OnStart, joined by OnStop
};

}  // namespace unicorv::hoard::rafthttp
