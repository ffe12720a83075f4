/*
 * Streams a database snapshot to one member and reports how it went. Send starts a thread that
 * goes through Run, which picks a URL, lets PostSnapshot write the framed message and the database
 * over a raw connection, and has CheckPostResponse judge the answer. A send ends either in Failed
 * or in the success steps at the end of Run, and both close the snapshot and report to Raft. The
 * list of running threads is shared under mu_; the gate pass a thread holds ties it to the
 * service's stop.
 */
#include "hoard/rafthttp/snapshot_sender.h"

#include <optional>

#include <fmt/format.h>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "hoard/rafthttp/codec.h"
#include "hoard/rafthttp/errors.h"
#include "hoard/rafthttp/metrics.h"
#include "hoard/rafthttp/pipeline.h"
#include "hoard/rafthttp/protocol.h"

namespace unicorv::hoard::rafthttp {
namespace {

// Appends to a string it does not own, which must outlive the writer. Write cannot report a
// failure.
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

std::string FramedSnapMessage(const raft::raftpb::Message& m) {
  std::string out;
  StringWriter w(&out);
  MessageEncoder enc(w);
  base::Status st = enc.Encode(m);
  // The writer does not fail, so an error here comes from the encoder itself and is treated as
  // fatal.
  if (!st.ok()) base::LogFatal("encode message error ({})", st.message());
  return out;
}

base::Result<std::string> CreateSnapBody(const raft::raftpb::Message& m, ioutil::Reader& db, int64_t db_size) {
  std::string body = FramedSnapMessage(m);
  size_t head = body.size();
  // With a framed message of 120 bytes and a database of 1000, the body grows to 1120 and the
  // database is read in from offset 120. db_size must not be negative, as the cast would turn it
  // into a huge size.
  body.resize(head + static_cast<size_t>(db_size));
  UNICORV_RETURN_IF_ERROR(ReadFull(db, body.data() + head, static_cast<size_t>(db_size)).WithContext("read database snapshot"));
  return body;
}

base::Result<base::http::Response> PostSnapshot(base::http::Client& client, const std::string& url,
                                                base::http::Request head, std::string_view framed,
                                                ioutil::Reader& db, int64_t db_size, std::stop_token stop,
                                                std::chrono::milliseconds answer_body_time) {
  const std::string what = "POST " + url;
  UNICORV_ASSIGN_OR_RETURN(auto conn, client.DialRaw(url, stop));
  // Closing the connection is what wakes a blocked read or write on a stop. The callback is
  // declared after conn and so is destroyed first; its destructor waits for a callback still
  // running, which therefore does not touch a dead connection.
  std::stop_callback cancel(stop, [&conn] { conn->Close(); });
  // The head as the client would write it; the Host of a socket URL is
  // localhost.
  std::string_view rest = std::string_view(url).substr(url.find("://") + 3);
  std::string host(rest.substr(0, rest.find_first_of("/?#")));
  if (url.starts_with("http+unix://") || url.starts_with("https+unix://")) host = "localhost";
  head.set(base::http::bh::field::host, host);
  // Must equal the bytes sent after the head, since the receiver finds the end of the body by it.
  head.content_length(static_cast<uint64_t>(framed.size()) + static_cast<uint64_t>(db_size));
  std::string text = std::string(head.method_string()) + " " + std::string(head.target()) + " HTTP/1.1\r\n";
  for (const auto& f : head) text += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
  text += "\r\n";
  text += framed;

  base::Status sent = conn->Write(text);
  std::string chunk(kSnapshotChunk, '\0');
  for (int64_t left = db_size; sent.ok() && left > 0;) {
    // A database of 100000 bytes goes out as up to 65536 bytes and then the remaining 34464. A
    // short read is fine: left falls by what was actually read.
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
    auto n = db.Read(chunk.data(), want);
    if (!n.ok()) return n.status().WithContext("read database snapshot");
    // The database ended before db_size bytes. The announced length can no longer be met, so the
    // send is given up without waiting for an answer.
    if (*n == 0) return base::Status(ioutil::ErrShortRead()).WithContext("read database snapshot");
    left -= static_cast<int64_t>(*n);
    sent = conn->Write(std::string_view(chunk.data(), *n));
  }
  // Tested before the write status, because a stop closes the connection and would otherwise look
  // like a network error.
  if (stop.stop_requested()) return ErrSenderStopped();

  // A peer that refuses early (too large) answers and closes before the
  // whole body is in: its answer counts over the failed write.
  base::http::bh::response_parser<base::http::bh::string_body> parser;
  parser.body_limit(1 << 20);
  std::string pending;
  std::optional<std::chrono::steady_clock::time_point> body_until;
  while (!parser.is_done()) {
    // The deadline is set once, when the header is complete, so a peer that trickles body bytes
    // cannot extend it.
    if (!body_until && parser.is_header_done()) body_until = base::clock::RealClock::Get().SteadyNow() + answer_body_time;
    if (body_until) {
      // A receiver that sent its header and then stalls does not hold the
      // send for ever.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*body_until - base::clock::RealClock::Get().SteadyNow());
      if (left.count() <= 0) return base::DeadlineExceeded(what + ": the answer's body did not come in time");
      conn->SetReadTimeout(left);
    }
    auto n = conn->Read(chunk.data(), chunk.size());
    if (!n.ok() || *n == 0) {
      // With no answer to read, the earlier write failure is the more useful cause and is the one
      // returned.
      if (!sent.ok()) return sent.WithContext(what);
      if (!n.ok()) return n.status().WithContext(what);
      boost::beast::error_code ec;
      // An answer without a length ends with the connection, and put_eof accepts that; a body cut
      // short of its announced length gives an error instead.
      parser.put_eof(ec);
      if (ec) return base::Unavailable(what + ": " + ec.message());
      break;
    }
    pending.append(chunk.data(), *n);
    while (!pending.empty() && !parser.is_done()) {
      boost::beast::error_code ec;
      const size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      pending.erase(0, used);
      // The header is still incomplete. The unused bytes stay in pending and are offered again
      // together with the next read.
      if (ec == base::http::bh::error::need_more) break;
      if (ec) return base::Unavailable(what + ": bad answer: " + ec.message());
      if (used == 0) break;
    }
  }
  if (stop.stop_requested()) return ErrSenderStopped();
  return parser.release();
}

SnapshotSender::SnapshotSender(types::ID to, const PeerContext* ctx, URLPicker* picker, PeerStatus* status)
    : to_(to), ctx_(ctx), picker_(picker), status_(status) {}

SnapshotSender::~SnapshotSender() { StopAndJoin(); }

base::Status SnapshotSender::OnStop() {
  std::list<Running> sends;
  {
    base::MutexLock lock(mu_);
    // Taken out under the lock and joined outside it, so that mu_ is not held while the threads
    // finish.
    sends.swap(sends_);
  }
  for (auto& r : sends) r.thread.join();
  return base::OkStatus();
}

void SnapshotSender::Send(std::unique_ptr<snap::Message> m) {
  base::Gate::Pass pass = gate().Enter();
  // No URL was picked yet, so null is passed and no address is marked unreachable.
  if (!pass) return Failed(*m, ErrSenderStopped(), nullptr);
  base::MutexLock lock(mu_);
  // Finished sends leave their threads behind; reap them here.
  for (auto it = sends_.begin(); it != sends_.end();) {
    if (it->done->load()) {
      // done is set after Run has returned, so this join under mu_ waits just for the thread to
      // wind up.
      it->thread.join();
      it = sends_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The pass moves into the thread, which keeps the gate occupied until the send is over.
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
  // Removal from the cluster concerns the whole member, so it also goes to the server's error
  // queue; other failures stay with this peer.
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
    // TotalSize covers message and database: 1000 in total with a message of 200 leaves 800
    // database bytes. A negative rest means the sizes disagree, and it is refused like an
    // oversized snapshot.
    const int64_t db_size = m->TotalSize - static_cast<int64_t>(m->Msg.Size());
    if (db_size < 0 || m->TotalSize > ctx_->max_snapshot_bytes) {
      return base::ResourceExhausted(
          fmt::format("database snapshot of {} bytes exceeds the limit of {} bytes", m->TotalSize,
                      ctx_->max_snapshot_bytes));
    }
    const std::stop_token stop = StopToken();
    if (stop.stop_requested()) return ErrSenderStopped();
    auto [url, req] = CreatePostRequest(u, kRaftSnapshotPrefix, "", "application/octet-stream", ctx_->urls,
                                        ctx_->id, ctx_->cluster_id);
    auto res = PostSnapshot(*ctx_->pipeline_client, url, std::move(req), FramedSnapMessage(m->Msg), *m->ReadCloser,
                            db_size, stop);
    // A stop during the post outranks whatever result came back.
    if (stop.stop_requested()) return ErrSenderStopped();
    if (!res.ok()) return res.status();
    auto it = res->find(kHeaderClusterID);
    std::string remote_cluster = it == res->end() ? "" : std::string(it->value());
    return CheckPostResponse(static_cast<int>(res->result_int()), res->body(), remote_cluster,
                             ctx_->cluster_id.String(), url, to_);
  };
  base::Status err = post();
  if (!err.ok()) return Failed(*m, err, &u);
  // err is OK here; closing with it tells the snapshot's owner that the send succeeded.
  m->CloseWithError(err);
  status_->Activate();
  ctx_->raft->ReportSnapshot(m->Msg.To, SnapshotStatus::kFinished);
  base::LogInfo("database snapshot [index: {}, to: {}] sent out successfully", index, to);
  AddSentBytes(to, static_cast<double>(m->TotalSize));
}

}  // namespace unicorv::hoard::rafthttp
