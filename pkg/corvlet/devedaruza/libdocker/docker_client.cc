/*
 * Implements the engine client contract over HTTP on the engine's unix socket. Plain operations go
 * through Short or ShortNoBody, which send one request with Do and turn a status of 400 or more
 * into an error; logs and pulls read a chunked answer from Open; attach and exec take the
 * connection over with Upgrade and pump it in Hold. Each request runs under a Scope, whose token
 * ends it and whose Check says why it ended. The URL prefix is the state that changes after
 * construction: PinVersion sets it once the engine has told its API version, and Url reads it
 * under the lock.
 */
#include "pkg/corvlet/devedaruza/libdocker/docker_client.h"

#include <atomic>
#include <charconv>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "base/http/http.h"
#include "base/http/ready.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "base/strings/url.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/json_io.h"
#include "pkg/corvlet/devedaruza/libdocker/matching.h"
#include "pkg/corvlet/devedaruza/libdocker/streams.h"

namespace unicorv::pkg::corvlet::devedaruza::libdocker {

namespace http = base::http;
namespace bh = boost::beast::http;
using base::strings::Quote;
using Query = base::strings::QueryValues;

namespace {

// Used when the options carry a request time-out of zero: 119000 ms is 119 s.
constexpr std::chrono::milliseconds kDefaultTimeout{119000};
// 64 << 20 is 67108864 bytes, 64 MiB; CreateContainer puts it in a host config whose size is zero
// or negative.
constexpr int64_t kDefaultShmSize = 64 << 20;
constexpr char kCannotConnect[] = "Cannot connect to the Docker daemon. Is the docker daemon running on this host?";
constexpr char kCannotConnectUpgrade[] = "Cannot connect to the Docker daemon. Is 'docker daemon' running on this host?";

// One operation's cancellation: the caller's token and deadline and, for
// short operations, the client's own time-out, folded into one stop token.
class Scope {
 public:
  // The callbacks made here capture `this`, so a Scope must stay where it was built. Code that
  // hands one on, as Hold does to LoopOutput, therefore keeps it behind a unique_ptr and moves the
  // pointer.
  Scope(const CallContext& ctx, std::optional<std::chrono::milliseconds> timeout, base::clock::Clock& clock) {
    if (ctx.cancel.stop_possible()) {
      // A token that is already cancelled runs this callback at once, inside the constructor; src_
      // and the flags are declared before cb_ and so exist by then. The flag is set before the
      // stop is requested, so that whoever wakes on the token finds the reason in Check.
      cb_.emplace(ctx.cancel, [this] {
        cancelled_ = true;
        src_.request_stop();
      });
    }
    std::optional<std::chrono::steady_clock::time_point> deadline = ctx.deadline;
    if (timeout) {
      auto own = std::chrono::steady_clock::now() + *timeout;
      // The earlier of the two deadlines wins. With the caller's 200 s away and a client time-out
      // of 119 s, the request ends after 119 s; with the caller's 5 s away, after 5 s.
      if (!deadline || own < *deadline) deadline = own;
    }
    if (deadline) {
      auto left = *deadline - std::chrono::steady_clock::now();
      // A deadline already passed needs no timer: the token is stopped before the request is made,
      // and Check answers the time-out.
      if (left <= std::chrono::steady_clock::duration::zero()) {
        expired_ = true;
        src_.request_stop();
      } else {
        timer_ = clock.AfterFunc(std::chrono::duration_cast<base::clock::Duration>(left), [this] {
          expired_ = true;
          src_.request_stop();
        });
      }
    }
  }
  ~Scope() {
    // The timer's callback writes to this object, so it is stopped before the members go.
    if (timer_) timer_->Stop();
  }
  std::stop_token token() const { return src_.get_token(); }
  // Stops the request without setting either flag, so Check still answers OK afterwards. Whoever
  // calls this has to remember by other means that it did; PullImage asks
  // ProgressReporter::Stalled.
  void Cancel() { src_.request_stop(); }
  // What replaces the request's own outcome: a passed deadline, then the
  // caller's cancellation.
  base::Status Check() const {
    // The order matters when both happened: a request that ran out of time is reported as a
    // time-out even if its caller cancelled as well.
    if (expired_) return OperationTimeout();
    if (cancelled_) return base::Cancelled("context canceled");
    return base::OkStatus();
  }

 private:
  // The source and the flags come before the callback and the timer that use them. Members are
  // destroyed in reverse order, so both are gone before what they write to.
  std::stop_source src_;
  std::atomic<bool> expired_{false};
  std::atomic<bool> cancelled_{false};
  // Empty when the caller's token can never be stopped.
  std::optional<std::stop_callback<std::function<void()>>> cb_;
  std::unique_ptr<base::clock::Timer> timer_;
};

// A flag is sent, as "1", only when set.
void SetFlags(Query& q, std::initializer_list<std::pair<const char*, bool>> flags) {
  for (const auto& [name, on] : flags) {
    if (on) q[name] = {"1"};
  }
}

// Writes the filters as an object of objects, each value a key set to true. A "label" filter with
// the values "a" and "b" becomes {"label":{"a":true,"b":true}}, and a name without values becomes
// {"label":{}}. Names and values pass through JSONString, so quotes in them cannot break the text.
std::string FiltersJson(const std::map<std::string, std::vector<std::string>>& f) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, values] : f) {
    if (!first) out += ",";
    first = false;
    out += base::strings::JSONString(name) + ":{";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + base::strings::JSONString(values[i]) + ":true";
    out += "}";
  }
  return out + "}";
}

// The engine's error text: the "message" member of its JSON answer, else
// the body itself.
std::string EngineMessage(const std::string& body) {
  // The whole body is the fallback: it stays when there is no "message" key, no quote follows the
  // colon, or the string does not decode. White space at the ends is cut in either case, so
  // {"message":"no space left\n"} gives "no space left".
  std::string text = body;
  auto pos = body.find("\"message\"");
  if (pos != std::string::npos) {
    // {"message":"..."}: the string value decoded as JSON, escapes and all
    // (the engine writes "<", ">" and "&" as \u escapes).
    size_t colon = body.find(':', pos);
    size_t q = colon == std::string::npos ? std::string::npos : body.find('"', colon + 1);
    if (q != std::string::npos) {
      // The reader starts on the opening quote and stops at the string's own end, so members after
      // it do not matter.
      machinery::reflect::JsonReader r(std::string_view(body).substr(q));
      std::string value;
      if (r.ReadString(&value).ok()) text = std::move(value);
    }
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.erase(text.begin());
  return text;
}

// Any other 404 of the engine: which object was missing is for the caller,
// who knows what it asked for, to say.
constexpr base::ErrorKind kErrEngineNotFound{base::Code::kNotFound, "the engine has no such object"};

// Turns an answer of 400 or more into a status whose kind callers can test. A 404 naming a
// container gets kErrContainerNotFound, any other 404 kErrEngineNotFound; 409 becomes a failed
// precondition, 400 an invalid argument, and the rest, 500 among them, unknown. The text keeps the
// engine's words, which IsContainerNotFoundError and IsEngineImageNotFoundError search.
base::Status EngineError(int status, const std::string& body) {
  std::string msg = "Error response from daemon: " + EngineMessage(body);
  if (status == 404 && msg.find("No such container: ") != std::string::npos) {
    return base::Status(kErrContainerNotFound, std::move(msg));
  }
  if (status == 404) return base::Status(kErrEngineNotFound, std::move(msg));
  base::Code code = status == 409 ? base::Code::kFailedPrecondition
                    : status == 400 ? base::Code::kInvalidArgument
                                    : base::Code::kUnknown;
  return base::Status(code, std::move(msg));
}

// The connection of an attach or exec after the upgrade, with the bytes
// read past the answer's header.
struct Upgraded {
  std::unique_ptr<http::HijackedConn> conn;
  std::string ahead;
  base::Result<size_t> Read(char* buf, size_t n) {
    // Bytes that arrived together with the header come first, or the stream would lose its start.
    // With 10 bytes ahead and n = 4, the reads give 4, 4 and 2 bytes before the connection itself
    // is read.
    if (!ahead.empty()) {
      size_t take = std::min(n, ahead.size());
      std::memcpy(buf, ahead.data(), take);
      ahead.erase(0, take);
      return take;
    }
    return conn->Read(buf, n);
  }
};

// The input copied into the engine's connection on event loops: the
// source pushes what arrives, it goes to the connection without waiting, and
// room goes back to the source only for what went (so what is held is at
// most the source's window). Stop, before the connection goes, makes it
// drop and give back whatever comes later.
class PushedInput : public std::enable_shared_from_this<PushedInput> {
 public:
  // Both pointers are the same connection seen two ways and are not owned. Stop has to run before
  // the connection is destroyed; after it, Write returns before touching either.
  PushedInput(http::HijackedConn* c, http::ReadyConn* r) : c_(c), r_(r) {}

  // The source may push before its Push has returned the credit function, so Take can run first.
  // What went through by then is counted in owed_ and paid here, outside the lock; taking the
  // count under the lock keeps it from being paid twice.
  void SetCredit(ByteSource::CreditFunc f) {
    size_t owed;
    {
      base::MutexLock l(mu_);
      credit_ = f;
      owed = std::exchange(owed_, 0);
    }
    if (owed) f(owed);
  }

  void Take(std::string_view d, bool end) {
    base::MutexLock l(mu_);
    // Once stopped or failed, the bytes are dropped but still counted as owed, so the source gets
    // its room back and does not stall on a full window.
    if (dead_ || failed_) {
      owed_ += d.size();
    } else {
      held_.append(d);
    }
    if (end) eof_ = true;
    // While a WhenWritable callback is outstanding the bytes are just queued behind the earlier
    // ones. Resume writes them in order, and no second callback is asked for.
    if (!waiting_) Write(l);
    // Pay releases the lock for a moment, so TellDone comes after it and looks at the state
    // afresh.
    Pay(l);
    TellDone(l);
  }

  void Stop() {
    base::MutexLock l(mu_);
    dead_ = true;
    // What was held will not be written. It joins the owed count, which the next Take or Resume
    // gives back.
    owed_ += held_.size();
    held_.clear();
    cv_.NotifyAll();
    TellDone(l);
  }

  // The end was written (or the connection failed, or Stop).
  void WaitDone() {
    base::MutexLock l(mu_);
    cv_.Wait(l, [&]() REQUIRES(mu_) { return Over(); });
  }

  // WaitDone without the wait: `f` runs once, when that is so (at once
  // if it is), never under the lock. Stop always runs it.
  void WhenDone(std::function<void()> f) {
    base::MutexLock l(mu_);
    on_done_ = std::move(f);
    TellDone(l);
  }

 private:
  bool Over() const REQUIRES(mu_) { return dead_ || failed_ || closed_write_; }

  void TellDone(base::MutexLock&) REQUIRES(mu_) {
    if (!Over() || !on_done_) return;
    // The function is taken out under the lock before it is called, so of two threads that get
    // here one runs it and the other finds it empty. The lock is released for the call, since the
    // function may come back into this object.
    auto f = std::exchange(on_done_, nullptr);
    mu_.Unlock();
    f();
    mu_.Lock();
  }

  void Resume() {
    base::MutexLock l(mu_);
    waiting_ = false;
    Write(l);
    Pay(l);
    TellDone(l);
  }

  void Write(base::MutexLock&) REQUIRES(mu_) {
    // A writable callback can still arrive after Stop, when the connection may be closing; this
    // check keeps it away from r_ and c_.
    if (dead_) return;
    while (!held_.empty() && !failed_) {
      // TryWrite may take a part. With 10 bytes held and 4 taken, 6 stay held and 4 become owed to
      // the source, then the loop tries again until the rest went or the connection would block.
      auto n = r_->TryWrite(held_);
      if (n.ok()) {
        held_.erase(0, *n);
        owed_ += *n;
      } else if (base::Is(n.status(), http::kErrWouldBlock)) {
        waiting_ = true;
        // The callback holds a shared pointer, so this object outlives the wait even when its
        // creator has let go of it.
        r_->WhenWritable([self = shared_from_this()] { self->Resume(); });
        return;
      } else {
        // The engine's side is gone: what comes is dropped.
        failed_ = true;
        owed_ += held_.size();
        held_.clear();
        cv_.NotifyAll();
      }
    }
    // The write side is closed after the last held byte, not when the end arrives, or input still
    // queued would be cut off. closed_write_ makes it happen once. Reading goes on: the command
    // may answer after its input has ended.
    if (eof_ && held_.empty() && !closed_write_ && !failed_) {
      closed_write_ = true;
      c_->CloseWrite();
      cv_.NotifyAll();
    }
  }

  // Room goes back outside the lock (it sends on the client's session).
  void Pay(base::MutexLock& l) REQUIRES(mu_) {
    // Without the credit function yet, the count stays in owed_ until SetCredit pays it.
    if (!credit_ || owed_ == 0) return;
    size_t n = std::exchange(owed_, 0);
    // Copied rather than moved out, as it is needed again for the next bytes; the copy can be
    // called after the lock is released.
    auto f = credit_;
    mu_.Unlock();
    f(n);
    mu_.Lock();
  }

  http::HijackedConn* const c_;
  http::ReadyConn* const r_;
  base::Mutex mu_;
  base::CondVar cv_;
  // Taken from the source but not yet by the connection. A byte is either here or counted in
  // owed_, and moves from the one to the other as it is written or dropped.
  std::string held_ GUARDED_BY(mu_);
  size_t owed_ GUARDED_BY(mu_) = 0;
  ByteSource::CreditFunc credit_ GUARDED_BY(mu_);
  bool waiting_ GUARDED_BY(mu_) = false;
  bool eof_ GUARDED_BY(mu_) = false;
  bool failed_ GUARDED_BY(mu_) = false;
  bool dead_ GUARDED_BY(mu_) = false;
  bool closed_write_ GUARDED_BY(mu_) = false;
  std::function<void()> on_done_ GUARDED_BY(mu_);
};

class RawSink {
 public:
  RawSink(ByteSink* s) : s_(s) {}
  // A null sink discards the bytes and reports success, so the copy goes on reading the stream to
  // its end.
  base::Status Feed(std::string_view d) { return s_ ? s_->Write(d) : base::OkStatus(); }

 private:
  ByteSink* s_;
};

// The output of an attach or exec copied on the engine connection's loop
// into sinks that never wait (StreamOptions::Done): read while they have
// room, and again once they have room (Full) or the engine sent more.
// Without sinks, only the pushed input's end is waited for, as Hold does,
// and then on the loop too.
class LoopOutput : public std::enable_shared_from_this<LoopOutput> {
 public:
  LoopOutput(std::unique_ptr<Scope> scope, std::unique_ptr<Upgraded> up, http::ReadyConn* ready, bool raw,
             const StreamOptions& s, std::shared_ptr<PushedInput> pushed)
      : scope_(std::move(scope)),
        up_(std::move(up)),
        ready_(ready),
        raw_(raw),
        s_(s),
        pushed_(std::move(pushed)),
        demux_(s.OutputStream, s.ErrorStream) {}

  // Has to be called on an object already held by a shared_ptr, since every step takes
  // shared_from_this. The pending callbacks then keep the object alive: Hold drops its own pointer
  // as soon as this returns.
  void Start() {
    http::HijackedConn* conn = up_->conn.get();
    // Closing the connection is what wakes a waiting read; Finish then finds the reason. The
    // function holds the connection and the input but not this object, which itself stores the
    // callbacks: a shared pointer to it in there would make it own itself.
    std::function<void()> end = [conn, pushed = pushed_] {
      conn->Close();
      if (pushed) pushed->Stop();
    };
    stop_.emplace(scope_->token(), end);
    gone_.emplace(s_.ClientGone, end);
    // Without sinks there must be a pushed input, as pushed_ is used unchecked; Hold takes this
    // path only if a stream is given. The end may be told on any thread, so Finish is posted to
    // the loop.
    if (!s_.OutputStream && !s_.ErrorStream) {
      // Stop, run by either callback, ends the wait too.
      pushed_->WhenDone(
          [self = shared_from_this()] { self->ready_->Post([self] { self->Finish(base::OkStatus()); }); });
      return;
    }
    // ready_ reads the connection itself and knows nothing of these bytes, so they are fed before
    // the first Read is posted. Later they would arrive out of order.
    std::string ahead = std::exchange(up_->ahead, {});
    if (!ahead.empty()) {
      if (auto st = Feed(ahead); !st.ok()) return Finish(st);
    }
    ready_->Post([self = shared_from_this()] { self->Read(); });
  }

 private:
  // On the loop.
  void Read() {
    char buf[32 << 10];
    for (;;) {
      // Full is asked before each read: while the sinks are full, nothing is taken from the engine
      // and its output waits in the connection. The room function may be called from any thread,
      // so it posts Read to the loop instead of running it.
      if (s_.Full && s_.Full([self = shared_from_this()] { self->ready_->Post([self] { self->Read(); }); })) return;
      auto n = ready_->TryRead(buf, sizeof(buf));
      if (!n.ok()) {
        if (base::Is(n.status(), http::kErrWouldBlock)) {
          // Nothing to read now: the loop is given back, and the shared pointer in the callback
          // keeps the copy alive until more comes.
          ready_->WhenReadable([self = shared_from_this()] { self->Read(); });
          return;
        }
        // The peer closing its side ends the stream, not an error.
        if (n.status().code() == base::Code::kUnavailable && !scope_->Check().ok()) return Finish(n.status());
        return Finish(base::OkStatus());
      }
      if (*n == 0) return Finish(base::OkStatus());
      if (auto st = Feed(std::string_view(buf, *n)); !st.ok()) return Finish(st);
    }
  }

  base::Status Feed(std::string_view d) {
    // With a terminal the engine sends one plain stream, which goes to the output sink alone.
    // Otherwise the demuxer splits the frames between output and error; it is a member because a
    // frame may be spread over several reads.
    if (raw_) return s_.OutputStream ? s_.OutputStream->Write(d) : base::OkStatus();
    return demux_.Feed(d);
  }

  // As Hold ends: the input copy must not outlive the output.
  void Finish(base::Status st) {
    // Several ways lead here, such as a failed sink, the stream's end or the end of the input. The
    // first wins, and Done is called once.
    if (std::exchange(finished_, true)) return;
    up_->conn->Close();
    if (pushed_) pushed_->Stop();
    // Destroying a stop callback waits for one that is running on another thread, so after these
    // two lines nothing but this call touches the connection.
    stop_.reset();
    gone_.reset();
    // A time-out or cancellation closes the connection, which looks like a plain end of stream to
    // Read, so the real reason replaces `st` here. The client's absence comes second, as in
    // HoldHere.
    if (auto c = scope_->Check(); !c.ok()) {
      st = c;
    } else if (s_.ClientGone.stop_requested()) {
      st = base::Sentinel<kErrClientGone>();
    }
    // Done is moved out before s_ is cleared, which would destroy it. Clearing drops the sink
    // pointers and functions before the caller learns of the end, as the sinks may be gone after
    // that.
    auto done = std::move(s_.Done);
    s_ = {};
    done(st);
  }

  const std::unique_ptr<Scope> scope_;
  const std::unique_ptr<Upgraded> up_;
  http::ReadyConn* const ready_;
  const bool raw_;
  StreamOptions s_;
  const std::shared_ptr<PushedInput> pushed_;
  FrameDemuxer demux_;
  std::optional<std::stop_callback<std::function<void()>>> stop_, gone_;
  bool finished_ = false;
};

// Copies the output side of the stream into the sinks: raw with a
// terminal, else through the frame demuxer.
template <class Next>
base::Status CopyOutput(bool raw, ByteSink* out, ByteSink* err, Next next) {
  // Made outside the loop, since it has to remember a frame that one chunk begins and the next one
  // ends.
  FrameDemuxer demux(out, err);
  RawSink plain(out);
  for (;;) {
    auto chunk = next();
    if (!chunk.ok()) return chunk.status();
    // An empty chunk is the end of the stream, so `next` must not answer one while more is to
    // come.
    if (chunk->empty()) return base::OkStatus();
    UNICORV_RETURN_IF_ERROR(raw ? plain.Feed(*chunk) : demux.Feed(*chunk));
  }
}

// The progress of one pull, shared by the pulling thread and its reporter.
class Progress {
 public:
  // The time starts at construction, so a pull that never sends a message is also measured against
  // the deadline.
  explicit Progress(base::clock::Clock& clock) : clock_(clock), at_(clock.SteadyNow()) {}
  void Set(PullMessage m) {
    base::WriterLock l(mu_);
    message_ = std::move(m);
    // Any message counts as progress, even one equal to the last. The steady clock is used for the
    // silence, so a change of the wall clock neither hides nor fakes a stall; the wall clock
    // serves the time left in the text.
    at_ = clock_.SteadyNow();
  }
  std::pair<std::string, base::clock::SteadyTime> Get() const {
    base::ReaderLock l(mu_);
    // Formatted under the lock, because the text is made from a pointer to message_, which Set
    // replaces.
    return {FormatPullProgress(message_ ? &*message_ : nullptr, clock_.Now()), at_};
  }

 private:
  base::clock::Clock& clock_;
  mutable base::SharedMutex mu_;
  std::optional<PullMessage> message_ GUARDED_BY(mu_);
  base::clock::SteadyTime at_ GUARDED_BY(mu_);
};

// Divides by 1000, not 1024, and prints four significant digits: 1500 gives "1.5 kB" and 1234567
// gives "1.235 MB". Sizes past the last unit stay in TB.
std::string HumanSize(double n) {
  static const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  int i = 0;
  while (n >= 1000 && i < 4) {
    n /= 1000;
    ++i;
  }
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.4g %s", n, units[i]);
  return buf;
}

// The watch over one pull: every period it logs the pull's progress, and
// it cancels the pull once nothing came for longer than the deadline. Stop
// ends the watch with one last line (none after a cancel).
class ProgressReporter {
 public:
  ProgressReporter(const Progress& progress, std::string image, std::function<void()> cancel,
                   std::chrono::milliseconds deadline, std::chrono::milliseconds period, base::clock::Clock& clock)
      : progress_(progress),
        image_(std::move(image)),
        cancel_(std::move(cancel)),
        deadline_(deadline),
        period_(period),
        clock_(clock) {}
  ~ProgressReporter() { Stop(); }

  void Start() {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  void Stop() {
    // May be called again, as the destructor does after PullImage's own call: once joined, the
    // thread is no longer joinable. After it returns, stalled_ is final and no cancel can come.
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }
  // Whether the watch cancelled the pull.
  bool Stalled() const { return stalled_.load(); }

 private:
  void Run(std::stop_token stop) {
    auto ticker = clock_.NewTicker(period_);
    for (;;) {
      // Receive fails once a stop is asked for, which ends the wait for the next tick at once.
      if (!ticker->C().Receive(stop)) {
        UNICORV_V(2)("Stop pulling image {}: {}", Quote(image_), Quote(progress_.Get().first));
        ticker->Stop();
        return;
      }
      auto [text, at] = progress_.Get();
      // Looked at on ticks alone, so a cancel comes up to about one period after the deadline.
      // With a deadline of 60 s and ticks every 10 s, a silence of 55 s at one tick is logged, and
      // at the next, with 65 s, the pull is cancelled.
      if (clock_.SteadyNow() - at > deadline_) {
        base::LogError("Cancel pulling image {} because of no progress for {}, latest progress: {}", Quote(image_),
                       DurationText(deadline_), Quote(text));
        // Set before the cancel, so whoever the cancel wakes can already see that the watch caused
        // it.
        stalled_ = true;
        cancel_();
        ticker->Stop();
        return;
      }
      UNICORV_V(2)("Pulling image {}: {}", Quote(image_), Quote(text));
    }
  }

  const Progress& progress_;
  const std::string image_;
  const std::function<void()> cancel_;
  const std::chrono::milliseconds deadline_;
  const std::chrono::milliseconds period_;
  base::clock::Clock& clock_;
  std::atomic<bool> stalled_{false};
  std::jthread thread_;
};

class DockerClient final : public Interface {
 public:
  // The other members are built from opts_, which is declared first for that reason. An API
  // version from the options becomes "/v" and the version; an empty one leaves the prefix out, and
  // the engine then chooses the version.
  explicit DockerClient(DockerClientOptions o)
      : opts_(std::move(o)),
        clock_(opts_.clock ? *opts_.clock : base::clock::RealClock::Get()),
        timeout_(opts_.request_timeout.count() == 0 ? kDefaultTimeout : opts_.request_timeout),
        base_(base::http::UnixSocketURL(opts_.socket_path)),
        prefix_(opts_.api_version.empty() ? "" : "/v" + opts_.api_version) {}

  void PinVersion() {
    // Asked with the prefix from the options. The lock is taken after the answer and not around
    // the call, since Version reads the prefix through Url under the same lock. A failure is
    // logged and leaves the prefix as it was.
    auto v = Version({});
    if (!v.ok()) {
      base::LogError("failed to retrieve docker version: {}", v.status().message());
      base::LogWarning("Using empty version for docker client, this may sometimes cause compatibility issue.");
      return;
    }
    std::string api = v->ApiVersion;
    if (!api.empty() && api[0] == 'v') api.erase(0, 1);
    base::MutexLock l(mu_);
    prefix_ = "/v" + api;
  }

  base::Status AttachToContainer(const Ctx& ctx, const std::string& id, const EngineAttachOptions& o,
                                 const StreamOptions& streams) override {
    Query q;
    SetFlags(q, {{"stream", o.Stream}, {"stdin", o.Stdin}, {"stdout", o.Stdout}, {"stderr", o.Stderr}});
    if (!o.DetachKeys.empty()) q["detachKeys"] = {o.DetachKeys};
    // No client time-out, since an attach may last as long as the container. It lives on the heap
    // because Hold may pass it on to a copy that outlives this call.
    auto scope = std::make_unique<Scope>(ctx, std::nullopt, clock_);
    auto up = Upgrade(*scope, "/containers/" + id + "/attach", q, "");
    // Checked before the upgrade's own result: a time-out or cancellation closes the connection,
    // and the error from that would hide the reason.
    if (auto c = scope->Check(); !c.ok()) return c;
    if (!up.ok()) return up.status();
    return Hold(scope, streams.RawTerminal, streams, *up);
  }

  base::Result<EngineContainerCreateResponse> CreateContainer(const Ctx& ctx, EngineContainerCreateConfig& c) override {
    // Changes the caller's config, which is passed by reference: after the call it shows the size
    // that was sent.
    if (c.HostConfig && c.HostConfig->ShmSize <= 0) c.HostConfig->ShmSize = kDefaultShmSize;
    std::string body = "{}";
    if (c.Config) {
      UNICORV_ASSIGN_OR_RETURN(body, machinery::reflect::ToJson(*c.Config));
    }
    if (c.HostConfig) {
      UNICORV_ASSIGN_OR_RETURN(std::string hc, machinery::reflect::ToJson(*c.HostConfig));
      // The host config goes into the same object as the container config, so the closing brace is
      // cut and put back. {"Image":"x"} becomes {"Image":"x","HostConfig":{...}}. From "{}" a lone
      // "{" is left, of size 1, and no comma is written.
      body.pop_back();
      body += (body.size() > 1 ? ",\"HostConfig\":" : "\"HostConfig\":") + hc + "}";
    }
    Query q;
    if (!c.Name.empty()) q["name"] = {c.Name};
    return Short<EngineContainerCreateResponse>(ctx, bh::verb::post, "/containers/create", q, body);
  }

  base::Result<EngineExecCreateResponse> CreateExec(const Ctx& ctx, const std::string& id,
                                                    const EngineExecConfig& config) override {
    UNICORV_ASSIGN_OR_RETURN(std::string body, machinery::reflect::ToJson(config));
    return Short<EngineExecCreateResponse>(ctx, bh::verb::post, "/containers/" + id + "/exec", {}, body);
  }

  base::Result<std::vector<EngineImageHistoryEntry>> ImageHistory(const Ctx& ctx, const std::string& id) override {
    return Short<std::vector<EngineImageHistoryEntry>>(ctx, bh::verb::get, "/images/" + id + "/history", {}, "");
  }

  base::Result<EngineInfo> Info(const Ctx& ctx) override {
    return Short<EngineInfo>(ctx, bh::verb::get, "/info", {}, "");
  }

  base::Result<EngineContainerDetails> InspectContainer(const Ctx& ctx, const std::string& id) override {
    auto r = Short<EngineContainerDetails>(ctx, bh::verb::get, "/containers/" + id + "/json", {}, "");
    // Whatever words the engine's 404 carries, an inspect it answers so is
    // an absent container.
    if (!r.ok() && (base::Is(r.status(), kErrContainerNotFound) || base::Is(r.status(), kErrEngineNotFound))) {
      return base::Status(kErrContainerNotFound, "Error: No such container: " + id);
    }
    return r;
  }

  base::Result<EngineExecDetails> InspectExec(const Ctx& ctx, const std::string& id) override {
    return Short<EngineExecDetails>(ctx, bh::verb::get, "/exec/" + id + "/json", {}, "");
  }

  base::Result<EngineImageDetails> InspectImageByID(const Ctx& ctx, const std::string& id) override {
    UNICORV_ASSIGN_OR_RETURN(auto img, InspectImageRaw(ctx, id));
    // The engine looks names and IDs up by the same path, so its answer may be an image found by
    // name. One that does not match as an ID is reported as not found.
    if (!MatchImageIDOnly(img, id)) return ImageNotFoundError(id);
    return img;
  }

  base::Result<EngineImageDetails> InspectImageByRef(const Ctx& ctx, const std::string& ref) override {
    UNICORV_ASSIGN_OR_RETURN(auto img, InspectImageRaw(ctx, ref));
    if (!MatchImageTagOrSHA(img, ref)) return ImageNotFoundError(ref);
    return img;
  }

  base::Result<std::vector<EngineContainerSummary>> ListContainers(const Ctx& ctx,
                                                                   const EngineContainerListOptions& o) override {
    Query q;
    if (o.All) q["all"] = {"1"};
    // -1 means no limit and is not sent; any other value is, 0 included.
    if (o.Limit != -1) q["limit"] = {std::to_string(o.Limit)};
    if (!o.Since.empty()) q["since"] = {o.Since};
    if (!o.Before.empty()) q["before"] = {o.Before};
    if (o.Size) q["size"] = {"1"};
    if (!o.Filters.empty()) q["filters"] = {FiltersJson(o.Filters)};
    return Short<std::vector<EngineContainerSummary>>(ctx, bh::verb::get, "/containers/json", q, "");
  }

  base::Result<std::vector<EngineImageSummary>> ListImages(const Ctx& ctx, const EngineImageListOptions& o) override {
    Query q;
    if (!o.Filters.empty()) q["filters"] = {FiltersJson(o.Filters)};
    if (!o.MatchName.empty()) q["filter"] = {o.MatchName};
    if (o.All) q["all"] = {"1"};
    return Short<std::vector<EngineImageSummary>>(ctx, bh::verb::get, "/images/json", q, "");
  }

  base::Status Logs(const Ctx& ctx, const std::string& id, const EngineLogsOptions& o,
                    const StreamOptions& streams) override {
    Query q{{"tail", {o.Tail}}};
    SetFlags(q, {{"stdout", o.ShowStdout},
                 {"stderr", o.ShowStderr},
                 {"timestamps", o.Timestamps},
                 {"details", o.Details},
                 {"follow", o.Follow}});
    if (!o.Since.empty()) q["since"] = {o.Since};
    // On the stack, unlike in an attach, since this call stays until the log ends. There is no
    // client time-out: a followed log may run for as long as the container does.
    Scope scope(ctx, std::nullopt, clock_);
    auto body = Open(scope, bh::verb::get, "/containers/" + id + "/logs", q, "", {});
    if (auto c = scope.Check(); !c.ok()) return c;
    if (!body.ok()) return body.status();
    base::Status st = CopyOutput(streams.RawTerminal, streams.OutputStream, streams.ErrorStream,
                                 [&] { return (*body)->Next(); });
    // A copy cut short by the deadline or the caller may have ended with any status, so the
    // scope's reason comes first.
    if (auto c = scope.Check(); !c.ok()) return c;
    return st;
  }

  base::Status PullImage(const Ctx& ctx, const std::string& image, const EngineAuthConfig& auth,
                         const EngineImagePullOptions& o) override {
    UNICORV_ASSIGN_OR_RETURN(ImageReference ref, ParseImageReference(image));
    UNICORV_ASSIGN_OR_RETURN(std::string enc, Base64EncodeAuth(auth));
    Query q{{"fromImage", {ref.name}}};
    if (!o.All) {
      // A digest wins over a tag, and "latest" stands in when there is neither. With All set no
      // tag is sent, which asks the engine for every tag of the repository.
      q["tag"] = {ref.digest ? ref.digest->algorithm + ":" + ref.digest->hex : !ref.tag.empty() ? ref.tag : "latest"};
    }
    // Whether the image was there before: a pull that succeeds after its
    // caller gave up removes only what it added.
    bool existed = InspectImageRaw({}, image).ok();
    Scope scope(ctx, std::nullopt, clock_);
    // The caller gave up (or the pull stalled) but the engine may finish
    // anyway: what this pull added goes again.
    auto undo = [&] {
      // Both requests here use an empty context, since the caller's may already be cancelled and
      // would end them at once. The client's own time-out still bounds them.
      if (existed || !InspectImageRaw({}, image).ok()) return;
      EngineImageRemoveOptions ro;
      ro.PruneChildren = true;
      auto rm = RemoveImage({}, image, ro);
      if (!rm.ok()) {
        base::LogWarning("Failed to remove image {} pulled after its caller gave up: {}", Quote(image),
                         rm.status().message());
      }
    };
    auto body = Open(scope, bh::verb::post, "/images/create", q, "", {{"X-Registry-Auth", enc}});
    if (!body.ok()) {
      if (!scope.Check().ok()) undo();
      return body.status();
    }
    Progress progress(clock_);
    // Declared after the scope and the progress it refers to, so on any return its thread is
    // joined before they are destroyed.
    ProgressReporter reporter(progress, image, [&scope] { scope.Cancel(); }, opts_.image_pull_progress_deadline,
                              opts_.progress_report_period, clock_);
    reporter.Start();
    JsonObjectSplitter split;
    base::Status result;
    for (;;) {
      auto chunk = (*body)->Next();
      if (!chunk.ok()) {
        result = chunk.status();
        break;
      }
      if (chunk->empty()) break;
      // A chunk need not end where a message does: the splitter keeps an unfinished object for the
      // next chunk and may answer none, one or several.
      auto objs = split.Feed(*chunk);
      if (!objs.ok()) {
        result = objs.status();
        break;
      }
      for (auto& text : *objs) {
        PullMessage m;
        if (auto st = machinery::reflect::FromJson(text, &m); !st.ok()) {
          result = st;
          break;
        }
        // Looked at before the plain "error" text because it carries a code: 503 becomes
        // kErrRegistryGateway, which callers may retry, and a code such as 404 an unknown error.
        if (m.errorDetail) {
          int64_t code = m.errorDetail->code;
          result = code == 502 || code == 503 || code == 504
                       ? base::Status(kErrRegistryGateway, m.errorDetail->message)
                       : base::UnknownError(m.errorDetail->message);
          break;
        }
        // An "error" text alone is a failure too: the engine ended the pull.
        if (!m.error.empty()) {
          result = base::UnknownError(m.error);
          break;
        }
        progress.Set(std::move(m));
      }
      // The breaks above leave the loop over the objects; this one leaves the loop over the
      // chunks.
      if (!result.ok()) break;
    }
    // The watch is joined before Stalled is read, so a cancel cannot slip in after the decision.
    // The stream is then released before undo sends its own requests.
    reporter.Stop();
    body->reset();
    base::Status late = scope.Check();
    const bool stalled = reporter.Stalled();
    // Holds even when every message was read without an error: the caller is told that the pull
    // failed, so the image must not stay. A stall needs its own test, as Scope::Cancel leaves
    // Check at OK.
    if (stalled || !late.ok()) {
      undo();
      if (stalled) return result.ok() ? base::Cancelled("context canceled") : result;
      return late;
    }
    return result;
  }

  base::Status RemoveContainer(const Ctx& ctx, const std::string& id, const EngineContainerRemoveOptions& o) override {
    Query q;
    SetFlags(q, {{"v", o.RemoveVolumes}, {"link", o.RemoveLinks}, {"force", o.Force}});
    return ShortNoBody(ctx, timeout_, bh::verb::delete_, "/containers/" + id, q, "");
  }

  base::Result<std::vector<EngineImageDeleteEntry>> RemoveImage(const Ctx& ctx, const std::string& image,
                                                                const EngineImageRemoveOptions& o) override {
    Query q;
    if (o.Force) q["force"] = {"1"};
    // The engine removes untagged parents unless told not to, so the flag is sent for the opposite
    // of PruneChildren.
    if (!o.PruneChildren) q["noprune"] = {"1"};
    auto r = Short<std::vector<EngineImageDeleteEntry>>(ctx, bh::verb::delete_, "/images/" + image, q, "");
    if (IsEngineImageNotFoundError(r.status())) return ImageNotFoundError(image);
    return r;
  }

  base::Status ResizeContainerTTY(const Ctx& ctx, const std::string& id, unsigned h, unsigned w) override {
    return ShortNoBody(ctx, std::nullopt, bh::verb::post, "/containers/" + id + "/resize",
                       {{"h", {std::to_string(h)}}, {"w", {std::to_string(w)}}}, "");
  }

  base::Status ResizeExecTTY(const Ctx& ctx, const std::string& id, unsigned h, unsigned w) override {
    return ShortNoBody(ctx, std::nullopt, bh::verb::post, "/exec/" + id + "/resize",
                       {{"h", {std::to_string(h)}}, {"w", {std::to_string(w)}}}, "");
  }

  base::Status StartContainer(const Ctx& ctx, const std::string& id) override {
    return ShortNoBody(ctx, timeout_, bh::verb::post, "/containers/" + id + "/start", {}, "");
  }

  base::Status StartExec(const Ctx& ctx, const std::string& id, const EngineExecStartOptions& o,
                         const StreamOptions& streams) override {
    if (o.Detach) {
      UNICORV_ASSIGN_OR_RETURN(std::string body, machinery::reflect::ToJson(o));
      // Detached, there is no stream to take over, so a plain request does. It has no client
      // time-out, and `check` makes a passed deadline or a cancellation replace the outcome all
      // the same.
      return ShortNoBody(ctx, std::nullopt, bh::verb::post, "/exec/" + id + "/start", {}, body, /*check=*/true);
    }
    EngineExecStartOptions start{false, o.Tty};
    UNICORV_ASSIGN_OR_RETURN(std::string body, machinery::reflect::ToJson(start));
    auto scope = std::make_unique<Scope>(ctx, std::nullopt, clock_);
    auto up = Upgrade(*scope, "/exec/" + id + "/start", {}, body);
    if (auto c = scope->Check(); !c.ok()) return c;
    if (!up.ok()) return up.status();
    // Called after the engine accepted the upgrade and before any byte is pumped, so a refused
    // exec does not count as started.
    if (streams.ExecStarted) streams.ExecStarted();
    return Hold(scope, streams.RawTerminal || o.Tty, streams, *up);
  }

  base::Status StopContainer(const Ctx& ctx, const std::string& id, int64_t grace) override {
    // The grace comes from the runtime's caller: one past what a deadline
    // can hold waits as long as any, where converting it overflowed.
    constexpr int64_t kLongestGrace = int64_t{1} << 32;  // seconds, over a century
    // The engine answers once the container has stopped, so the request has to be allowed at least
    // the grace. With a time-out of 119 s, a grace of 30 waits up to 119 s and one of 300 up to
    // 300 s; a negative one leaves the time-out. The cap of 2^32 s is about 4.3e18 ns, below the
    // 9.2e18 that 64 bits hold. The query carries the grace as it was given.
    auto t = std::max<std::chrono::milliseconds>(std::chrono::seconds(std::min(grace, kLongestGrace)), timeout_);
    return ShortNoBody(ctx, t, bh::verb::post, "/containers/" + id + "/stop", {{"t", {std::to_string(grace)}}}, "");
  }

  base::Result<EngineVersion> Version(const Ctx& ctx) override {
    return Short<EngineVersion>(ctx, bh::verb::get, "/version", {}, "");
  }

 private:
  std::string Url(const std::string& path, const Query& q) {
    std::string prefix;
    {
      base::MutexLock l(mu_);
      // Copied so that the lock is not held while the URL is built.
      prefix = prefix_;
    }
    std::string url = base_ + prefix + path;
    if (!q.empty()) url += "?" + base::strings::EncodeQuery(q);
    return url;
  }

  base::Status Transport(const Scope& scope, const base::Status& st, const char* unreachable) {
    // The scope's reason goes first, since a stopped request fails with an error of its own.
    // Refused connections get the caller's words, which differ between plain requests and
    // upgrades; other errors pass unchanged.
    if (auto c = scope.Check(); !c.ok()) return c;
    if (base::Is(st, http::kErrConnectionRefused)) return base::Unavailable(unreachable);
    return st;
  }

  base::Result<http::Response> Do(const Scope& scope, bh::verb method, const std::string& path, const Query& q,
                                  const std::string& body) {
    // The "/" is a placeholder, the real target being in the URL given to the client; 11 is how
    // Beast writes HTTP/1.1.
    http::Request req(method, "/", 11);
    req.body() = body;
    if (!body.empty()) req.set(bh::field::content_type, "application/json");
    auto res = http_.Do(Url(path, q), std::move(req), scope.token());
    if (!res.ok()) return Transport(scope, res.status(), kCannotConnect);
    return res;
  }

  template <class T>
  base::Result<T> Short(const Ctx& ctx, bh::verb method, const std::string& path, const Query& q,
                        const std::string& body) {
    Scope scope(ctx, timeout_, clock_);
    auto res = Do(scope, method, path, q, body);
    // Checked even when an answer came: one that arrives after the deadline or the cancellation is
    // dropped.
    if (auto c = scope.Check(); !c.ok()) return c;
    if (!res.ok()) return res.status();
    if (res->result_int() >= 400) return EngineError(res->result_int(), res->body());
    T out{};
    UNICORV_RETURN_IF_ERROR(machinery::reflect::FromJson(res->body(), &out));
    return out;
  }

  // The deadline check runs after requests under the client's time-out and
  // whenever `check` asks for it (the resizes take the answer as it came).
  base::Status ShortNoBody(const Ctx& ctx, std::optional<std::chrono::milliseconds> t, bh::verb method,
                           const std::string& path, const Query& q, const std::string& body, bool check = false) {
    Scope scope(ctx, t, clock_);
    auto res = Do(scope, method, path, q, body);
    if (t || check) {
      if (auto c = scope.Check(); !c.ok()) return c;
    }
    if (!res.ok()) return res.status();
    if (res->result_int() >= 400) return EngineError(res->result_int(), res->body());
    return base::OkStatus();
  }

  base::Result<EngineImageDetails> InspectImageRaw(const Ctx& ctx, const std::string& ref) {
    auto r = Short<EngineImageDetails>(ctx, bh::verb::get, "/images/" + ref + "/json", {{"size", {"1"}}}, "");
    // Any kind of not-found is given the image's own error here, so the inspect calls and
    // PullImage do not depend on the engine's wording.
    if (!r.ok() && r.status().code() == base::Code::kNotFound && !base::Is(r.status(), kErrOperationTimeout)) {
      return ImageNotFoundError(ref);
    }
    return r;
  }

  base::Result<std::unique_ptr<http::BodyStream>> Open(const Scope& scope, bh::verb method, const std::string& path,
                                                       const Query& q, const std::string& body,
                                                       std::vector<std::pair<std::string, std::string>> headers) {
    http::Request req(method, "/", 11);
    req.body() = body;
    if (!body.empty()) req.set(bh::field::content_type, "application/json");
    for (auto& [k, v] : headers) req.set(k, v);
    auto res = http_.Open(Url(path, q), std::move(req), scope.token());
    if (!res.ok()) return Transport(scope, res.status(), kCannotConnect);
    // The header is already there when Open answers, so an error status is caught before the
    // caller takes the body for a stream.
    int status = (*res)->Head().result_int();
    if (status >= 400) {
      std::string text;
      for (int i = 0; i < 64; ++i) {  // an error answer is short; never read a stream whole
        auto chunk = (*res)->Next();
        if (!chunk.ok() || chunk->empty()) break;
        text += *chunk;
      }
      return EngineError(status, text);
    }
    return res;
  }

  // Sends the request with an upgrade to a raw stream and takes the
  // connection over once the engine answered 101 (or 200).
  base::Result<std::unique_ptr<Upgraded>> Upgrade(Scope& scope, const std::string& path, const Query& q,
                                                  const std::string& body) {
    auto conn = http_.DialRaw(base_ + "/", scope.token());
    if (!conn.ok()) return Transport(scope, conn.status(), kCannotConnectUpgrade);
    // The request is written by hand on a raw connection, so it needs the path without the
    // socket's base URL: the version prefix, the path and the query.
    std::string target = Url(path, q).substr(base_.size());
    std::string req = "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n";
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto up = std::make_unique<Upgraded>();
    up->conn = std::move(conn).value();
    http::HijackedConn* raw = up->conn.get();
    // Write and Read below block, and closing the connection is what ends them on a stop. The
    // callback goes with this method; Hold sets up its own for the time after.
    std::stop_callback stop(scope.token(), [raw] { raw->Close(); });
    UNICORV_RETURN_IF_ERROR(up->conn->Write(req));
    std::string head;
    char buf[4096];
    size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      // Bounds the memory for a peer that never ends its header: after more than 65536 bytes the
      // call gives up.
      if (head.size() > (64 << 10)) return base::Unavailable("engine answer header too long");
      auto n = up->conn->Read(buf, sizeof(buf));
      if (!n.ok()) return n.status();
      if (*n == 0) return base::Unavailable("engine closed the connection before answering");
      head.append(buf, *n);
    }
    // Taken before the header is cut. The 4 skips the blank line's "\r\n\r\n"; what follows
    // already belongs to the stream, or to the error's body.
    up->ahead = head.substr(end + 4);
    head.resize(end);
    int status = 0;
    // In "HTTP/1.1 101 Switching" the code starts at offset 9, after the version and a space. A
    // shorter first line leaves 0, which is handled as an error below.
    if (head.size() > 12) status = std::atoi(head.c_str() + 9);
    if (status != 101 && status != 200) {
      // The error's body: what came after the header, up to its length.
      std::string rest = up->ahead;
      size_t cl = std::string::npos;
      for (auto pos = head.find("\r\n"); pos != std::string::npos; pos = head.find("\r\n", pos + 2)) {
        // The last header line has no "\r\n" behind it, as the header was cut there. The search
        // then answers npos, and substr takes all that is left.
        std::string line = head.substr(pos + 2, head.find("\r\n", pos + 2) - pos - 2);
        if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
          // A length that is no number leaves the body at what came with the header.
          std::string_view v = base::strings::TrimSpace(std::string_view(line).substr(15));
          size_t n = 0;
          auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
          if (!v.empty() && ec == std::errc() && p == v.data() + v.size()) cl = n;
        }
      }
      // Reads on until the announced length is there: with a length of 40 and 10 bytes at hand it
      // waits for the other 30. The 64 KiB bound holds whatever length was announced, and without
      // a length nothing more is read.
      while (cl != std::string::npos && rest.size() < cl && rest.size() < (64 << 10)) {
        auto n = up->conn->Read(buf, sizeof(buf));
        if (!n.ok() || *n == 0) break;
        rest.append(buf, *n);
      }
      return EngineError(status, rest);
    }
    return up;
  }

  // With StreamOptions::Done, the output copied on the connection's loop
  // (or, with no output, the input's end waited for there) when it has one
  // and the input (if any) is pushed; else HoldHere.
  base::Status Hold(std::unique_ptr<Scope>& scope, bool raw, const StreamOptions& s, std::unique_ptr<Upgraded>& up) {
    if (!s.Done) return HoldHere(*scope, raw, s, *up);
    // Null when the connection cannot be used on a loop; the call then holds the streams on this
    // thread.
    http::ReadyConn* ready = http::AsReady(*up->conn);
    if (ready && (s.OutputStream || s.ErrorStream || s.InputStream)) {
      std::shared_ptr<PushedInput> pushed;
      bool on_loop = true;
      if (s.InputStream) {
        pushed = std::make_shared<PushedInput>(up->conn.get(), ready);
        auto credit = s.InputStream->Push([pushed](std::string_view d, bool end) { pushed->Take(d, end); });
        if (credit) {
          pushed->SetCredit(std::move(credit));
        } else {
          // The source does not push, so its input needs a thread that reads it, and HoldHere
          // provides one.
          on_loop = false;
        }
      }
      if (on_loop) {
        // Takes over the scope and the connection, so both are empty in the caller from here on.
        // The object keeps itself alive through its callbacks.
        std::make_shared<LoopOutput>(std::move(scope), std::move(up), ready, raw, s, std::move(pushed))->Start();
        return base::OkStatus();
      }
    }
    // The outcome goes to Done and the call answers OK even when the streams failed: an error
    // answered here would mean that Done is not called.
    s.Done(HoldHere(*scope, raw, s, *up));
    return base::OkStatus();
  }

  // Pumps the streams over the taken-over connection until the output ends
  // (or, without output sinks, the input ends).
  base::Status HoldHere(Scope& scope, bool raw, const StreamOptions& s, Upgraded& up) {
    http::HijackedConn* conn = up.conn.get();
    // Pushed when the source and the connection allow it: no thread copies
    // the input then.
    std::shared_ptr<PushedInput> pushed;
    if (http::ReadyConn* ready = http::AsReady(*conn); ready && s.InputStream) {
      pushed = std::make_shared<PushedInput>(conn, ready);
      auto credit = s.InputStream->Push([pushed](std::string_view d, bool end) { pushed->Take(d, end); });
      if (credit) {
        pushed->SetCredit(std::move(credit));
      } else {
        pushed.reset();
      }
    }
    // Closing the connection ends a blocked read or write on it, and Stop ends WaitDone. Both
    // callbacks are declared after what they capture and are therefore destroyed first.
    std::stop_callback stop(scope.token(), [conn, pushed] {
      conn->Close();
      if (pushed) pushed->Stop();
    });
    std::stop_callback gone(s.ClientGone, [conn, pushed] {
      conn->Close();
      if (pushed) pushed->Stop();
    });
    std::optional<std::jthread> input;
    if (!pushed) {
      // Takes `s` by reference, which holds because the thread is joined before this method
      // returns. With no input stream it just closes the write side, so the command sees its input
      // end at once.
      input.emplace([&s, conn] {
        if (s.InputStream) {
          char buf[32 << 10];
          for (;;) {
            auto n = s.InputStream->Read(buf, sizeof(buf));
            if (!n.ok() || *n == 0) break;
            if (!conn->Write(std::string_view(buf, *n)).ok()) break;
          }
        }
        conn->CloseWrite();
      });
    }
    base::Status st;
    if (s.OutputStream || s.ErrorStream) {
      char buf[32 << 10];
      st = CopyOutput(raw, s.OutputStream, s.ErrorStream, [&]() -> base::Result<std::string> {
        // Sinks that never wait are waited for here.
        if (s.Full) {
          // Shared with the room function, which may still be held by the sinks after the wait is
          // over.
          auto room = std::make_shared<base::Notification>();
          if (s.Full([room] { room->Notify(); })) room->Wait();
        }
        auto n = up.Read(buf, sizeof(buf));
        if (!n.ok()) {
          // The peer closing its side ends the stream, not an error.
          if (n.status().code() == base::Code::kUnavailable && !scope.Check().ok()) return n.status();
          return std::string();
        }
        return std::string(buf, *n);
      });
      // The output is over: the input copy must not outlive the call.
      conn->Close();
      if (pushed) {
        pushed->Stop();
      } else if (s.InputStream) {
        s.InputStream->Interrupt();
      }
    } else if (pushed) {
      pushed->WaitDone();
    }
    // Without output sinks and without pushing, this join is the wait for the input's end.
    if (input) input->join();
    if (pushed) pushed->Stop();
    up.conn->Close();
    // The same order as in LoopOutput::Finish: deadline or cancellation, then the client's
    // absence, then the copy's own result.
    if (auto c = scope.Check(); !c.ok()) return c;
    if (s.ClientGone.stop_requested()) return base::Sentinel<kErrClientGone>();
    return st;
  }

  const DockerClientOptions opts_;
  base::clock::Clock& clock_;
  const std::chrono::milliseconds timeout_;
  const std::string base_;
  http::Client http_;
  base::Mutex mu_;
  // Changed by PinVersion, while Url may be reading it from other threads.
  std::string prefix_ GUARDED_BY(mu_);
};

}  // namespace

base::Result<std::string> Base64EncodeAuth(const EngineAuthConfig& auth) {
  UNICORV_ASSIGN_OR_RETURN(std::string json, machinery::reflect::ToJson(auth));
  // The newline is part of what is encoded. The loop below then swaps to the URL-safe alphabet, so
  // "ab+/" becomes "ab-_"; padding is left in place.
  std::string enc = machinery::reflect::Base64Encode(json + "\n");
  for (char& ch : enc) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  return enc;
}

// Where the engine's answers are read: its own words for an absent image.
bool IsEngineImageNotFoundError(const base::Status& s) {
  // An OK status is answered false before its message is looked at, so RemoveImage can pass its
  // result's status unchecked.
  return !s.ok() && s.message().find("No such image:") != std::string::npos;
}

std::string FormatPullProgress(const PullMessage* m, base::clock::Time now) {
  // No message has come yet, as in the first reports of a slow pull.
  if (!m) return "No progress";
  std::string prefix = m->id.empty() ? "" : m->id + ": ";
  if (!m->progressDetail) return prefix + m->status;
  const auto& d = *m->progressDetail;
  std::string detail;
  if (d.current <= 0 && d.total <= 0) {
    detail = "";
  } else if (d.total <= 0) {
    // Without a total there is neither a fraction nor a time left: just the amount so far.
    detail = HumanSize(static_cast<double>(d.current));
  } else {
    detail = HumanSize(static_cast<double>(d.current)) + "/" + HumanSize(static_cast<double>(d.total));
    // The time left at the rate so far, in whole seconds; none before the
    // first byte, past the total, or with a start in the future (or past
    // what a clock reading holds).
    constexpr int64_t kLatestStart = int64_t{1} << 33;  // seconds, beyond the year 2200
    const auto started = base::clock::Time(std::chrono::seconds(d.start > 0 && d.start < kLatestStart ? d.start : 0));
    if (d.start > 0 && d.start < kLatestStart && d.current > 0 && d.current <= d.total && now >= started) {
      // The time per byte so far, applied to the bytes still missing: 64 of 256 bytes after 16 s
      // is 0.25 s a byte, so 192 bytes need 48 s and the text reads "64 B/256 B 48s". The
      // conditions above keep the divisor above zero and the result from being negative.
      const double per_byte = std::chrono::duration<double>(now - started).count() / static_cast<double>(d.current);
      const double left = per_byte * static_cast<double>(d.total - d.current);
      // Very long estimates, from 1e9 s or about 31 years, are left out; they could also overflow
      // when turned into nanoseconds.
      if (left < 1e9) detail += " " + DurationText(std::chrono::seconds(static_cast<int64_t>(left)));
    }
  }
  return prefix + m->status + " " + detail;
}

std::shared_ptr<Interface> NewDockerClient(DockerClientOptions opts) {
  auto c = std::make_shared<DockerClient>(std::move(opts));
  // Sends one blocking request before the client is handed out. An engine that does not answer
  // delays this by up to the request time-out but does not make it fail.
  c->PinVersion();
  return c;
}

}  // namespace unicorv::pkg::corvlet::devedaruza::libdocker
