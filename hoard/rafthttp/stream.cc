/*
 * Carries Raft messages over long-lived HTTP streams. StreamWriter takes outgoing connections
 * through Attach and messages through TryOffer; its loop encodes them into one buffer and flushes
 * that into a ConnSink, which waits when the peer falls behind. StreamReader dials the peer,
 * decodes until the stream breaks, and dials again after a pause. The writer's queue, pending
 * connection and flags are shared under mu_, which the loop releases around network writes and
 * Raft callbacks. Both loops end on the service's stop token and are joined in OnStop.
 */
#include "hoard/rafthttp/stream.h"

#include <utility>

#include <fmt/format.h>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "hoard/pkg/httputil/httputil.h"
#include "hoard/rafthttp/codec.h"
#include "hoard/rafthttp/errors.h"
#include "hoard/rafthttp/metrics.h"

namespace unicorv::hoard::rafthttp {
namespace {

// Bounds how many messages gather in the buffer while the queue does not run empty.
constexpr size_t kMaxBatched = 2048;
// Slept after a failed dial and after a lost connection alike, so an unreachable peer is not
// dialled in a tight loop.
constexpr auto kDialRetryPause = std::chrono::milliseconds(100);

// Lets the encoders write into memory; bytes reach the network when the loop flushes the string.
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

// The body of a stream answer as a byte reader; notes when bytes last came.
class BodyReader final : public ioutil::Reader {
 public:
  BodyReader(base::http::BodyStream* body, std::atomic<int64_t>* last_data) : body_(body), last_(last_data) {}
  base::Result<size_t> Read(void* p, size_t n) override {
    // A new chunk is fetched once the previous one is used up; an empty chunk marks the end and
    // gives 0. A chunk of 10 bytes read 4 at a time yields 4, 4 and 2.
    while (pos_ == buf_.size()) {
      UNICORV_ASSIGN_OR_RETURN(buf_, body_->Next());
      pos_ = 0;
      // The read watchdog compares this stamp with the current time, so any arriving chunk, a
      // heartbeat included, keeps the connection alive.
      last_->store(base::clock::RealClock::Get().SteadyNow().time_since_epoch().count());
      if (buf_.empty()) return size_t{0};
    }
    n = std::min(n, buf_.size() - pos_);
    std::memcpy(p, buf_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  base::http::BodyStream* body_;
  std::atomic<int64_t>* last_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace

std::shared_ptr<ConnSink> ConnSink::Over(std::shared_ptr<base::http::DetachedStream> s, std::stop_token gone) {
  std::shared_ptr<ConnSink> sink(new ConnSink());
  // The stream holds the callbacks and the sink holds the stream, so a strong pointer in them
  // would form a cycle and neither would be freed.
  std::weak_ptr<ConnSink> weak = sink;
  s->OnRoom([weak] {
    if (auto k = weak.lock()) {
      base::MutexLock lock(k->mu_);
      k->room_ = true;
      k->cv_.NotifyAll();
    }
  });
  {
    base::MutexLock lock(sink->mu_);
    // Set before the callbacks that close the sink are registered, so that Close finds a stream to
    // finish.
    sink->stream_ = s;
  }
  s->OnEnd([weak] {
    if (auto k = weak.lock()) k->Close();
  });
  // A failed or timed-out write ends the request's `gone`, not the stream:
  // without this a writer waiting for room would wait for its stop.
  sink->on_gone_.emplace(std::move(gone), std::function<void()>([weak] {
                           if (auto k = weak.lock()) k->Close();
                         }));
  return sink;
}

base::Status ConnSink::Write(std::string_view data, std::stop_token stop) {
  base::MutexLock lock(mu_);
  if (closed_ || (w_ == nullptr && !stream_)) return base::Unavailable("stream connection closed");
  // Written with mu_ held, so Detach cannot return while the chunk writer is in use.
  if (!stream_) return w_->WriteChunk(data);
  std::shared_ptr<base::http::DetachedStream> s = stream_;
  // Cleared before the write, not after: room reported between a refused write and the wait below
  // then stays recorded, and the wait ends at once. The lock is dropped because the stream's
  // callbacks take mu_ themselves, and the local copy keeps the stream alive if Close runs
  // meanwhile.
  room_ = false;
  lock.Unlock();
  // Queued either way; false means the peer is gone or the queue is full.
  const bool under_limit = s->Write(data);
  lock.Lock();
  if (under_limit) return base::OkStatus();
  cv_.Wait(lock, stop, [this]() REQUIRES(mu_) { return room_ || closed_; });
  // Tested before room_, since a sink that closed after making room has still lost the data's
  // destination.
  if (closed_) return base::Unavailable("stream connection closed");
  if (!room_) return base::Cancelled("stream writer stopped while the peer took no more");
  return base::OkStatus();
}

void ConnSink::Close() {
  std::shared_ptr<base::http::DetachedStream> s;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    // Moving the stream out makes repeated calls harmless: the nested Close from the end callback
    // finds nothing left to finish.
    s = std::move(stream_);
    cv_.NotifyAll();
  }
  // Its end callbacks run inside Finish and close this sink again.
  if (s) s->Finish();
}

bool ConnSink::IsClosed() {
  base::MutexLock lock(mu_);
  return closed_;
}

// Returns on a close or on the token without saying which; IsClosed tells them apart.
void ConnSink::WaitClosed(std::stop_token gone) {
  base::MutexLock lock(mu_);
  cv_.Wait(lock, gone, [this]() REQUIRES(mu_) { return closed_; });
}

void ConnSink::Detach() {
  base::MutexLock lock(mu_);
  // Once this returns the chunk writer is no longer touched, and a later Write without a stream
  // fails as closed.
  w_ = nullptr;
}

StreamWriter::StreamWriter(types::ID peer, PeerStatus* status,
                           std::shared_ptr<hoardserver::stats::FollowerStats> fs, Raft* r,
                           base::clock::Clock* clock)
    : peer_(peer), status_(status), fs_(std::move(fs)), r_(r),
      clock_(clock != nullptr ? clock : &base::clock::RealClock::Get()) {}

// The loop uses the members below, so it has to be joined before they are destroyed.
StreamWriter::~StreamWriter() { StopAndJoin(); }

base::Status StreamWriter::OnStart() {
  loop_ = std::jthread([this, stop = StopToken()] { Run(stop); });
  return base::OkStatus();
}

base::Status StreamWriter::OnStop() {
  // The loop leaves on the stop token, so this join relies on the token having fired.
  if (loop_.joinable()) loop_.join();
  // Without a loop (a start refused) no one else ends the hand-overs.
  base::MutexLock lock(mu_);
  CloseLocked();
  done_ = true;
  cv_.NotifyAll();
  return base::OkStatus();
}

// Three answers: nothing when no connection is up, false when the queue is full, true when the
// message is queued. Queued does not mean sent, as a lost connection drops the queue.
std::optional<bool> StreamWriter::TryOffer(const raftpb::Message& m) {
  base::MutexLock lock(mu_);
  if (!working_) return std::nullopt;
  if (msgc_.size() >= kQueueSize) return false;
  msgc_.push_back(m);
  cv_.NotifyAll();
  return true;
}

bool StreamWriter::Working() const {
  base::MutexLock lock(mu_);
  return working_;
}

// Hands a connection to the loop through a single slot and waits until it is taken. The first wait
// is for the slot, the second for this very hand-over.
bool StreamWriter::Attach(OutgoingConn c) {
  base::MutexLock lock(mu_);
  cv_.Wait(lock, [this]() REQUIRES(mu_) { return done_ || !pending_; });
  if (done_) return false;
  pending_ = std::move(c);
  // The number identifies this hand-over. Waiting for an empty slot would not do, as another
  // caller may refill it before this one wakes; with seq 5 it is enough that taken_seq_ has
  // reached 5.
  uint64_t seq = ++attach_seq_;
  cv_.NotifyAll();
  cv_.Wait(lock, [&]() REQUIRES(mu_) { return done_ || taken_seq_ >= seq; });
  // Checked ahead of the stop: a connection the loop has taken counts as accepted even if the
  // writer stopped right after.
  if (taken_seq_ >= seq) return true;
  pending_.reset();
  return false;
}

// Called with mu_ held. Returns whether a connection was up, which the callers use to decide on
// logging.
bool StreamWriter::CloseLocked() {
  if (!working_) return false;
  closer_->Close();
  // Raft is told once the lock is released: its callback may send again.
  if (!msgc_.empty()) report_unreachable_ = true;
  msgc_.clear();
  working_ = false;
  closer_.reset();
  return true;
}

void StreamWriter::Run(std::stop_token stop) {
  const std::string peer = peer_.String();
  base::LogInfo("started streaming with peer {} (writer)", peer);
  std::optional<StreamType> t;
  std::string buf;
  StringWriter bw(&buf);
  std::unique_ptr<Encoder> enc;
  std::shared_ptr<ConnSink> sink;
  size_t unflushed = 0, batched = 0;
  // The timer takes mu_ inside the clock's lock, so it is re-armed only with
  // mu_ released, and destroyed after the loop's lock is.
  auto tick = clock_->AfterFunc(kHeartbeatPeriod, [this] {
    base::MutexLock l(mu_);
    heartbeat_due_ = true;
    cv_.NotifyAll();
  });

  // Writes what was encoded since the last flush; called without mu_ held
  // so that senders are never stuck behind the network.
  auto flush = [&]() -> base::Status {
    // The buffer is cleared whether or not the write worked, since the connection is given up on
    // failure; the bytes count as sent just on success.
    base::Status st = sink->Write(buf, stop);
    buf.clear();
    if (st.ok()) AddSentBytes(peer, static_cast<double>(unflushed));
    unflushed = 0;
    batched = 0;
    return st;
  };
  auto lost = [&](base::MutexLock& lock, const char* action, const base::Status& st) REQUIRES(mu_) {
    status_->Deactivate({std::string(StreamTypeString(t)), action}, st.message());
    IncSentFailures(peer);
    CloseLocked();
    base::LogWarning("lost the TCP streaming connection with peer {} ({} writer)", peer, StreamTypeString(t));
    sink.reset();
    enc.reset();
    (void)lock;
  };

  base::MutexLock lock(mu_);
  // Drops the loop's lock around the reports; the analysis cannot follow a
  // captured lock, so this one lambda goes unchecked.
  auto report = [&](std::optional<uint64_t> to) NO_THREAD_SAFETY_ANALYSIS {
    // Taking the flag and clearing it in one step under the lock makes one loss of the queue lead
    // to one report.
    bool dropped = std::exchange(report_unreachable_, false);
    if (!dropped && !to) return;
    lock.Unlock();
    if (dropped) r_->ReportUnreachable(peer_.value);
    if (to) r_->ReportUnreachable(*to);
    lock.Lock();
  };
  while (true) {
    report(std::nullopt);
    // The wait also ends on a stop, which is why the token is tested next. When several conditions
    // hold, a pending connection goes first, then a heartbeat, then messages.
    cv_.Wait(lock, stop, [&]() REQUIRES(mu_) {
      return pending_.has_value() || heartbeat_due_ || (working_ && !msgc_.empty());
    });
    if (stop.stop_requested()) break;

    if (pending_) {
      OutgoingConn c = std::move(*pending_);
      pending_.reset();
      // Releases the Attach caller waiting for this number; the freed slot lets the next caller
      // in.
      taken_seq_ = attach_seq_;
      cv_.NotifyAll();
      // The new connection replaces the old one, whose queued messages are dropped and reported at
      // the top of the loop.
      bool closed = CloseLocked();
      t = c.t;
      // Leftover bytes belong to the old connection's encoding and must not open the new stream.
      buf.clear();
      if (c.t == StreamType::kMessage) {
        enc = std::make_unique<MessageEncoder>(bw);
      } else {
        enc = std::make_unique<MsgAppV2Encoder>(bw, fs_);
      }
      sink = c.sink;
      unflushed = 0;
      batched = 0;
      status_->Activate();
      closer_ = c.sink;
      working_ = true;
      if (closed) {
        base::LogWarning("closed an existing TCP streaming connection with peer {} ({} writer)", peer,
                         StreamTypeString(t));
      }
      base::LogInfo("established a TCP streaming connection with peer {} ({} writer)", peer, StreamTypeString(t));
      continue;
    }

    if (heartbeat_due_) {
      heartbeat_due_ = false;
      // Re-armed from now: missed ticks are not made up.
      lock.Unlock();
      tick->Reset(kHeartbeatPeriod);
      lock.Lock();
      // The timer runs without a connection too; enc and sink are set just while working_ holds.
      if (working_) {
        // Encoding touches memory alone, so it may run under mu_; the flush after it may block and
        // runs without the lock.
        base::Status st = enc->Encode(LinkHeartbeatMessage());
        unflushed += LinkHeartbeatMessage().Size();
        lock.Unlock();
        if (st.ok()) st = flush();
        lock.Lock();
        if (!st.ok() && stop.stop_requested()) break;  // the wait for room ended by the stop
        if (!st.ok()) lost(lock, "heartbeat", st);
      }
      continue;
    }

    if (working_ && !msgc_.empty()) {
      raftpb::Message m = std::move(msgc_.front());
      msgc_.pop_front();
      // Read before the lock is released. A message queued after that is picked up in the next
      // round, which does its own flush.
      bool drained = msgc_.empty();
      lock.Unlock();
      base::Status st = enc->Encode(m);
      if (st.ok()) {
        unflushed += m.Size();
        // A queue that runs empty is flushed at once, so no message waits for a later one. Under
        // steady load batched reaches 2049 after 2049 unflushed messages, and the next one
        // triggers the flush.
        if (drained || batched > kMaxBatched) {
          st = flush();
        } else {
          ++batched;
        }
      }
      lock.Lock();
      if (!st.ok() && stop.stop_requested()) break;
      if (!st.ok()) {
        lost(lock, "write", st);
        // Names the target of the message that failed; messages still queued are covered by the
        // flag CloseLocked set.
        report(m.To);
      }
    }
  }

  bool closed = CloseLocked();
  // Wakes Attach callers, who then get false unless their connection was taken.
  done_ = true;
  cv_.NotifyAll();
  report(std::nullopt);
  lock.Unlock();
  if (closed) base::LogInfo("closed the TCP streaming connection with peer {} ({} writer)", peer, StreamTypeString(t));
  base::LogInfo("stopped streaming with peer {} (writer)", peer);
}

StreamReader::StreamReader(types::ID peer, StreamType t, const PeerContext* ctx, URLPicker* picker,
                           PeerStatus* status, pkg::adt::Chan<raftpb::Message>* recvc,
                           pkg::adt::Chan<raftpb::Message>* propc)
    : peer_(peer), typ_(t), ctx_(ctx), picker_(picker), status_(status), recvc_(recvc), propc_(propc) {}

StreamReader::~StreamReader() { StopAndJoin(); }

base::Status StreamReader::OnStart() {
  loop_ = std::jthread([this, stop = StopToken()] { Run(stop); });
  return base::OkStatus();
}

base::Status StreamReader::OnStop() {
  if (loop_.joinable()) loop_.join();
  return base::OkStatus();
}

// The connection stays open while paused: messages are still read and counted but then discarded,
// so the peer is not blocked.
void StreamReader::Pause() { paused_ = true; }
void StreamReader::Resume() { paused_ = false; }

void StreamReader::Run(std::stop_token stop) {
  const std::string peer = peer_.String();
  const auto typ = StreamTypeString(typ_);
  base::LogInfo("started streaming with peer {} ({} reader)", peer, typ);
  while (!stop.stop_requested()) {
    // One cancel signal per connection: fired by our stop or by the read
    // watchdog when the peer goes quiet.
    std::stop_source conn;
    std::stop_callback on_stop(stop, [&conn] { conn.request_stop(); });
    auto body = Dial(conn.get_token());
    if (!body.ok()) {
      // An older peer that lacks this stream type is not a fault, so its status stays as it is;
      // the same goes for a dial ended by our own stop.
      if (!base::Is(body.status(), kErrStreamKindUnsupported) && !stop.stop_requested()) {
        status_->Deactivate({std::string(typ), "dial"}, body.status().message());
      }
    } else {
      status_->Activate();
      base::LogInfo("established a TCP streaming connection with peer {} ({} reader)", peer, typ);
      // Starts at the present, so a peer that sends nothing is timed from the opening of the
      // connection.
      std::atomic<int64_t> last_data{base::clock::RealClock::Get().SteadyNow().time_since_epoch().count()};
      std::atomic<bool> timed_out{false};
      const auto timeout = ctx_->stream_read_timeout;
      std::jthread watchdog([&](std::stop_token wd) {
        // With a timeout of 5000 ms the check runs about every 500 ms, so silence is noticed up to
        // roughly half a second late. A shorter timeout sets the interval itself.
        while (base::SleepFor(wd, std::min<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(500)))) {
          auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_data.load()));
          if (base::clock::RealClock::Get().SteadyNow() - last > timeout) {
            timed_out = true;
            conn.request_stop();
            return;
          }
        }
      });
      base::Status st = DecodeLoop(std::move(*body), &last_data, conn.get_token());
      watchdog.request_stop();
      // Joined before timed_out is read, so the flag is final, and before the locals the thread
      // refers to go away.
      watchdog.join();
      base::LogWarning("lost the TCP streaming connection with peer {} ({} reader)", peer, typ);
      // The watchdog also cancels the connection, so timed_out separates a quiet peer from a
      // cancel of our own.
      bool closed_by_us = stop.stop_requested() || (st.code() == base::Code::kCancelled && !timed_out);
      if (!base::Is(st, kErrEOF) && !closed_by_us) {
        status_->Deactivate({std::string(typ), "read"}, timed_out ? "read timed out" : st.message());
      }
    }
    if (!base::SleepFor(stop, kDialRetryPause)) break;
  }
  base::LogInfo("stopped streaming with peer {} ({} reader)", peer, typ);
}

base::Result<std::unique_ptr<base::http::BodyStream>> StreamReader::Dial(std::stop_token cancel) {
  types::URL picked = picker_->Pick();
  // The copy gets the stream path, while picked stays as the picker gave it, for Unreachable to be
  // told the same URL.
  types::URL u = picked;
  // For the message stream and a local member 0xabc this is "/raft/stream/message/abc": the path
  // carries the dialling member's ID, and the X-Raft-To header the peer's.
  u.Path = std::string(StreamEndpoint(typ_)) + "/" + ctx_->id.String();
  u.RawPath.clear();
  base::http::Request req{base::http::bh::verb::get, u.Path, 11};
  req.set(kHeaderFrom, ctx_->id.String());
  req.set(kHeaderServerVersion, std::string(version::kServerVersion));
  req.set(kHeaderMinClusterVersion, std::string(version::kMinimumClusterVersion));
  req.set(kHeaderClusterID, ctx_->cluster_id.String());
  req.set(kHeaderRaftTo, peer_.String());
  SetPeerURLsHeader(req, ctx_->urls);
  if (cancel.stop_requested()) return base::Cancelled("stream reader is stopped");

  auto res = ctx_->stream_client->Open(DialURL(u.String()), std::move(req), cancel);
  if (!res.ok()) {
    picker_->Unreachable(picked);
    return res.status();
  }
  std::unique_ptr<base::http::BodyStream> body = std::move(*res);
  const base::http::Response& head = body->Head();
  // Consumes the body, and head refers into it, so head and field must not be used afterwards.
  // Arguments built from them are complete before the call starts.
  auto give_up = [&](base::Status st) -> base::Status {
    pkg::httputil::GracefulClose(std::move(body));
    picker_->Unreachable(picked);
    return st;
  };
  auto field = [&](std::string_view name) {
    auto it = head.find(std::string(name));
    return it == head.end() ? std::string() : std::string(it->value());
  };
  auto ver = HeaderVersion(field(kHeaderServerVersion));
  if (!ver) return give_up(base::FailedPrecondition("unparsable peer server version " + types::Quote(field(kHeaderServerVersion))));
  static const version::SemVer local = *version::SemVer::Parse(version::kServerVersion);
  // The table is asked just about peers older than this member: 2.0 is refused, 3.0 is served, and
  // a 3.2 peer passes although the table does not list it. This comes before the status code, so
  // an old peer gives the same error whatever it answered.
  if (CompareMajorMinorVersion(*ver, local) < 0 && !CheckStreamSupport(*ver, typ_)) {
    return give_up(ErrStreamKindUnsupported());
  }
  int code = static_cast<int>(head.result_int());
  switch (code) {
    case 200:
      return body;
    case 410: {
      base::Status st = give_up(ErrRemovedMember());
      // The peer says this member was removed, which goes to the server's error queue besides
      // ending the dial.
      ReportCriticalError(st, ctx_->errorc);
      return st;
    }
    case 404:
      return give_up(base::NotFound(fmt::format("peer {} failed to find local node {}", peer_.String(), ctx_->id.String())));
    case 412: {
      std::string text;
      while (true) {
        auto chunk = body->Next();
        if (!chunk.ok()) {
          picker_->Unreachable(picked);
          return chunk.status();
        }
        // An empty chunk is the end of the body.
        if (chunk->empty()) break;
        text += *chunk;
        if (text.size() > 4096) break;  // error bodies are short; no peer makes us buffer more
      }
      // The head goes with the body: read what the log needs first.
      const std::string peer_cluster = field(kHeaderClusterID);
      pkg::httputil::GracefulClose(std::move(body));
      picker_->Unreachable(picked);
      // The same recognition as for posts: one line feed is dropped and the refusal kind is
      // compared by address.
      const base::ErrorKind* refusal = PeerRefusalKind(TrimOneNewline(text));
      if (refusal == &kErrPeerVersion) {
        base::LogError("request sent was ignored by peer {} (server version incompatible)", peer_.String());
        return ErrPeerVersion();
      }
      if (refusal == &kErrForeignCluster) {
        base::LogError("request sent was ignored (cluster ID mismatch: peer[{}]={}, local={})", peer_.String(),
                       types::Quote(peer_cluster), ctx_->cluster_id.String());
        return ErrForeignCluster();
      }
      return base::FailedPrecondition(fmt::format("unhandled error {} when precondition failed", types::Quote(text)));
    }
    default:
      return give_up(base::Unavailable(fmt::format("unhandled http status {}", code)));
  }
}

base::Status StreamReader::DecodeLoop(std::unique_ptr<base::http::BodyStream> body,
                                      std::atomic<int64_t>* last_data, std::stop_token cancel) {
  // The decoder refers to the reader and the reader to the body, so they are created in this order
  // and destroyed in reverse.
  BodyReader reader(body.get(), last_data);
  std::unique_ptr<Decoder> dec;
  if (typ_ == StreamType::kMessage) {
    dec = std::make_unique<MessageDecoder>(reader);
  } else {
    dec = std::make_unique<MsgAppV2Decoder>(reader, ctx_->id.value, peer_.value);
  }
  // Cancelled before the first read: end of stream is returned, which Run does not report as a
  // failure.
  if (cancel.stop_requested()) return ErrEOF();
  while (true) {
    auto m = dec->Decode();
    if (!m.ok()) {
      if (!base::Is(m.status(), kErrEOF) && !cancel.stop_requested()) {
        ctx_->mlog->MergeWarningf("failed to read {} on stream {} ({})", peer_.String(), StreamTypeString(typ_),
                                  m.status().message());
      }
      return m.status();
    }
    const std::string from = types::ID(m->From).String();
    // Counted before the two filters below, so heartbeats and messages dropped while paused are
    // included.
    AddReceivedBytes(from, static_cast<double>(m->Size()));
    if (paused_) continue;
    if (IsLinkHeartbeat(*m)) continue;
    // Proposals have a queue of their own, so a backlog of them does not take the room of other
    // messages.
    auto* ch = m->Type == raftpb::MsgProp ? propc_ : recvc_;
    std::string type_name = raftpb::ToString(m->Type);
    // A full queue drops the message rather than blocking, because a stalled reader would stop
    // seeing heartbeats too. The type name and sender were copied earlier, as the message is moved
    // here.
    if (!ch->TrySend(std::move(*m))) {
      if (status_->IsActive()) {
        ctx_->mlog->MergeWarningf(
            "dropped internal raft message from {} since receiving buffer is full (overloaded network)", from);
      }
      UNICORV_V(4)("dropped {} from {} since receiving buffer is full", type_name, from);
      IncReceivedFailures(from);
    }
  }
}

}  // namespace unicorv::hoard::rafthttp
