#include "hoard/rafthttp/snapshot_sender.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/mutex.h"
#include "hoard/rafthttp/codec.h"
#include "hoard/rafthttp/errors.h"
#include "hoard/rafthttp/metrics.h"
#include "hoard/rafthttp/pipeline.h"
#include "hoard/rafthttp/protocol.h"

namespace unicorv::hoard::rafthttp {
namespace {

class StringWriter final : public ioutil::Writer {
 public:
  explicit StringWriter(std::string* buf) : buf_(buf) {}
  base::Status Write(const void* p, size_t n) override {
    buf_->append(static_cast<const char*>(p), n);
    return base::OkStatus();
  }

 private:
  std::string* buf_;
};

}  // namespace

base::Result<std::string> CreateSnapBody(const raft::raftpb::Message& m, ioutil::Reader& db, int64_t db_size) {
  std::string body;
  StringWriter w(&body);
  MessageEncoder enc(w);
  base::Status st = enc.Encode(m);
  if (!st.ok()) base::LogFatal("encode message error ({})", st.message());
  size_t head = body.size();
  body.resize(head + static_cast<size_t>(db_size));
  UNICORV_RETURN_IF_ERROR(ReadFull(db, body.data() + head, static_cast<size_t>(db_size)).WithContext("read database snapshot"));
  return body;
}

SnapshotSender::SnapshotSender(types::ID to, const PeerContext* ctx, URLPicker* picker, PeerStatus* status)
    : to_(to), ctx_(ctx), picker_(picker), status_(status) {}

SnapshotSender::~SnapshotSender() { StopAndJoin(); }

base::Status SnapshotSender::OnStop() {
  std::list<Running> sends;
  {
    base::MutexLock lock(mu_);
    sends.swap(sends_);
  }
  for (auto& r : sends) r.thread.join();
  return base::OkStatus();
}

void SnapshotSender::Send(std::unique_ptr<snap::Message> m) {
  base::Gate::Pass pass = gate().Enter();
  if (!pass) return Failed(*m, ErrSenderStopped(), nullptr);
  base::MutexLock lock(mu_);
  // Finished sends leave their threads behind; reap them here.
  for (auto it = sends_.begin(); it != sends_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = sends_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  sends_.push_back({done, std::jthread([this, done, m = std::move(m), pass = std::move(pass)]() mutable {
                      Run(std::move(m));
                      done->store(true);
                    })});
}

void SnapshotSender::Failed(snap::Message& m, const base::Status& err, const types::URL* u) {
  const std::string to = types::ID(m.Msg.To).String();
  m.CloseWithError(err);
  base::LogWarning("database snapshot [index: {}, to: {}] failed to be sent out ({})", m.Msg.Snapshot.Metadata.Index,
                   to, err.message());
  if (base::Is(err, kErrRemovedMember)) ReportCriticalError(err, ctx_->errorc);
  if (u != nullptr) picker_->Unreachable(*u);
  status_->Deactivate({"sendMsgSnap", "post"}, err.message());
  ctx_->raft->ReportUnreachable(m.Msg.To);
  ctx_->raft->ReportSnapshot(m.Msg.To, SnapshotStatus::kFailed);
  IncSentFailures(to);
}

void SnapshotSender::Run(std::unique_ptr<snap::Message> m) {
  const uint64_t index = m->Msg.Snapshot.Metadata.Index;
  const std::string to = types::ID(m->Msg.To).String();
  types::URL u = picker_->Pick();
  base::LogInfo("start to send database snapshot [index: {}, to {}]...", index, to);

  auto post = [&]() -> base::Status {
    const int64_t db_size = m->TotalSize - static_cast<int64_t>(m->Msg.Size());
    if (db_size < 0 || m->TotalSize > ctx_->max_snapshot_bytes) {
      return base::ResourceExhausted(
          fmt::format("database snapshot of {} bytes exceeds the limit of {} bytes", m->TotalSize,
                      ctx_->max_snapshot_bytes));
    }
    const std::stop_token stop = StopToken();
    if (stop.stop_requested()) return ErrSenderStopped();
    UNICORV_ASSIGN_OR_RETURN(std::string body, CreateSnapBody(m->Msg, *m->ReadCloser, db_size));
    auto [url, req] = CreatePostRequest(u, kRaftSnapshotPrefix, std::move(body), "application/octet-stream",
                                        ctx_->urls, ctx_->id, ctx_->cluster_id);
    auto res = ctx_->pipeline_client->Do(url, std::move(req), stop);
    if (stop.stop_requested()) return ErrSenderStopped();
    if (!res.ok()) return res.status();
    auto it = res->find(kHeaderClusterID);
    std::string remote_cluster = it == res->end() ? "" : std::string(it->value());
    return CheckPostResponse(static_cast<int>(res->result_int()), res->body(), remote_cluster,
                             ctx_->cluster_id.String(), url, to_);
  };
  base::Status err = post();
  if (!err.ok()) return Failed(*m, err, &u);
  m->CloseWithError(err);
  status_->Activate();
  ctx_->raft->ReportSnapshot(m->Msg.To, SnapshotStatus::kFinished);
  base::LogInfo("database snapshot [index: {}, to: {}] sent out successfully", index, to);
  AddSentBytes(to, static_cast<double>(m->TotalSize));
}

}  // namespace unicorv::hoard::rafthttp
