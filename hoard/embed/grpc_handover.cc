/*
 * Decides from a connection's first bytes whether it carries gRPC, and joins those that do to a
 * gRPC server through a socket pair. Options packages the decision and the takeover for the HTTP
 * server; Take gives one socket end to attach_ and builds a Pair that copies between the client
 * and the other end. While copying, the Pair follows the HTTP/2 frame headers to know whether
 * streams are open, and Sweep closes pairs that have had none for too long. CloseAndWait closes
 * the live pairs and returns once live_ is zero.
 */
#include "hoard/embed/grpc_handover.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cstring>
#include <string>

#include "base/clock/clock.h"
#include "base/http/conn_errors.h"
#include "base/http/ready.h"
#include "base/log.h"
#include "hoard/embed/sniff.h"

namespace unicorv::hoard::embed {

namespace http = base::http;

// kMore is returned only while last is false, so a call with last set settles the matter. Bytes of
// a still unclear kind are then served here, while a connection known to be HTTP/2 with an unclear
// first request is taken.
base::http::FirstBytes DecideFirstRequest(std::string_view head, bool last) {
  ConnKind kind = Classify(head);
  if (kind == ConnKind::kUndecided) return last ? http::FirstBytes::kServe : http::FirstBytes::kMore;
  if (kind != ConnKind::kHTTP2) return http::FirstBytes::kServe;  // its HTTP/2 session refuses it
  switch (ClassifyFirstRequest(head)) {
    case FirstRequest::kGRPC: return http::FirstBytes::kTake;
    case FirstRequest::kUndecided: return last ? http::FirstBytes::kTake : http::FirstBytes::kMore;
    case FirstRequest::kOther:
    case FirstRequest::kUnknown: break;
  }
  return http::FirstBytes::kServe;
}

// Chunks may be cut anywhere: f keeps the part of a nine-byte frame header seen so far and the
// payload bytes still to pass over. Each direction needs its own Frames, fed in order and without
// gaps, or later headers would be read from the wrong place.
void OpenStreams::Feed(Frames& f, std::string_view bytes, bool from_client) {
  while (!bytes.empty()) {
    if (f.skip > 0) {
      const size_t n = std::min(f.skip, bytes.size());
      f.skip -= n;
      bytes.remove_prefix(n);
      continue;
    }
    const size_t n = std::min(9 - f.header.size(), bytes.size());
    f.header.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (f.header.size() < 9) return;
    const auto* h = reinterpret_cast<const unsigned char*>(f.header.data());
    // The payload length is three bytes, high byte first: 00 01 02 gives 258 bytes to skip.
    f.skip = size_t{h[0]} << 16 | size_t{h[1]} << 8 | h[2];
    Frame(f.header, from_client);
    f.header.clear();
  }
}

void OpenStreams::Frame(const std::string& header, bool from_client) {
  const auto* h = reinterpret_cast<const unsigned char*>(header.data());
  const unsigned type = h[3], flags = h[4];
  // The top bit of the id is reserved and masked off. Id 0 is the connection itself (SETTINGS,
  // PING) and opens or ends no stream.
  const uint32_t id = (uint32_t{h[5]} << 24 | uint32_t{h[6]} << 16 | uint32_t{h[7]} << 8 | h[8]) & 0x7fffffffu;
  if (id == 0) return;
  constexpr unsigned kData = 0x0, kHeaders = 0x1, kReset = 0x3;
  constexpr unsigned kEndStream = 0x1;
  if (type == kReset) {
    open_.erase(id);
  } else if (from_client && type == kHeaders && id > last_opened_) {
    // Client ids only grow, so HEADERS on a known id are trailers and must not open it again:
    // after 1 and 3, another HEADERS on 1 changes nothing.
    last_opened_ = id;
    open_.insert(id);
  } else if (!from_client && (type == kHeaders || type == kData) && (flags & kEndStream)) {
    // Only the server's END_STREAM ends a stream; the client's just completes its request while
    // the answer is still due.
    open_.erase(id);
  }
}

// A client connection and its socket pair end, copied both ways until
// either ends; then both are closed. It lives while a wait of its own is
// pending or a step runs.
class GRPCHandover::Pair : public std::enable_shared_from_this<Pair> {
 public:
  Pair(GRPCHandover& owner, std::unique_ptr<http::HijackedConn> client, std::unique_ptr<http::HijackedConn> server)
      : counted_{owner}, client_(std::move(client)), server_(std::move(server)),
        up_(*this, *http::AsReady(*client_), *http::AsReady(*server_), true),
        down_(*this, *http::AsReady(*server_), *http::AsReady(*client_), false) {}

  // Separate from the constructor because Step calls shared_from_this, which works only once a
  // shared_ptr owns the pair.
  void Start() {
    up_.Step();
    down_.Step();
  }
  // Reached from both directions, Sweep, Take and CloseAndWait, so it may run more than once for a
  // pair.
  void Close() {
    client_->Close();
    server_->Close();
  }
  // When its last stream ended (or it was taken); nullopt while one is open.
  std::optional<std::chrono::steady_clock::time_point> IdleSince() {
    base::MutexLock l(streams_mu_);
    return idle_since_;
  }

 private:
  void Saw(bool from_client, std::string_view bytes) {
    base::MutexLock l(streams_mu_);
    const bool was_idle = streams_.Open() == 0;
    if (from_client) {
      streams_.FromClient(bytes);
    } else {
      streams_.FromServer(bytes);
    }
    if (streams_.Open() > 0) {
      idle_since_.reset();
    } else if (!was_idle) {
      // Set only when the last open stream goes; pings on an idle connection do not restart the
      // clock.
      idle_since_ = base::clock::RealClock::Get().SteadyNow();
    }
  }

  // Each side holds at most this much read and not yet written, and reads
  // only while it has room: a side that stops reading holds the other back.
  static constexpr size_t kHeld = 64 << 10;

  class Direction {
   public:
    Direction(Pair& pair, http::ReadyConn& from, http::ReadyConn& to, bool from_client)
        : pair_(pair), from_(from), to_(to), from_client_(from_client) {}

    // On either connection's loop (bytes came, or room to write), one at a
    // time.
    void Step() {
      base::MutexLock l(mu_);
      if (over_) return;
      char buf[16 << 10];
      for (;;) {
        bool progressed = false, failed = false;
        if (!held_.empty()) {
          auto n = to_.TryWrite(held_);
          if (n.ok()) {
            held_.erase(0, *n);
            progressed = true;
          } else if (!base::Is(n.status(), http::kErrWouldBlock)) {
            failed = true;
          }
        }
        if (!failed && !eof_ && held_.size() < kHeld) {
          // Never reads past the bound: with 60 KiB held, at most 4 KiB more is asked for.
          auto n = from_.TryRead(buf, std::min(sizeof(buf), kHeld - held_.size()));
          if (n.ok() && *n == 0) {
            eof_ = true;
          } else if (n.ok()) {
            std::string_view got(buf, *n);
            // Counted before it is passed on, so the server's end of a stream cannot be seen
            // before the client's opening of it.
            pair_.Saw(from_client_, got);
            // Straight on when nothing waits before it: no copy.
            if (held_.empty()) {
              auto w = to_.TryWrite(got);
              if (w.ok()) {
                got.remove_prefix(*w);
              } else if (!base::Is(w.status(), http::kErrWouldBlock)) {
                failed = true;
              }
            }
            held_.append(got);
            progressed = true;
          } else if (!base::Is(n.status(), http::kErrWouldBlock)) {
            failed = true;
          }
        }
        // At end of input, bytes still held are written out first; a failure ends the pair at
        // once.
        if (failed || (eof_ && held_.empty())) {
          over_ = true;
          pair_.Close();
          return;
        }
        if (progressed) continue;
        // The waiting callbacks hold self, which keeps the pair alive until they have run.
        auto self = pair_.shared_from_this();
        if (!held_.empty() && !write_waiting_) {
          // A step woken by one kind of wait may find the other still pending; the flag stops a
          // second one being registered.
          write_waiting_ = true;
          to_.WhenWritable([this, self] {
            {
              // The lock ends before Step, which takes mu_ itself.
              base::MutexLock l(mu_);
              write_waiting_ = false;
            }
            Step();
          });
        }
        if (!eof_ && held_.size() < kHeld && !read_waiting_) {
          read_waiting_ = true;
          from_.WhenReadable([this, self] {
            {
              base::MutexLock l(mu_);
              read_waiting_ = false;
            }
            Step();
          });
        }
        return;
      }
    }

   private:
    Pair& pair_;
    http::ReadyConn &from_, &to_;
    const bool from_client_;
    base::Mutex mu_;
    std::string held_ GUARDED_BY(mu_);
    bool eof_ GUARDED_BY(mu_) = false;
    bool over_ GUARDED_BY(mu_) = false;
    bool read_waiting_ GUARDED_BY(mu_) = false;
    bool write_waiting_ GUARDED_BY(mu_) = false;
  };

  // First, so it goes last: after both connections (and their on_close).
  struct Counted {
    GRPCHandover& owner;
    // Dropped takes the owner's mu_, so the last reference to a pair must never be released with
    // that lock held.
    ~Counted() { owner.Dropped(); }
  } counted_;
  const std::unique_ptr<http::HijackedConn> client_, server_;
  base::Mutex streams_mu_;
  OpenStreams streams_ GUARDED_BY(streams_mu_);
  std::optional<std::chrono::steady_clock::time_point> idle_since_ GUARDED_BY(streams_mu_) =
      base::clock::RealClock::Get().SteadyNow();
  // Declared after the connections, since their initialisers dereference client_ and server_.
  Direction up_, down_;
};

GRPCHandover::GRPCHandover(std::function<void(int)> attach, std::chrono::milliseconds idle)
    : attach_(std::move(attach)), idle_(idle) {
  // With a limit of zero or less there is no sweeper, and idle connections stay open.
  if (idle_.count() > 0) sweeper_ = std::jthread([this](std::stop_token st) { Sweep(st); });
}

void GRPCHandover::Sweep(std::stop_token stop) {
  // Often enough that a connection goes within a quarter of the limit
  // after it, never more than a second late.
  const auto step = std::clamp<std::chrono::milliseconds>(idle_ / 4, std::chrono::milliseconds(10),
                                                          std::chrono::seconds(1));
  for (;;) {
    // Outlives the locked block below, so pairs are closed and released without mu_.
    std::vector<std::shared_ptr<Pair>> live;
    {
      base::MutexLock l(mu_);
      if (cv_.WaitFor(l, stop, step, [this]() REQUIRES(mu_) { return closing_; }) || stop.stop_requested()) return;
      for (auto& w : pairs_) {
        if (auto p = w.lock()) live.push_back(std::move(p));
      }
    }
    const auto now = base::clock::RealClock::Get().SteadyNow();
    for (auto& p : live) {
      auto since = p->IdleSince();
      if (since && now - *since >= idle_) {
        UNICORV_V(2)("closing a gRPC connection over TLS with no open stream for {} ms", idle_.count());
        p->Close();
      }
    }
  }
}

GRPCHandover::~GRPCHandover() { CloseAndWait(); }

base::http::Handover GRPCHandover::Options() {
  http::Handover h;
  h.decide = DecideFirstRequest;
  // What the RPC library's own clients offer beside "h2"; they send their
  // first call only once the server's settings came.
  h.take_offering = {"grpc-exp"};
  // Captures this, so the handover must outlive every use of the returned options.
  h.take = [this](std::unique_ptr<http::HijackedConn> c) { Take(std::move(c)); };
  return h;
}

void GRPCHandover::Take(std::unique_ptr<http::HijackedConn> client) {
  if (!http::AsReady(*client)) return;  // dropped: closed
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
    base::LogError("cannot make a socket pair for a gRPC connection over TLS: {}", std::strerror(errno));
    return;
  }
  {
    base::MutexLock l(mu_);
    if (closing_) {
      close(sv[0]);
      close(sv[1]);
      return;
    }
    // Counted under the same lock that checked closing_: CloseAndWait either waits for this
    // connection or has already turned it away.
    ++live_;
  }
  attach_(sv[0]);
  auto pair = std::make_shared<Pair>(*this, std::move(client), http::AdoptSocket(sv[1], "the store's gRPC server"));
  bool closing;
  {
    base::MutexLock l(mu_);
    std::erase_if(pairs_, [](const std::weak_ptr<Pair>& p) { return p.expired(); });
    pairs_.push_back(pair);
    // CloseAndWait may have run since the first check and missed this pair, which was not yet
    // listed; it is then closed here.
    closing = closing_;
  }
  if (closing) pair->Close();
  pair->Start();
}

void GRPCHandover::Dropped() {
  base::MutexLock l(mu_);
  // Notified under mu_, which the waiter needs before it can return and let the handover be
  // destroyed.
  if (--live_ == 0) cv_.NotifyAll();
}

void GRPCHandover::CloseAndWait() {
  std::vector<std::shared_ptr<Pair>> open;
  {
    base::MutexLock l(mu_);
    closing_ = true;
    cv_.NotifyAll();
    for (auto& w : pairs_) {
      if (auto p = w.lock()) open.push_back(std::move(p));
    }
    pairs_.clear();
  }
  for (auto& p : open) p->Close();
  // These references would otherwise keep live_ above zero, and the wait below would never end.
  open.clear();
  // A thread cannot join itself, so a call on the sweeper's own thread skips this.
  if (sweeper_.joinable() && sweeper_.get_id() != std::this_thread::get_id()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
  base::MutexLock l(mu_);
  cv_.Wait(l, [this]() REQUIRES(mu_) { return live_ == 0; });
}

}  // namespace unicorv::hoard::embed
