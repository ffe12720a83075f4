// Sends Raft messages to one member as separate HTTP POSTs to "/raft", four
// at a time. A peer's pipeline carries snapshots' MsgSnap and everything else
// while no stream is up; a remote is only a pipeline.
//
// Thread safety: TryOffer may be called from any thread; Start and Stop from
// the owner.
#pragma once

#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/mutex.h"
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

class Pipeline {
 public:
  static constexpr size_t kQueueSize = 64;
  static constexpr int kConnPerPipeline = 4;

  // `fs` is null for a remote's pipeline.
  Pipeline(types::ID peer, const PeerContext* ctx, URLPicker* picker, PeerStatus* status,
           std::shared_ptr<hoardserver::stats::FollowerStats> fs);
  ~Pipeline();  // Stop()

  // A fresh queue, a fresh stop signal and four workers.
  void Start();
  // Cancels posts in flight and waits for the workers. Queued messages are
  // dropped. Idempotent.
  void Stop();
  // False when the queue is full (or the pipeline is stopped).
  bool TryOffer(const raftpb::Message& m);

 private:
  void Handle(std::shared_ptr<pkg::adt::Chan<raftpb::Message>> msgc, std::stop_token stop);
  base::Status Post(std::string data, std::stop_token stop);

  const types::ID peer_;
  const PeerContext* const ctx_;
  URLPicker* const picker_;
  PeerStatus* const status_;
  const std::shared_ptr<hoardserver::stats::FollowerStats> fs_;

  base::Mutex mu_;  // guards msgc_ and workers_ against TryOffer racing a restart
  std::shared_ptr<pkg::adt::Chan<raftpb::Message>> msgc_ GUARDED_BY(mu_);
  std::vector<std::jthread> workers_ GUARDED_BY(mu_);
};

}  // namespace unicorv::hoard::rafthttp
