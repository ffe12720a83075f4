/*
 * Carries queued Raft messages to one peer as HTTP POSTs and reports how each went. TryOffer
 * queues a message, a worker in Handle takes it out and marshals it, and Post sends it to the URL
 * the picker offers and judges the answer. Post settles what concerns the URL and a removed
 * member; Handle then informs the peer status, Raft, the follower statistics and the metrics. An
 * offer and a stop request take the same mutex, so they cannot interleave.
 */
#include "hoard/rafthttp/pipeline.h"

#include <fmt/format.h>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "hoard/rafthttp/errors.h"
#include "hoard/rafthttp/metrics.h"
#include "hoard/rafthttp/protocol.h"

namespace unicorv::hoard::rafthttp {

std::pair<std::string, base::http::Request> CreatePostRequest(const types::URL& url, std::string_view path,
                                                              std::string body, std::string_view content_type,
                                                              const types::URLs& local_urls, types::ID from,
                                                              types::ID cluster_id) {
  types::URL u = url;
  u.Path = std::string(path);
  // Otherwise an encoded path, query or fragment of the peer URL could end up in the String()
  // below.
  u.RawPath.clear();
  u.RawQuery.clear();
  u.Fragment.clear();
  base::http::Request req{base::http::bh::verb::post, u.Path, 11};
  req.set(base::http::bh::field::content_type, std::string(content_type));
  req.set(kHeaderFrom, from.String());
  req.set(kHeaderServerVersion, std::string(version::kServerVersion));
  req.set(kHeaderMinClusterVersion, std::string(version::kMinimumClusterVersion));
  req.set(kHeaderClusterID, cluster_id.String());
  SetPeerURLsHeader(req, local_urls);
  req.body() = std::move(body);
  // Derives Content-Length from the body, so it has to follow the assignment above.
  req.prepare_payload();
  return {DialURL(u.String()), std::move(req)};
}

Pipeline::Pipeline(types::ID peer, const PeerContext* ctx, URLPicker* picker, PeerStatus* status,
                   std::shared_ptr<hoardserver::stats::FollowerStats> fs)
    : peer_(peer), ctx_(ctx), picker_(picker), status_(status), fs_(std::move(fs)) {}

// The stop has to run here: once this destructor is over, the members the workers use and the
// overridden hooks are gone.
Pipeline::~Pipeline() { StopAndJoin(); }

base::Status Pipeline::OnStart() {
  {
    base::MutexLock lock(mu_);
    running_ = true;
  }
  for (int i = 0; i < kConnPerPipeline; ++i) {
    workers_.emplace_back([this, stop = StopToken()] { Handle(stop); });
  }
  base::LogInfo("started HTTP pipelining with peer {}", peer_.String());
  return base::OkStatus();
}

void Pipeline::OnStopRequested() {
  base::MutexLock lock(mu_);
  running_ = false;
  msgc_.Close();
}

base::Status Pipeline::OnStop() {
  msgc_.Close();  // also after a start that never ran
  for (auto& w : workers_) w.join();
  if (!workers_.empty()) base::LogInfo("stopped HTTP pipelining with peer {}", peer_.String());
  workers_.clear();
  return base::OkStatus();
}

bool Pipeline::TryOffer(const raftpb::Message& m) {
  base::MutexLock lock(mu_);
  // A stopped pipeline's queue is closed; a remote's messages sent while it
  // is paused are lost, as they would be in a queue nobody drains.
  return running_ && msgc_.TrySend(m);
}

void Pipeline::Handle(std::stop_token stop) {
  const std::string to = peer_.String();
  while (true) {
    auto m = msgc_.Recv();
    // A message received after the stop is dropped with no report, unlike one whose post was
    // already under way.
    if (!m || stop.stop_requested()) return;
    auto start = base::clock::RealClock::Get().SteadyNow();
    std::string data = m->Marshal();
    // Taken before the move into Post leaves data unspecified; it is needed only after a success.
    size_t size = data.size();
    base::Status st = Post(std::move(data), stop);
    auto end = base::clock::RealClock::Get().SteadyNow();
    if (!st.ok()) {
      status_->Deactivate({"pipeline", "write"}, st.message());
      if (m->Type == raftpb::MsgApp && fs_) fs_->Fail();
      ctx_->raft->ReportUnreachable(m->To);
      // A snapshot gets its outcome in either branch, because Raft pauses appends to a follower
      // while its snapshot is pending.
      if (m->Type == raftpb::MsgSnap) ctx_->raft->ReportSnapshot(m->To, SnapshotStatus::kFailed);
      IncSentFailures(types::ID(m->To).String());
      continue;
    }
    status_->Activate();
    if (m->Type == raftpb::MsgApp && fs_) fs_->Succ(end - start);
    if (m->Type == raftpb::MsgSnap) ctx_->raft->ReportSnapshot(m->To, SnapshotStatus::kFinished);
    AddSentBytes(types::ID(m->To).String(), static_cast<double>(size));
  }
}

base::Status Pipeline::Post(std::string data, std::stop_token stop) {
  types::URL u = picker_->Pick();
  auto [url, req] = CreatePostRequest(u, kRaftPrefix, std::move(data), "application/protobuf", ctx_->urls, ctx_->id,
                                      ctx_->cluster_id);
  // The stop signal cancels the request in flight at once.
  auto res = ctx_->pipeline_client->Do(url, std::move(req), stop);
  if (!res.ok()) {
    // Names the URL this post used; another worker may have moved the picker on meanwhile, so
    // picking again could blame the wrong one.
    picker_->Unreachable(u);
    return res.status();
  }
  auto it = res->find(kHeaderClusterID);
  std::string remote_cluster = it == res->end() ? "" : std::string(it->value());
  base::Status st = CheckPostResponse(static_cast<int>(res->result_int()), res->body(), remote_cluster,
                                      ctx_->cluster_id.String(), url, peer_);
  if (st.ok()) return st;
  // An answer that fails the check also counts against the URL: after a 500 the next post goes to
  // another one, if there is one.
  picker_->Unreachable(u);
  if (base::Is(st, kErrRemovedMember)) ReportCriticalError(st, ctx_->errorc);
  return st;
}

}  // namespace unicorv::hoard::rafthttp
