// Pieces the server and the client share: a byte stream over one socket,
// plain or TLS; the process-wide watcher that runs time-outs and notices
// peers hanging up; socket addresses; TLS contexts from files.
//
// Internal to base/http.
#pragma once

#include <sys/socket.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/keepalive.h"
#include "base/http/tls_records.h"
#include "base/http/http.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"

namespace unicorv::base::http::internal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using Socket = net::generic::stream_protocol::socket;

// A stream's descriptor and TLS state, handed from one owner to the next:
// the library's session, or the records of one taken over (tls_records.h).
struct StreamParts {
  StreamParts(int f, SSL* s, std::unique_ptr<TlsRecords> r = nullptr);
  StreamParts(StreamParts&&) noexcept;
  ~StreamParts();
  int fd;
  SSL* ssl;
  std::unique_ptr<TlsRecords> records;
};

// A connected socket, plain or TLS, with the synchronous read_some and
// write_some Beast and Asio need. Owns the descriptor. One thread uses the
// stream at a time; ShutdownSocket may be called from any thread while the
// descriptor is open, and makes every blocked and later operation fail.
//
// TLS runs straight on the socket (OpenSSL's socket BIO, writes without
// SIGPIPE), so the session can also be driven without blocking (the event
// loops) on a non-blocking descriptor; the synchronous calls then wait for
// the socket in poll.
class Stream {
 public:
  // Takes `fd`; with `tls` the stream speaks TLS once Handshake succeeded.
  Stream(net::io_context& ioc, int fd, ssl::context* tls);
  // Takes `fd` and `ssl`, a TLS session on it after its handshake (or null).
  Stream(net::io_context& ioc, int fd, SSL* ssl);
  Stream(net::io_context& ioc, StreamParts parts);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int fd() const { return fd_; }
  Socket& socket() { return sock_; }
  bool tls() const { return ssl_ != nullptr || records_ != nullptr; }
  // The library's session; null once a waiting connection let it go
  // (GiveBackIdle), the stream still speaking TLS.
  SSL* ssl_handle() { return ssl_; }
  // A server session followed from its handshake on, so that GiveBackIdle
  // or a large write may let the library's session go; Untrack: never.
  // LargeWritesOnly: a write of more than a record's bytes takes it over,
  // GiveBackIdle does not.
  void Track();
  void Untrack();
  void LargeWritesOnly() { take_over_idle_ = false; }
  beast::error_code Handshake(ssl::stream_base::handshake_type type);
  // The server's handshake without blocking: true once done; false with
  // `want` set while it waits for the socket, or with `ec` set on failure.
  bool TryAccept(short& want, beast::error_code& ec);
  // The client's, the same way.
  bool TryConnect(short& want, beast::error_code& ec);
  // Shuts both directions of the socket down; the descriptor stays open.
  void ShutdownSocket();
  // The protocol ALPN chose ("" without one).
  std::string AlpnProtocol() const;
  // Hands the descriptor and TLS state (none for plain) to the caller, who
  // frees and closes them; the stream is left without either.
  StreamParts Detach();
  // Sends close_notify (the sending side's end of TLS), without waiting.
  void CloseNotify();
  // Whether the TLS state holds bytes to read without waiting for the socket.
  bool TlsReadableNow();
  // Whether a read would return without waiting for the peer: bytes, the
  // end or a failure. The library's TLS session opens what arrived: its
  // records that carry no bytes (a key update, a session ticket) are taken
  // on the way and do not count. (A session taken over counts what the
  // socket has, as a plain stream does.)
  bool ReadableNow();

  template <class Buffers>
  size_t read_some(const Buffers& b, beast::error_code& ec) {
    if (!tls()) return sock_.read_some(b, ec);
    for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b); ++it) {
      net::mutable_buffer m(*it);
      if (m.size() > 0) return TlsRead(m.data(), m.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    beast::error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  // Each write that stays blocked longer than `d` (zero: none) on `clock`
  // shuts the socket down, so a peer that stops reading fails the write; one
  // that keeps reading never does.
  void set_write_timeout(std::chrono::steady_clock::duration d, base::clock::Clock& clock) {
    write_timeout_ = d;
    clock_ = &clock;
  }

  template <class Buffers>
  size_t write_some(const Buffers& b, beast::error_code& ec) {
    // A TLS write arms its deadline only once it has to wait (TlsWrite).
    if (tls() || write_timeout_ <= std::chrono::steady_clock::duration::zero()) return WriteNow(b, ec);
    auto deadline = ArmWriteDeadline();
    size_t n = WriteNow(b, ec);
    deadline->Stop();
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    beast::error_code ec;
    size_t n = write_some(b, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // Without blocking (the descriptor is non-blocking): bytes moved, or 0 with
  // `ec` clear and `want` set to POLLIN or POLLOUT when the session waits for
  // the socket, or 0 with `ec` set on failure or the end.
  size_t TryRead(void* p, size_t n, short& want, beast::error_code& ec);
  size_t TryWrite(const void* p, size_t n, short& want, beast::error_code& ec);

  // For a connection that waits: gives back the room kept between reads and
  // writes, the gather buffer and the TLS session's record buffers (about
  // 17 KB each way), which come back with the next read or write. A record
  // buffer holding bytes not yet read or sent is kept. A tracked TLS 1.3
  // session at rest is taken over: the library's session is freed, and the
  // stream carries on with its records (tls_records.h). So is one asked to
  // write more than a record's bytes: its records are then sealed straight
  // from the caller's bytes, several to a send, where the library copies
  // each into its own buffer first and sends it alone.
  void GiveBackIdle();

 private:
  static constexpr size_t kCoalesceLimit = 64 << 10;
  // The most plain bytes one TLS record carries.
  static constexpr size_t kTlsRecordBytes = 16 << 10;

  std::unique_ptr<base::clock::Timer> ArmWriteDeadline();
  // Takes a tracked session at rest over (see GiveBackIdle); false when not.
  bool TakeOver();
  bool TryHandshake(bool client, short& want, beast::error_code& ec);
  size_t TlsRead(void* p, size_t n, beast::error_code& ec);
  size_t TlsWrite(const void* p, size_t n, beast::error_code& ec);

  template <class Buffers>
  size_t WriteNow(const Buffers& b, beast::error_code& ec) {
    if (!tls()) return sock_.write_some(b, ec);
    // TLS writes one buffer per record and syscall; gather small sequences
    // (a header and its body) so they leave as one.
    size_t total = beast::buffer_bytes(b);
    auto first = net::buffer_sequence_begin(b);
    if (first == net::buffer_sequence_end(b)) return 0;
    net::const_buffer one(*first);
    if (total <= kCoalesceLimit && one.size() < total) {
      scratch_.resize(total);
      net::buffer_copy(net::buffer(scratch_), b);
      return TlsWrite(scratch_.data(), total, ec);
    }
    for (auto it = first; it != net::buffer_sequence_end(b); ++it) {
      net::const_buffer c(*it);
      if (c.size() > 0) return TlsWrite(c.data(), c.size(), ec);
    }
    ec = {};
    return 0;
  }

  int fd_;
  std::chrono::steady_clock::duration write_timeout_{0};
  base::clock::Clock* clock_ = &base::clock::RealClock::Get();
  Socket sock_;
  SSL* ssl_ = nullptr;
  std::unique_ptr<TlsRecords> records_;
  std::string scratch_;
  bool take_over_idle_ = true;
};

// One epoll set for the whole process that watches sockets for their peer
// hanging up, waited on by one of the event loops (its stop requests run
// there). Started on first use; never destroyed.
class Watcher {
 public:
  using Id = uint64_t;
  // Makes the process's watcher unless it exists; fails, leaving none, when
  // its descriptors cannot be made. Server::New calls it, so a server never
  // meets the failure mid-request.
  static base::Status Start();
  // The watcher; made here when Start was not called (fatal on failure).
  static Watcher& Get();

  // Requests stop on `src` when the peer of socket `fd` hangs up (or the
  // socket fails). Fires at most once; Unwatch before closing `fd`.
  Id WatchHangup(int fd, std::stop_source src);
  void Unwatch(int fd, Id id);

 private:
  Watcher() = default;
  base::Status Init();
  // On the loop: waits for the set, then fires what hung up.
  void Arm();
  void Drain();

  int epfd_ = -1;
  std::unique_ptr<net::posix::stream_descriptor> waiter_;  // epfd_ on its loop
  base::Mutex mu_;
  Id next_id_ GUARDED_BY(mu_) = 1;
  std::unordered_map<Id, std::stop_source> hangups_ GUARDED_BY(mu_);
};

// A time-out on one socket: shuts it down when `d` passes on `clock` (d of
// zero: none). Cancelled by the destructor or Cancel; fired() tells whether
// it fired.
class SocketDeadline {
 public:
  explicit SocketDeadline(base::clock::Clock& clock = base::clock::RealClock::Get()) : clock_(&clock) {}
  template <class Rep, class Period>
  SocketDeadline(int fd, std::chrono::duration<Rep, Period> d,
                 base::clock::Clock& clock = base::clock::RealClock::Get())
      : clock_(&clock) {
    Arm(fd, std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  }
  ~SocketDeadline() { Cancel(); }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  void Arm(int fd, std::chrono::steady_clock::duration d);
  void Cancel();
  bool fired() const { return fired_->load(); }

 private:
  base::clock::Clock* clock_;
  std::unique_ptr<base::clock::Timer> timer_;
  std::shared_ptr<std::atomic<bool>> fired_ = std::make_shared<std::atomic<bool>>(false);
};

// A time-out of a connection waiting on its event loop: shuts the socket
// down when `d` passes, which wakes whatever waits on it. On the real clock a
// timer of the loop, on another clock one of that clock's. Armed and
// cancelled by the one thread that drives the connection at the time (its
// loop's or a handler's).
//
// On the real clock a cancelled or moved time-out leaves the loop's timer
// where it was: one that fires before the time-out then armed is set again
// for it. A connection re-arming its time-out for every request so moves the
// timer about once per time-out, not twice a request.
//
// A wait armed with a `quiet` time also runs the quiet call on the loop once
// it has lasted that long unless armed again or cancelled first (on the real
// clock only): a connection idle for a while gives back its room then.
class LoopDeadline {
 public:
  LoopDeadline(net::io_context& ioc, base::clock::Clock& clock);
  ~LoopDeadline();
  LoopDeadline(const LoopDeadline&) = delete;
  LoopDeadline& operator=(const LoopDeadline&) = delete;

  // Set once, before the first Arm with a quiet time.
  void OnQuiet(std::function<void()> f);
  // d <= 0: no time-out; quiet <= 0: no quiet call.
  void Arm(int fd, std::chrono::steady_clock::duration d,
           std::chrono::steady_clock::duration quiet = std::chrono::steady_clock::duration::zero());
  void Cancel();
  bool fired() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct State {
    explicit State(net::io_context& ioc) : timer(ioc) {}
    base::Mutex mu;
    net::steady_timer timer GUARDED_BY(mu);
    int fd GUARDED_BY(mu) = -1;
    TimePoint due GUARDED_BY(mu) = TimePoint::max();       // the time-out armed; max: none
    TimePoint timer_at GUARDED_BY(mu) = TimePoint::max();  // when the timer fires; max: not armed
    TimePoint quiet_at GUARDED_BY(mu) = TimePoint::max();  // the quiet call's time; max: none
    std::function<void()> on_quiet;
    std::atomic<bool> fired{false};
  };
  static void SetTimer(const std::shared_ptr<State>& st, TimePoint at) REQUIRES(st->mu);

  const bool real_;
  SocketDeadline other_;
  std::shared_ptr<State> state_;
};

// The process's event loops: one io_context per core the process may run
// on, never destroyed. A loop's thread starts when the loop gets its first
// connection, so a process with few connections holds few loop threads.
class Loops {
 public:
  static base::Status Start();
  static Loops& Get();
  // The loop for a new connection, one after another.
  net::io_context& Next();

 private:
  struct Loop {
    net::io_context ioc{1};
    std::once_flag started;
    std::thread thread;  // runs for the process's life: loops are never destroyed
  };
  Loops() = default;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
};

// How long a server lingers reading what a client still sends after it
// ended the connection, so the close does not reset the connection before
// the client read the last answer (or GOAWAY), and how much it reads at most.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 << 10;

// A connection that waited this long with nothing to read or send gives back
// its read room and its TLS session's record buffers; most next requests of
// a busy client come sooner.
constexpr auto kQuietBeforeGiveBack = std::chrono::seconds(1);

// The linger on the stream's loop: shuts the sending side, drops what comes
// for kLingerTime, then runs `then` on the loop. `keep` holds whatever owns
// the stream until then.
void LingerOnLoop(Stream& s, net::io_context& ioc, base::clock::Clock& clock, std::shared_ptr<void> keep,
                  std::function<void()> then);

// "ip:port", "[v6]:port" (a v4-mapped v6 address as v4), a Unix path.
std::string FormatAddress(const sockaddr* sa, socklen_t len);
std::string PeerAddress(int fd);

// Splits "host:port" ("[v6]:port"); the host comes without brackets.
base::Status SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

// A server's context: TLS 1.2 or newer, client certificates as `files`
// says; with ServerOptions also the certificates by name and ALPN.
base::Result<std::unique_ptr<ssl::context>> ServerTlsContext(const TlsFiles& files);
base::Result<std::unique_ptr<ssl::context>> ServerTlsContext(const ServerOptions& o);
base::Result<std::unique_ptr<ssl::context>> ClientTlsContext(const TlsFiles* files);

// Whether the client of a server session served with HTTP/2 offered
// `name` by ALPN.
bool OffersProtocol(SSL* ssl, std::string_view name);

// The peer's certificates into `info`; with `check` (the server asked for
// client certificates) whether they verify against the context's CA store,
// and then the leaf's common names.
void FillPeerCerts(SSL* ssl, bool check, ConnInfo& info);

// A connection taken over from the server, with the bytes it read ahead;
// `on_close` runs once it closed the descriptor.
std::unique_ptr<HijackedConn> NewHijackedConn(StreamParts conn, std::string buffered, ConnInfo info,
                                              base::clock::Clock& clock, std::function<void()> on_close);

// The answers a server gives on its own to requests it cannot hand on:
// 400, 413, 429 (with Retry-After), 431, 500.
Response Refusal(int status);
// 429 with Retry-After: every handler thread is busy and the queue is full.
Response Busy();

void SetNoDelay(int fd);
// Every client's, as the platform's transports have them: dialled TCP
// connections keep alive with this period, and a TLS handshake gets at most
// this much of the dial's limit.
inline constexpr std::chrono::seconds kClientKeepAlive{30};
inline constexpr std::chrono::seconds kClientTlsHandshakeTimeout{10};
void SetBlocking(int fd);
void SetNonBlocking(int fd);

}  // namespace unicorv::base::http::internal
