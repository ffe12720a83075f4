#include "hoard/embed/grpc_relay.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <google/protobuf/descriptor.h>

#include "base/clock/clock.h"
#include "base/http/answer_budget.h"
#include "base/http/body.h"
#include "base/http/detach.h"
#include "base/http/request_owner.h"
#include "base/log.h"
#include "base/mutex.h"
#include "hoard/embed/grpc_timeout.h"
#include "hoard/hoardserver/api/v3rpc/relayed_callers.h"
#include "hoard/hoardserver/api/v3rpc/watch.h"
#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"

namespace unicorv::hoard::embed {
namespace http = base::http;
namespace bh = boost::beast::http;
namespace v3rpc = hoardserver::api::v3rpc;
namespace rpctypes = hoardserver::api::v3rpc::rpctypes;

namespace {

// A message over this is refused before it is buffered whole: the store's
// gRPC server takes none this large anyway.
constexpr uint32_t kMaxMessage = 16 << 20;

std::string Base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(n);
  while (!out.empty() && out.back() == '=') out.pop_back();  // gRPC sends binary values unpadded
  return out;
}

std::optional<std::string> Unbase64(std::string_view text) {
  std::string padded(text);
  while (padded.size() % 4 != 0) padded.push_back('=');
  std::string out(padded.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size()));
  if (n < 0) return std::nullopt;
  size_t pad = padded.size() - text.size();
  if (text.size() % 4 == 0) pad = std::count(text.end() - std::min<size_t>(2, text.size()), text.end(), '=');
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// "grpc-message" is percent-encoded outside printable ASCII.
std::string PercentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// Request fields that describe the transport, not the call, and the one
// the relay itself sets.
bool NotMetadata(std::string_view lower) {
  return lower.starts_with("grpc-") || lower == "content-type" || lower == "te" || lower == "user-agent" ||
         lower == "host" || lower == "content-length" || lower == "connection" || lower == "accept-encoding" ||
         lower == v3rpc::kWatchChargeKey || lower == v3rpc::kRelayedForKey;
}

constexpr std::string_view kWatchMethod = "/hoardserverpb.Watch/Watch";

void AddMetadata(bh::fields& out, const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  for (const auto& [k, v] : md) {
    std::string name(k.data(), k.size());
    std::string value(v.data(), v.size());
    out.insert(name, name.ends_with("-bin") ? Base64(value) : value);
  }
}

// `out`, 5 bytes reserved at its start, made a message's frame.
std::string Framed(std::string out) {
  const uint32_t n = static_cast<uint32_t>(out.size() - 5);
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
  return out;
}

std::string Frame(const grpc::ByteBuffer& b) {
  std::string out(5, '\0');
  if (b.Valid()) {
    std::vector<grpc::Slice> slices;
    (void)b.Dump(&slices);
    for (const auto& sl : slices) out.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
  }
  return Framed(std::move(out));
}

std::string Frame(std::string_view msg) {
  std::string out;
  out.reserve(5 + msg.size());
  out.append(5, '\0');
  out.append(msg);
  return Framed(std::move(out));
}

// The trailers that end a call with `st`.
std::vector<std::pair<std::string, std::string>> StatusTrailers(const grpc::Status& st) {
  std::vector<std::pair<std::string, std::string>> t;
  t.emplace_back("grpc-status", std::to_string(static_cast<int>(st.error_code())));
  if (!st.error_message().empty()) t.emplace_back("grpc-message", PercentEncode(st.error_message()));
  if (!st.error_details().empty()) t.emplace_back("grpc-status-details-bin", Base64(st.error_details()));
  return t;
}

bh::fields AnswerHeaders() {
  bh::fields h;
  h.set(bh::field::content_type, "application/grpc");
  h.set("grpc-accept-encoding", "identity");
  return h;
}

// A whole answer and its status. One with no room in its owner's part of
// the server's answer budget is refused: held outside the budget it would
// be bounded by nothing, and a client that reads nothing asks for more.
void WriteWhole(http::DetachedStream& stream, grpc::Status end, const std::string& answer) {
  if (end.ok() && stream.WriteIfFits(Frame(answer)) == http::DetachedStream::Fit::kWaits) {
    end = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                       "the store holds too many answers this client has not read, retry later");
  }
  stream.FinishWithTrailers(StatusTrailers(end));
}

// A call `direct` took: served in the process, its answer written from the
// server's completion on whatever thread that runs, the handler gone. The
// client leaving (`gone`: its reset, its GOAWAY, the connection lost) ends
// the call, as it would end a relayed one.
void ServeDirect(http::ResponseWriter& w, const v3rpc::EncodedCall& call, std::optional<std::string> token,
                 std::optional<std::chrono::nanoseconds> timeout, std::stop_token gone, base::ShareOwner owner) {
  // The head leaves with the answer, in one write as a gRPC server's does.
  http::HoldHead(w);
  if (!w.StartStream(200, AnswerHeaders()).ok()) return;
  // Over HTTP/2 only a stream whose client has gone cannot be detached.
  std::shared_ptr<http::DetachedStream> stream = http::DetachStream(w);
  if (!stream) return;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout && TimeoutBounds(*timeout)) deadline = base::clock::RealClock::Get().SteadyNow() + *timeout;
  // A write's answer is made on this connection's loop too.
  call(v3rpc::CallContext{std::move(token), std::move(gone), deadline, stream, std::move(owner)},
       [stream, deadline](const grpc::Status& st, std::string answer) {
         grpc::Status end = st;
         // The client's library ends a call at its deadline, before any late answer.
         if (deadline && base::clock::RealClock::Get().SteadyNow() >= *deadline) {
           end = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
         }
         // Written on the connection's loop, with the other answers that
         // came meanwhile: one send for all of them. An answer made on
         // that loop already (a write's) is written where it was made.
         if (stream->InPostedWork()) return WriteWhole(*stream, std::move(end), answer);
         stream->Post([stream, end = std::move(end), answer = std::move(answer)]() mutable {
           WriteWhole(*stream, std::move(end), answer);
         });
       });
}

// One relayed call whose request came whole: the handler's thread sends it
// and takes the answers.
class Call final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  void OnReadInitialMetadataDone(bool) override {
    base::MutexLock l(mu_);
    metadata_in_ = true;
    if (awaits_ == Awaits::kMetadata) handler_cv_.NotifyAll();
  }
  // The server's initial metadata is in the context from now on (empty
  // when the call failed before it).
  void WaitInitialMetadata() {
    base::MutexLock l(mu_);
    Await(l, Awaits::kMetadata, [&]() REQUIRES(mu_) { return metadata_in_; });
  }

  void OnReadDone(bool ok) override {
    base::MutexLock l(mu_);
    reading_ = false;
    if (ok) {
      answers_.push_back(Frame(in_));
    } else {
      read_over_ = true;
    }
    if (awaits_ == Awaits::kAnswer) handler_cv_.NotifyAll();
  }
  void OnWriteDone(bool ok) override {
    base::MutexLock l(mu_);
    if (ok && close_after_write_) {
      // Still writing: the half-close follows.
      close_after_write_ = false;
      l.Unlock();
      StartWritesDone();
      return;
    }
    writing_ = false;
    if (!ok) write_failed_ = true;
    writes_cv_.NotifyAll();
  }
  void OnDone(const grpc::Status& s) override {
    // Whoever waits may drop the call once it learns of this: our own
    // reference keeps it until we are out.
    std::shared_ptr<Call> self = std::move(self_);
    base::MutexLock l(mu_);
    status_ = s;
    done_ = true;
    handler_cv_.NotifyAll();
  }
  void KeepUntilDone(std::shared_ptr<Call> self) { self_ = std::move(self); }

  // The next answer, framed; nullopt once there are no more.
  std::optional<std::string> NextAnswer() {
    base::MutexLock l(mu_);
    if (!reading_ && !read_over_ && answers_.empty()) {
      reading_ = true;
      // Not under our lock: the library may answer on this thread.
      l.Unlock();
      StartRead(&in_);
      l.Lock();
    }
    Await(l, Awaits::kAnswer, [&]() REQUIRES(mu_) { return !answers_.empty() || read_over_; });
    if (answers_.empty()) return std::nullopt;
    std::string a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }

  // Writes the request's only message, then half-closes the call. Not StartWriteLast: the library holds such a
  // write back (a buffering hint) until something else flushes the
  // connection, up to a second.
  void SendLast(std::string_view msg) {
    {
      base::MutexLock l(mu_);
      grpc::Slice slice(msg.data(), msg.size());
      out_ = grpc::ByteBuffer(&slice, 1);
      writing_ = true;
      close_after_write_ = true;
    }
    StartWrite(&out_);
  }

  void OnWritesDoneDone(bool) override {
    base::MutexLock l(mu_);
    writing_ = false;
    writes_cv_.NotifyAll();
  }

  // After the answers are over and the feeder is gone: the call's status.
  grpc::Status Finish() {
    {
      base::MutexLock l(mu_);
      writes_cv_.Wait(l, [&]() REQUIRES(mu_) { return !writing_; });
    }
    RemoveHold();
    base::MutexLock l(mu_);
    Await(l, Awaits::kDone, [&]() REQUIRES(mu_) { return done_; });
    return status_;
  }

 private:
  // What the handler's thread waits for: a reaction wakes it only for that
  // (each needless wake-up is a thread switch per call).
  enum class Awaits { kNothing, kMetadata, kAnswer, kDone };
  template <typename Pred>
  void Await(base::MutexLock& l, Awaits what, Pred ready) REQUIRES(mu_) {
    awaits_ = what;
    handler_cv_.Wait(l, ready);
    awaits_ = Awaits::kNothing;
  }

  std::shared_ptr<Call> self_;
  base::Mutex mu_;
  base::CondVar handler_cv_;  // metadata, answers, the end
  base::CondVar writes_cv_;   // a write or the half-close done
  Awaits awaits_ GUARDED_BY(mu_) = Awaits::kNothing;
  grpc::ByteBuffer in_, out_;
  std::deque<std::string> answers_ GUARDED_BY(mu_);
  bool reading_ GUARDED_BY(mu_) = false;
  bool read_over_ GUARDED_BY(mu_) = false;
  bool writing_ GUARDED_BY(mu_) = false;
  bool write_failed_ GUARDED_BY(mu_) = false;
  bool close_after_write_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
  bool metadata_in_ GUARDED_BY(mu_) = false;
  grpc::Status status_ GUARDED_BY(mu_);
};

void SendTrailersOnly(http::ResponseWriter& w, grpc::StatusCode code, std::string_view msg) {
  bh::fields h;
  h.set(bh::field::content_type, "application/grpc");
  if (!w.StartStream(200, std::move(h)).ok()) return;
  bh::fields t;
  t.set("grpc-status", std::to_string(static_cast<int>(code)));
  t.set("grpc-message", PercentEncode(msg));
  (void)http::SetTrailers(w, std::move(t));
}

// A call whose request is still coming (a watch's, a keep-alive's). Its
// handler starts it and returns: the request's messages go in as they
// arrive, from the connection's loop, and the answers go from the library's
// reactions straight to the detached answer, so no thread waits on either.
class FedCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  FedCall(std::shared_ptr<grpc::Channel> channel, std::function<void(const std::shared_ptr<grpc::Channel>&)> broken)
      : channel_(std::move(channel)), broken_(std::move(broken)), stub_(channel_) {}
  ~FedCall() override {
    on_gone_.reset();  // before what its callback reads
    v3rpc::WithdrawWatchCharge(lent_);
  }

  grpc::ClientContext ctx;

  // The call's sender, registered for the gRPC server until the call ends.
  void RelayFor(const base::ShareOwner& owner) {
    sender_ = v3rpc::RelayedCallers::Process().Register(owner);
    if (!sender_.key().empty()) ctx.AddMetadata(std::string(v3rpc::kRelayedForKey), sender_.key());
  }

  // A watch call's answers, held by the watch server for a client that does
  // not read them, count against the client's part of the answer budget
  // with those this relay holds for it: a pause here only moves them there.
  void LendCharge(http::AnswerBudget::Charge c) {
    lent_ = v3rpc::LendWatchCharge(std::move(c));
    if (!lent_.empty()) ctx.AddMetadata(std::string(v3rpc::kWatchChargeKey), lent_);
  }

  // Starts the call, answering on `out` and fed from its streamed request
  // body, `buf` what was read of it before; `self` keeps it until its end.
  // The client leaving (`gone`: its reset, its GOAWAY, the connection
  // lost) ends the call.
  void Begin(const std::string& method, std::shared_ptr<http::DetachedStream> out, std::shared_ptr<FedCall> self,
             std::stop_token gone, std::string buf) {
    out_ = std::move(out);
    self_ = self;
    weak_ = self;
    buf_ = std::move(buf);
    out_->OnRoom([weak = weak_] {
      if (auto c = weak.lock()) c->Room();
    });
    stub_.PrepareBidiStreamingCall(&ctx, method, grpc::StubOptions(), this);
    StartRead(&in_);
    AddHold();  // the feeder's, until FeedOver
    StartCall();
    // The feeding may start from here on, on the connection's loop.
    out_->OnBody([weak = weak_] {
      if (auto c = weak.lock()) c->PostFeed();
    });
    on_gone_.emplace(std::move(gone), [this] {
      gone_.store(true);
      if (!done_.load()) ctx.TryCancel();
      PostFeed();
    });
    PostFeed();
  }

  void OnWriteDone(bool ok) override {
    {
      base::MutexLock l(mu_);
      writing_ = false;
      if (!ok) write_failed_ = true;
    }
    PostFeed();
  }
  void OnWritesDoneDone(bool) override {
    {
      base::MutexLock l(mu_);
      writing_ = false;
    }
    PostFeed();
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      {
        base::MutexLock l(mu_);
        read_over_ = true;
      }
      PostFeed();  // the answer is over: nothing more goes in
      return;
    }
    answered_ = true;
    {
      base::MutexLock l(mu_);
      paused_ = true;
    }
    // Over the answer's limit: the next read waits for room.
    if (out_->Write(Frame(in_)) && Claim()) StartRead(&in_);
  }

  void OnDone(const grpc::Status& s) override {
    done_.store(true);
    grpc::Status st = fault_ ? *fault_ : s;
    if (s.error_code() == grpc::StatusCode::UNAVAILABLE && !answered_ && broken_) broken_(channel_);
    std::vector<std::pair<std::string, std::string>> t = StatusTrailers(st);
    for (const auto& [k, v] : ctx.GetServerTrailingMetadata()) {
      std::string name(k.data(), k.size());
      std::string value(v.data(), v.size());
      t.emplace_back(name, name.ends_with("-bin") ? Base64(value) : value);
    }
    // The call, its context and its channel go before the answer ends: once
    // it ends the server may stop and the store with it, and the channel's
    // last holder must not be this call on the library's own thread (the
    // library would free its queue under the thread that serves it).
    std::shared_ptr<http::DetachedStream> out = out_;
    std::shared_ptr<FedCall>(std::move(self_)).reset();  // `this` may be gone from here
    out->FinishWithTrailers(std::move(t));
  }

 private:
  // The feeding runs on the connection's loop, one pass at a time; news
  // that comes while one is posted joins it.
  void PostFeed() {
    if (feed_posted_.exchange(true)) return;
    out_->Post([weak = weak_] {
      if (auto c = weak.lock()) c->Feed();
    });
  }

  // Writes the request's next whole message to the call, or half-closes it
  // once the body ended, one write at a time; ends the feeding when the
  // call takes no more. A failure of the relay itself is left in `fault_`.
  void Feed() {
    feed_posted_.store(false);
    bool over;
    {
      base::MutexLock l(mu_);
      if (fed_ || writing_) return;
      over = write_failed_ || read_over_ || gone_.load();
    }
    if (over) return FeedOver();
    while (!body_over_) {
      auto more = out_->TakeBody(buf_);
      if (!more.ok()) {
        if (more.status().code() == base::Code::kCancelled) break;  // nothing more yet
        ctx.TryCancel();  // the client went
        return FeedOver();
      }
      if (!*more) body_over_ = true;
    }
    if (buf_.size() - at_ >= 5) {
      const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + at_);
      const uint32_t n = (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | p[4];
      if (p[0] != 0) return Fail(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "compressed messages are not taken"));
      if (n > kMaxMessage) {
        return Fail(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                 "received message larger than max (" + std::to_string(n) + " vs. " +
                                     std::to_string(kMaxMessage) + ")"));
      }
      if (buf_.size() - at_ >= 5 + size_t{n}) {
        grpc::Slice slice(buf_.data() + at_ + 5, n);
        out_msg_ = grpc::ByteBuffer(&slice, 1);
        at_ += 5 + size_t{n};
        // What was written goes, once it is most of what is held.
        if (at_ * 2 >= buf_.size()) {
          buf_.erase(0, at_);
          at_ = 0;
        }
        {
          base::MutexLock l(mu_);
          writing_ = true;
        }
        StartWrite(&out_msg_);
        return;
      }
    }
    if (!body_over_) return;
    if (at_ != buf_.size()) return Fail(grpc::Status(grpc::StatusCode::INTERNAL, "the request ended inside a message"));
    {
      base::MutexLock l(mu_);
      writing_ = true;
      fed_ = true;
    }
    StartWritesDone();
    // The half-close holds the call until it is done.
    ReleaseFeed();
  }

  void Fail(grpc::Status st) {
    fault_ = std::move(st);  // read by OnDone, which the feeder's hold keeps off until after this
    ctx.TryCancel();
    FeedOver();
  }
  // The feeding ends; the feeder's hold goes (once), outside the lock.
  void FeedOver() EXCLUDES(mu_) { EndFeed(true); }
  void ReleaseFeed() EXCLUDES(mu_) { EndFeed(false); }
  void EndFeed(bool fed) EXCLUDES(mu_) {
    {
      base::MutexLock l(mu_);
      if (fed) fed_ = true;
      if (released_) return;
      released_ = true;
    }
    RemoveHold();
  }

  // The read is this caller's to start again.
  bool Claim() {
    base::MutexLock l(mu_);
    const bool mine = paused_;
    paused_ = false;
    return mine;
  }
  // Told under the connection's lock: the read starts from its loop, as
  // the library may react on the thread that starts it.
  void Room() {
    if (!Claim()) return;
    out_->Post([weak = weak_] {
      if (auto c = weak.lock()) c->StartRead(&c->in_);
    });
  }

  const std::shared_ptr<grpc::Channel> channel_;
  const std::function<void(const std::shared_ptr<grpc::Channel>&)> broken_;
  grpc::GenericStub stub_;
  std::shared_ptr<FedCall> self_;
  std::weak_ptr<FedCall> weak_;
  std::shared_ptr<http::DetachedStream> out_;
  std::optional<std::stop_callback<std::function<void()>>> on_gone_;
  grpc::ByteBuffer in_, out_msg_;
  bool answered_ = false;  // reactions only, one at a time
  std::atomic<bool> done_{false};
  std::atomic<bool> gone_{false};
  std::atomic<bool> feed_posted_{false};
  // The feeder's, on the connection's loop: the body read so far, the
  // start of its first message not yet written, whether it ended.
  std::string buf_;
  size_t at_ = 0;
  bool body_over_ = false;
  std::optional<grpc::Status> fault_;
  std::string lent_;  // the key of the charge lent to the watch server
  v3rpc::RelayedCallers::Entry sender_;  // the key naming the call's sender
  base::Mutex mu_;
  bool paused_ GUARDED_BY(mu_) = false;  // a read to start, by OnReadDone or Room
  bool writing_ GUARDED_BY(mu_) = false;
  bool write_failed_ GUARDED_BY(mu_) = false;
  bool read_over_ GUARDED_BY(mu_) = false;
  bool fed_ GUARDED_BY(mu_) = false;       // nothing more goes in
  bool released_ GUARDED_BY(mu_) = false;  // the feeder's hold removed
};

// The message of a body that is one uncompressed message, else nullopt.
std::optional<std::string_view> SingleMessage(const std::string& buf) {
  if (buf.size() < 5 || buf[0] != 0) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
  const uint32_t n = (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | p[4];
  if (n > kMaxMessage || buf.size() != 5 + size_t{n}) return std::nullopt;
  return std::string_view(buf).substr(5);
}

// The message of a request whose whole body has already come and is one
// uncompressed message (a unary or server-streaming call, as clients send
// them): it needs no feeder. nullopt otherwise; what was read is in `buf`.
std::optional<std::string_view> WholeSingleMessage(http::ServerRequest& r, std::string& buf) {
  std::stop_source now;
  now.request_stop();  // take what came, wait for nothing
  for (;;) {
    auto more = http::ReadBodyPart(r, buf, now.get_token());
    if (!more.ok()) return std::nullopt;  // nothing more yet, or the stream is gone: the feeder finds out which
    if (!*more) return SingleMessage(buf);
  }
}

// Whether `method` ("/pkg.Service/Method") answers with a stream (a watch,
// a keep-alive, a snapshot), which may wait long between its answers.
bool AnswersStream(std::string_view method) {
  if (method.size() < 2 || method[0] != '/') return false;
  std::string full(method.substr(1));
  size_t slash = full.find('/');
  if (slash == std::string::npos) return false;
  full[slash] = '.';
  const auto* md = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(full);
  return md != nullptr && md->server_streaming();
}

}  // namespace

bool IsGRPCRequest(const http::ServerRequest& r) {
  if (r.msg.version() / 10 != 2) return false;
  auto it = r.msg.find(bh::field::content_type);
  return it != r.msg.end() && std::string_view(it->value().data(), it->value().size()).find("application/grpc") !=
                                  std::string_view::npos;
}

http::Handler GRPCRelay(RelayChannels channels) {
  return [channels = std::move(channels)](http::ServerRequest& r, http::ResponseWriter& w) {
    // A call whose body all came before it was handed on (on the
    // connection's loop) has it in the request, not streamed.
    const bool streamed = http::StreamBody(r);
    if (!streamed && r.msg.body().empty()) {
      return SendTrailersOnly(w, grpc::StatusCode::INTERNAL, "the request cannot be relayed");
    }
    // What the store's calls read of the metadata: the first value of each.
    std::optional<std::chrono::nanoseconds> timeout;
    std::optional<std::string> token, has_leader;
    std::vector<std::pair<std::string, std::string>> metadata;
    // One buffer for every field's lower-cased name.
    std::string name;
    for (const auto& f : r.msg) {
      name.assign(f.name_string().data(), f.name_string().size());
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      std::string_view value(f.value().data(), f.value().size());
      if (name == "grpc-timeout") {
        auto d = ParseGRPCTimeout(value);
        if (!d) return SendTrailersOnly(w, grpc::StatusCode::INTERNAL, "malformed grpc-timeout");
        timeout = *d;
        continue;
      }
      if (name == "grpc-encoding" && value != "identity") {
        return SendTrailersOnly(w, grpc::StatusCode::UNIMPLEMENTED,
                                "grpc-encoding " + std::string(value) + " is not supported");
      }
      if (name.empty() || name[0] == ':' || NotMetadata(name)) continue;
      if (name.ends_with("-bin")) {
        auto raw = Unbase64(value);
        if (!raw) return SendTrailersOnly(w, grpc::StatusCode::INTERNAL, "malformed binary metadata " + name);
        metadata.emplace_back(name, std::move(*raw));
      } else {
        if (name == rpctypes::kMetadataTokenKey && !token) token = std::string(value);
        if (name == rpctypes::kMetadataRequireLeaderKey && !has_leader) has_leader = std::string(value);
        metadata.emplace_back(name, std::string(value));
      }
    }
    auto prepare = [&](grpc::ClientContext& ctx) {
      for (auto& [k, v] : metadata) ctx.AddMetadata(k, v);
      // The call's deadline is the RPC library's wall time; one too far
      // away to matter is none.
      if (timeout && TimeoutBounds(*timeout)) {
        ctx.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(*timeout));
      }
    };
    const std::string_view method(r.msg.target().data(), r.msg.target().size());
    // Most calls have their one message and the body's end here already.
    std::string buf;
    if (!streamed) buf = std::move(r.msg.body());
    const std::optional<std::string_view> only = streamed ? WholeSingleMessage(r, buf) : SingleMessage(buf);
    if (only && channels.direct) {
      if (auto direct = channels.direct(method, has_leader == rpctypes::kMetadataHasLeader, *only)) {
        // Whose share a wait for the token's index takes: the request's
        // sender, as the port counts its answers.
        return ServeDirect(w, direct, std::move(token), timeout, r.gone, http::RequestOwner(r));
      }
    }
    // What the loop takes is served above; the relay below waits.
    if (!streamed) return SendTrailersOnly(w, grpc::StatusCode::INTERNAL, "the request cannot be relayed");
    std::shared_ptr<grpc::Channel> channel = channels.get();
    if (!only || AnswersStream(method)) {
      // The request still comes, or the answers may wait: fed and answered
      // from the call's reactions and the connection's loop, this thread
      // free at once.
      if (!w.StartStream(200, AnswerHeaders()).ok()) return;
      std::shared_ptr<http::DetachedStream> out = http::DetachStream(w);
      if (!out) return;  // the client has gone
      auto call = std::make_shared<FedCall>(channel, channels.broken);
      prepare(call->ctx);
      call->RelayFor(http::RequestOwner(r));
      if (method == kWatchMethod) {
        if (http::AnswerBudget::Charge c = http::ChargeFor(r)) call->LendCharge(std::move(c));
      }
      call->Begin(std::string(method), std::move(out), call, r.gone, std::move(buf));
      return;
    }

    grpc::ClientContext ctx;
    prepare(ctx);
    // Whose share a wait for the token's index takes, as on the direct
    // path: registered until the call has ended.
    v3rpc::RelayedCallers::Entry sender = v3rpc::RelayedCallers::Process().Register(http::RequestOwner(r));
    if (!sender.key().empty()) ctx.AddMetadata(std::string(v3rpc::kRelayedForKey), sender.key());
    // The client leaving ends the call.
    std::stop_callback cancel(r.gone, [&ctx] { ctx.TryCancel(); });

    auto owned = std::make_shared<Call>();
    Call& call = *owned;
    call.KeepUntilDone(owned);
    grpc::GenericStub stub(channel);
    stub.PrepareBidiStreamingCall(&ctx, std::string(method), grpc::StubOptions(), &call);
    call.AddHold();
    // A whole call is sent with the call's start, on this thread.
    call.StartCall();
    call.SendLast(*only);

    bool started = false;
    auto start = [&] {
      if (started) return true;
      started = true;
      bh::fields h = AnswerHeaders();
      call.WaitInitialMetadata();
      AddMetadata(h, ctx.GetServerInitialMetadata());
      return w.StartStream(200, std::move(h)).ok();
    };
    while (auto answer = call.NextAnswer()) {
      if (!start() || !w.WriteChunk(*answer).ok()) ctx.TryCancel();
    }
    grpc::Status st = call.Finish();
    if (st.error_code() == grpc::StatusCode::UNAVAILABLE && !started && channels.broken) channels.broken(channel);
    if (!start()) return;
    bh::fields t;
    for (auto& [k, v] : StatusTrailers(st)) t.set(k, v);
    AddMetadata(t, ctx.GetServerTrailingMetadata());
    (void)http::SetTrailers(w, std::move(t));
  };
}

http::Handler SplitGRPC(http::Handler grpc, http::Handler other, std::chrono::milliseconds body_timeout,
                        std::function<http::AnswerOwner(const http::ServerRequest&)> answer_owner) {
  http::Handler split = [grpc = std::move(grpc), other = std::move(other), answer_owner = std::move(answer_owner)](
                            http::ServerRequest& r, http::ResponseWriter& w) {
    if (answer_owner) http::SetAnswerOwner(r, answer_owner(r));
    if (IsGRPCRequest(r)) return grpc(r, w);
    if (!http::ReadBody(r, w)) return;
    // An answer that could only wait is not made: an owner over its share
    // is asked to come back. A call's answers wait in its stream.
    if (!http::AwaitAnswerRoom(r)) {
      (void)w.Send(http::BudgetFull());
      return;
    }
    other(r, w);
  };
  http::BodyPolicy p;
  p.defer = true;
  // Every other body still coming is read where its connection is served,
  // so one that stalls holds no handler; its share is its sender's: the
  // verified certificate's name, else its address.
  p.admit = [](const http::ServerRequest& r) -> std::optional<http::AnswerOwner> {
    if (IsGRPCRequest(r)) return std::nullopt;
    return http::BodySender(r);
  };
  p.reserved_bodies = 0;  // no sender here is kept a reserve
  p.body_timeout = body_timeout;
  return http::WithBodyPolicy(std::move(split), p);
}

}  // namespace unicorv::hoard::embed
