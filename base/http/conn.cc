/*
 * Drives accepted and dialled sockets for the HTTP code, as plain bytes or through TLS, with the
 * helpers that time, watch, name and secure them. A Stream owns one descriptor and, for TLS, first
 * an OpenSSL session and later perhaps a TlsRecords that replaces it, so its methods test which of
 * the two is set. The Try calls return at once and report what to poll for, while TlsRead and
 * TlsWrite wait in poll themselves. Loops supplies the event loops, which run the Watcher, the
 * LoopDeadline timers and the Linger reads. Deadlines end a stuck operation by shutting the socket
 * down, not by closing it, so the descriptor stays its owner's to close.
 */
#include "base/http/conn.h"

#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/cores.h"
#include "base/http/peer_certs.h"
#include "base/http/peer_chains.h"
#include "base/http/socket_bio.h"
#include "base/http/tls_records.h"
#include "base/http/tls_pair.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/tls/pem.h"

namespace unicorv::base::http::internal {

// ---- Stream

namespace {
net::generic::stream_protocol ProtocolOf(int fd) {
  // Asio must be told the family and protocol of a descriptor it did not open. If getsockname
  // fails, AF_INET stands in, and a descriptor that is no socket is then refused by assign. Unix
  // sockets have no IPPROTO_TCP, hence protocol 0.
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int family = AF_INET;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) family = ss.ss_family;
  return net::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP);
}
}  // namespace

namespace {

// The error of a failed TLS call, in the codes Asio's TLS stream uses: eof
// for a clean close, stream_truncated for an end without close_notify.
beast::error_code TlsError(SSL* ssl, int ret, int saved_errno, short* want) {
  // An empty result is not success: it means the session wants the socket readable or writable,
  // told through want. A caller passing null for want must treat the empty code itself, as
  // Handshake does. OpenSSL's error queue is per thread, so callers clear it and errno before the
  // TLS call, or an older failure would be read as this one's.
  int err = SSL_get_error(ssl, ret);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      if (want) *want = POLLIN;
      return {};
    case SSL_ERROR_WANT_WRITE:
      if (want) *want = POLLOUT;
      return {};
    case SSL_ERROR_ZERO_RETURN:
      return net::error::eof;
    case SSL_ERROR_SYSCALL:
      // With nothing queued the failure came from the socket: errno names it, and a zero errno
      // means the peer's bytes ended without a close_notify.
      if (ERR_peek_error() == 0) {
        if (saved_errno == 0) return ssl::error::stream_truncated;
        return beast::error_code(saved_errno, net::error::get_system_category());
      }
      break;
    default:
      break;
  }
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  // Newer OpenSSL reports that same abrupt end as a queued error instead of a bare syscall
  // failure, so both forms map to stream_truncated.
  if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return ssl::error::stream_truncated;
  if (e == 0) return net::error::connection_reset;
  return beast::error_code(static_cast<int>(e), net::error::get_ssl_category());
}

}  // namespace

Stream::Stream(net::io_context& ioc, int fd, ssl::context* tls) : fd_(fd), sock_(ioc) {
  beast::error_code ec;
  sock_.assign(ProtocolOf(fd), fd, ec);
  if (ec) {
    // Only a descriptor that is no socket gets here; every read then fails.
    LogWarning("http: cannot use descriptor {}: {}", fd, ec.message());
  }
  // Without a context the stream is plain, and ssl_ staying null is what the other methods test
  // for.
  if (tls) {
    ssl_ = SSL_new(tls->native_handle());
    SetNoSignalSocket(ssl_, fd);
    // Partial writes let SSL_write return after one record instead of the whole buffer. The moving
    // buffer lets a retried write pass the same bytes at another address, which OpenSSL would
    // otherwise refuse.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY);
  }
}

// Adopts a session set up elsewhere and frees it in the destructor; its modes and BIO are left as
// they are.
Stream::Stream(net::io_context& ioc, int fd, SSL* ssl) : fd_(fd), sock_(ioc), ssl_(ssl) {
  beast::error_code ec;
  sock_.assign(ProtocolOf(fd), fd, ec);
  if (ec) LogWarning("http: cannot use descriptor {}: {}", fd, ec.message());
}

StreamParts::StreamParts(int f, SSL* s, std::unique_ptr<TlsRecords> r) : fd(f), ssl(s), records(std::move(r)) {}
StreamParts::StreamParts(StreamParts&&) noexcept = default;
StreamParts::~StreamParts() = default;

Stream::Stream(net::io_context& ioc, StreamParts parts) : Stream(ioc, parts.fd, parts.ssl) {
  records_ = std::move(parts.records);
}

// The session is freed before its descriptor is closed. If assign failed, sock_ does not own the
// descriptor, so it is closed directly. After Detach both members are empty and nothing is
// released here.
Stream::~Stream() {
  if (ssl_) SSL_free(ssl_);
  if (fd_ < 0) return;
  beast::error_code ec;
  if (sock_.is_open()) {
    sock_.close(ec);
  } else {
    ::close(fd_);
  }
}

StreamParts Stream::Detach() {
  StreamParts out{fd_, ssl_, std::move(records_)};
  beast::error_code ec;
  // release gives the descriptor up without closing it, so the returned parts carry a live
  // connection. Clearing fd_ and ssl_ below keeps the destructor from closing or freeing what they
  // now hold.
  if (sock_.is_open()) sock_.release(ec);
  fd_ = -1;
  ssl_ = nullptr;
  return out;
}

std::unique_ptr<base::clock::Timer> Stream::ArmWriteDeadline() {
  // The shutdown makes the poll in WaitFor return, and the write tried after it then fails. The
  // descriptor is captured by number, so the timer must be stopped before that number can be
  // closed and reused.
  return clock_->AfterFunc(write_timeout_, [fd = fd_] { ::shutdown(fd, SHUT_RDWR); });
}

beast::error_code Stream::Handshake(ssl::stream_base::handshake_type type) {
  if (!ssl_) return {};
  ERR_clear_error();
  errno = 0;
  int rc = type == ssl::stream_base::server ? SSL_accept(ssl_) : SSL_connect(ssl_);
  if (rc == 1) return {};
  beast::error_code ec = TlsError(ssl_, rc, errno, nullptr);
  // On a non-blocking socket a handshake that merely has to wait gives an empty code; it is
  // reported as a reset, since an empty code here would mean success. Such sockets go through
  // TryAccept or TryConnect.
  return ec ? ec : beast::error_code(net::error::connection_reset);
}

std::string Stream::AlpnProtocol() const {
  if (!ssl_) return "";
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl_, &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : "";
}

namespace {
// Waits for a non-blocking socket the TLS session asked for.
void WaitFor(int fd, short want) {
  // Waits without a time limit; a limit comes from outside, by shutting the socket down. The
  // result is not looked at, because the caller repeats its TLS call and learns the outcome there.
  pollfd p{fd, want, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}
}  // namespace

bool Stream::TryAccept(short& want, beast::error_code& ec) { return TryHandshake(false, want, ec); }

bool Stream::TryConnect(short& want, beast::error_code& ec) { return TryHandshake(true, want, ec); }

// Returns true when the handshake is done or the stream is plain. On false exactly one of want and
// ec is set: want asks the caller to wait for that event and call again, ec ends the attempt.
bool Stream::TryHandshake(bool client, short& want, beast::error_code& ec) {
  want = 0;
  ec = {};
  if (!ssl_) return true;
  ERR_clear_error();
  errno = 0;
  int rc = client ? SSL_connect(ssl_) : SSL_accept(ssl_);
  if (rc == 1) return true;
  ec = TlsError(ssl_, rc, errno, &want);
  // Keeps that rule: a false with neither set would leave the caller with nothing to wait for and
  // no error to report.
  if (!ec && want == 0) ec = net::error::connection_reset;
  return false;
}

void Stream::Track() {
  if (ssl_) StartTrack(ssl_);
}

void Stream::Untrack() {
  if (ssl_) StopTrack(ssl_);
}

void Stream::CloseNotify() {
  if (records_) {
    records_->CloseNotify();
  } else if (ssl_) {
    (void)SSL_shutdown(ssl_);
    // The result of the shutdown is dropped, so its errors are too; left queued, they would be
    // blamed on the next TLS call of this thread.
    ERR_clear_error();
  }
}

bool Stream::TlsReadableNow() {
  if (records_) return records_->ReadableNow();
  // With nothing buffered in the session the answer is no, without asking the socket; ReadableNow
  // asks the socket as well.
  if (!ssl_ || !SSL_has_pending(ssl_)) return false;
  char c;
  ERR_clear_error();
  const int rc = SSL_peek(ssl_, &c, 1);
  const int err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
  ERR_clear_error();
  // Its end or a failure is for the next read to report.
  return err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE;
}

// Tells whether a read would yield something now: bytes, the end or a failure. For TLS a readable
// socket is not enough. After a lone key update poll says yes, SSL_peek consumes the record and
// reports WANT_READ, and the answer is false.
bool Stream::ReadableNow() {
  if (!ssl_) {
    if (records_ && records_->ReadableNow()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  if (!SSL_has_pending(ssl_)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
  }
  // What arrived may be a record of no bytes for the caller, or part of a
  // record: opened without waiting, on a socket that otherwise blocks.
  const int flags = ::fcntl(fd_, F_GETFL);
  // The flag is changed just for a blocking socket and put back below, so the blocking reads that
  // follow still wait.
  const bool flip = flags >= 0 && !(flags & O_NONBLOCK);
  if (flip) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  char c;
  ERR_clear_error();
  const int rc = SSL_peek(ssl_, &c, 1);
  const int err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
  ERR_clear_error();
  if (flip) ::fcntl(fd_, F_SETFL, flags);
  // Its end or a failure is for the next read to report.
  return err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE;
}

size_t Stream::TlsRead(void* p, size_t n, beast::error_code& ec) {
  if (records_) {
    for (;;) {
      short want = 0;
      size_t got = records_->TryRead(p, n, want, ec);
      // Leaves on bytes, on an error, or on zero with nothing to wait for; otherwise polls and
      // tries again.
      if (got > 0 || ec || !want) return got;
      WaitFor(fd_, want);
    }
  }
  for (;;) {
    ERR_clear_error();
    errno = 0;
    // SSL_read takes an int length, so a larger buffer is offered in part; the caller gets a short
    // read, which it must expect anyway.
    int rc = SSL_read(ssl_, p, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
    if (rc > 0) {
      ec = {};
      return static_cast<size_t>(rc);
    }
    short want = 0;
    ec = TlsError(ssl_, rc, errno, &want);
    if (ec) return 0;
    // A renegotiation or a ticket, or a non-blocking socket with nothing yet.
    if (want) WaitFor(fd_, want);
  }
}

size_t Stream::TlsWrite(const void* p, size_t n, beast::error_code& ec) {
  // The write's deadline, armed once it first has to wait: most writes go
  // at once, and need no timer.
  std::unique_ptr<base::clock::Timer> deadline;
  // Stops the timer on every way out. Left running, it would shut down a connection whose write
  // had already finished.
  struct Stop {
    std::unique_ptr<base::clock::Timer>& t;
    ~Stop() {
      if (t) t->Stop();
    }
  } stop{deadline};
  // A write larger than one record is the moment to move from the OpenSSL session to TlsRecords. A
  // refusal changes nothing, and the loop goes on with SSL_write. Fewer than n bytes may be sent,
  // so the caller passes the rest again.
  if (ssl_ && n > kTlsRecordBytes) (void)TakeOver();
  for (;;) {
    short want = 0;
    if (records_) {
      size_t sent = records_->TryWrite(p, n, want, ec);
      if (sent > 0 || ec || !want) return sent;
    } else {
      ERR_clear_error();
      errno = 0;
      int rc = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
      if (rc > 0) {
        ec = {};
        return static_cast<size_t>(rc);
      }
      ec = TlsError(ssl_, rc, errno, &want);
      if (ec) return 0;
    }
    if (want) {
      // Armed once per call, so several waits share one limit instead of each getting a new one. A
      // zero write_timeout_ means no limit.
      if (!deadline && write_timeout_ > std::chrono::steady_clock::duration::zero()) deadline = ArmWriteDeadline();
      WaitFor(fd_, want);
    }
  }
}

size_t Stream::TryRead(void* p, size_t n, short& want, beast::error_code& ec) {
  want = 0;
  if (records_) return records_->TryRead(p, n, want, ec);
  if (!ssl_) {
    // On this path ec is written just on failure, so the caller passes in a cleared one. A zero
    // return with want set means try again later; an interrupted call is treated the same way.
    ssize_t rc = ::recv(fd_, p, n, 0);
    if (rc > 0) return static_cast<size_t>(rc);
    if (rc == 0) {
      ec = net::error::eof;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      want = POLLIN;
    } else {
      ec = beast::error_code(errno, net::error::get_system_category());
    }
    return 0;
  }
  ERR_clear_error();
  errno = 0;
  int rc = SSL_read(ssl_, p, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
  if (rc > 0) return static_cast<size_t>(rc);
  ec = TlsError(ssl_, rc, errno, &want);
  return 0;
}

size_t Stream::TryWrite(const void* p, size_t n, short& want, beast::error_code& ec) {
  want = 0;
  if (ssl_ && n > kTlsRecordBytes) (void)TakeOver();
  if (records_) return records_->TryWrite(p, n, want, ec);
  if (!ssl_) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could end
    // the process.
    ssize_t rc = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (rc >= 0) return static_cast<size_t>(rc);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      want = POLLOUT;
    } else {
      ec = beast::error_code(errno, net::error::get_system_category());
    }
    return 0;
  }
  // A record at a time (a partial write takes one anyway): each but the
  // last leaves with MSG_MORE, so the batch goes as a few large segments,
  // each a wake of the peer, instead of one per 16 KB record.
  const auto* c = static_cast<const char*>(p);
  size_t done = 0;
  while (done < n) {
    const size_t part = std::min(n - done, kTlsRecordBytes);
    // With 16 KB records, 40 KB goes as 16, 16 and 8: the first two are marked as having more
    // behind them, and the last, where done + part equals n, is not and so pushes the batch out.
    MoreFollows more(done + part < n);
    ERR_clear_error();
    errno = 0;
    int rc = SSL_write(ssl_, c + done, static_cast<int>(part));
    if (rc > 0) {
      done += static_cast<size_t>(rc);
      continue;
    }
    // What went is reported; the next call meets the wait or the failure.
    if (done > 0) {
      ERR_clear_error();
      return done;
    }
    // After a wait the caller must offer the same unsent bytes again, since OpenSSL may already
    // hold the record it made from them.
    ec = TlsError(ssl_, rc, errno, &want);
    return 0;
  }
  return done;
}

// Moves the connection from the OpenSSL session to TlsRecords. On false everything is as before.
// On true ssl_ is freed and null, so AlpnProtocol gives an empty string from then on, and what is
// wanted from the session must be read earlier.
bool Stream::TakeOver() {
  auto r = TlsRecords::TakeOver(ssl_, fd_);
  if (!r) return false;
  SSL_free(ssl_);
  ssl_ = nullptr;
  records_ = std::move(r);
  return true;
}

void Stream::GiveBackIdle() {
  // Swapping with an empty string frees the memory; clear() would keep the capacity for as long as
  // the connection idles.
  std::string().swap(scratch_);
  if (records_) return records_->GiveBackIdle();
  if (!ssl_) return;
  if (take_over_idle_ && TakeOver()) return;
  // Refused while a record is partly read, partly sent, or not yet taken.
  (void)SSL_free_buffers(ssl_);
}

void Stream::ShutdownSocket() { ::shutdown(fd_, SHUT_RDWR); }

// ---- Watcher

namespace {
base::Mutex watcher_mu;
Watcher* watcher GUARDED_BY(watcher_mu) = nullptr;  // lives as long as the process once made
}  // namespace

base::Status Watcher::Start() {
  base::MutexLock lock(watcher_mu);
  if (watcher != nullptr) return OkStatus();
  auto* w = new Watcher();
  // The pointer is published after Init succeeds, so a failed start leaves it null and a later
  // call tries afresh.
  if (base::Status st = w->Init(); !st.ok()) {
    delete w;
    return st;
  }
  watcher = w;
  return OkStatus();
}

Watcher& Watcher::Get() {
  // A failure here ends the process, so a program that wants to report it as a status calls Start
  // first.
  if (base::Status st = Start(); !st.ok()) LogFatal("{}", st.message());
  base::MutexLock lock(watcher_mu);
  return *watcher;
}

base::Status Watcher::Init() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) return ErrnoStatus(errno, "http: cannot create the socket watcher");
  // The epoll descriptor is itself waited on by one of the event loops: it turns readable when a
  // watched socket has an event, so no thread of its own is needed.
  waiter_ = std::make_unique<net::posix::stream_descriptor>(Loops::Get().Next());
  beast::error_code ec;
  waiter_->assign(epfd_, ec);
  if (ec) {
    waiter_.reset();
    ::close(epfd_);
    return Internal("http: cannot wait on the socket watcher: " + ec.message());
  }
  // The first Drain runs on the loop and arms the wait at its end; from then on each wait leads to
  // the next Drain.
  net::post(waiter_->get_executor(), [this] { Drain(); });
  return OkStatus();
}

Watcher::Id Watcher::WatchHangup(int fd, std::stop_source src) {
  Id id;
  {
    base::MutexLock lock(mu_);
    // Entries are keyed by a fresh id and not by descriptor, because a number may be reused: a
    // late event for an old connection then finds no entry instead of stopping a new one's
    // request.
    id = next_id_++;
    // Entered before epoll_ctl, since the hang-up may be reported at once and Drain must find the
    // source.
    hangups_.emplace(id, std::move(src));
  }
  epoll_event ev{};
  // One-shot, as a hung-up socket stays ready and would otherwise be reported again and again.
  // EPOLLRDHUP also counts a peer that has closed just its sending side.
  ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    // A descriptor epoll refuses is no socket we can watch; the request then
    // learns of a hang-up only when it writes.
    base::MutexLock lock(mu_);
    hangups_.erase(id);
    // Zero stands for not watched, and Unwatch ignores it, so callers need no check of their own.
    return 0;
  }
  return id;
}

// Call it while fd is still open, since the number selects the epoll entry to delete. An event not
// yet looked up is dropped, but a source that Drain has already copied may still be stopped after
// this returns.
void Watcher::Unwatch(int fd, Id id) {
  if (id == 0) return;
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  base::MutexLock lock(mu_);
  hangups_.erase(id);
}

void Watcher::Arm() {
  waiter_->async_wait(net::posix::descriptor_base::wait_read, [this](const beast::error_code&) { Drain(); });
}

void Watcher::Drain() {
  std::array<epoll_event, 64> events;
  int n;
  // Until the set is empty: the loop's wait wakes on its next event only.
  do {
    // A zero timeout keeps the loop from blocking here. A full batch means there may be more: 70
    // hang-ups are taken as 64, then 6, and the short batch ends the loop.
    n = ::epoll_wait(epfd_, events.data(), events.size(), 0);
    for (int i = 0; i < n; ++i) {
      // epoll_event is packed, so its data is not aligned for a reference:
      // the key is copied out first.
      const Id id = events[i].data.u64;
      std::stop_source src;
      {
        base::MutexLock lock(mu_);
        auto it = hangups_.find(id);
        if (it == hangups_.end()) continue;
        src = it->second;
      }
      // Outside the lock: stop callbacks are the handlers' code.
      src.request_stop();
    }
  } while (n == static_cast<int>(events.size()) || (n < 0 && errno == EINTR));
  Arm();
}

LoopDeadline::LoopDeadline(net::io_context& ioc, base::clock::Clock& clock)
    : real_(&clock == &base::clock::RealClock::Get()), other_(clock), state_(std::make_shared<State>(ioc)) {}

LoopDeadline::~LoopDeadline() {
  if (!real_) return;
  // The pending handler shares the state, so it may run after this object is gone. Cancelling
  // makes it return on its error, and one already queued finds both times cleared and does
  // nothing.
  base::MutexLock lock(state_->mu);
  state_->due = TimePoint::max();
  state_->quiet_at = TimePoint::max();
  state_->timer.cancel();  // its handler lets go of the state
}

// Called with st->mu held. Moving the expiry cancels the wait before it, and timer_at records
// which expiry counts, so a handler that was already on its way can tell that it is stale.
void LoopDeadline::SetTimer(const std::shared_ptr<State>& st, TimePoint at) {
  st->timer_at = at;
  st->timer.expires_at(at);
  st->timer.async_wait([st, at](const beast::error_code& ec) {
    if (ec) return;
    bool quiet = false;
    {
      base::MutexLock lock(st->mu);
      // A timer that expired as it was moved still runs its handler.
      if (st->timer_at != at) return;
      st->timer_at = TimePoint::max();
      const TimePoint now = base::clock::RealClock::Get().SteadyNow();
      // Two times share the one timer: quiet_at just calls on_quiet, while due shuts the socket
      // down. When both have passed, due wins and on_quiet is not called.
      if (st->quiet_at <= now) {
        st->quiet_at = TimePoint::max();
        quiet = true;
      }
      if (st->due != TimePoint::max() && st->due <= now) {
        st->due = TimePoint::max();
        st->quiet_at = TimePoint::max();
        // Set before the shutdown, so the operation that fails because of it already sees fired()
        // as true.
        st->fired.store(true);
        ::shutdown(st->fd, SHUT_RDWR);
        return;
      }
      // The timer may go off early on purpose. Set for 10 s and re-armed meanwhile to 15 s, it
      // finds nothing due at 10 s and sets itself for 15 s.
      if (TimePoint next = std::min(st->due, st->quiet_at); next != TimePoint::max()) SetTimer(st, next);
    }
    // On the loop, with the wait still as it was armed: whatever else would
    // drive the connection runs on this loop too, or arms or cancels first.
    if (quiet && st->on_quiet) st->on_quiet();
  });
}

void LoopDeadline::OnQuiet(std::function<void()> f) { state_->on_quiet = std::move(f); }

void LoopDeadline::Arm(int fd, std::chrono::steady_clock::duration d, std::chrono::steady_clock::duration quiet) {
  // With a clock other than the real one the SocketDeadline does the work, and the quiet time is
  // not used.
  if (!real_) {
    other_.Cancel();
    if (d > std::chrono::steady_clock::duration::zero()) other_.Arm(fd, d);
    return;
  }
  const std::shared_ptr<State>& st = state_;
  base::MutexLock lock(st->mu);
  st->fired.store(false);
  const TimePoint now = base::clock::RealClock::Get().SteadyNow();
  st->fd = fd;
  st->due = d > std::chrono::steady_clock::duration::zero() ? now + d : TimePoint::max();
  st->quiet_at = quiet > std::chrono::steady_clock::duration::zero() ? now + quiet : TimePoint::max();
  // Re-arming for each request mostly pushes the time back, and then the running timer is left
  // alone and corrects itself when it fires. Just an earlier time, or no running timer, costs a
  // new wait.
  const TimePoint next = std::min(st->due, st->quiet_at);
  if (next == TimePoint::max() || st->timer_at <= next) return;  // none, or fires first and is set again then
  SetTimer(st, next);
}

void LoopDeadline::Cancel() {
  if (!real_) {
    other_.Cancel();
    return;
  }
  base::MutexLock lock(state_->mu);
  // The timer itself keeps running; with both times at max its handler finds nothing to do and
  // sets no further wait.
  state_->due = TimePoint::max();
  state_->quiet_at = TimePoint::max();
}

bool LoopDeadline::fired() const { return real_ ? state_->fired.load() : other_.fired(); }

// ---- Loops

namespace {
base::Mutex loops_mu;
Loops* loops GUARDED_BY(loops_mu) = nullptr;  // lives as long as the process once made
}  // namespace

base::Status Loops::Start() {
  base::MutexLock lock(loops_mu);
  if (loops != nullptr) return OkStatus();
  std::unique_ptr<Loops> l(new Loops());
  const unsigned n = base::UsableCores();
  try {
    for (unsigned i = 0; i < n; ++i) {
      l->loops_.push_back(std::make_unique<Loop>());
      // The loop's poller takes descriptors of its own, made with its first
      // timer or socket. Made now: a connection accepted on a loop not yet
      // used while the process is out of descriptors would otherwise fail
      // there, half made, and be neither served nor closed.
      net::steady_timer first(l->loops_.back()->ioc);
    }
  } catch (const std::system_error& e) {
    // The loops made so far are freed with l, and the global stays null, so Start may be called
    // again once descriptors are free.
    return Unavailable(std::string("http: event loops: ") + e.what());
  }
  loops = l.release();
  return OkStatus();
}

Loops& Loops::Get() {
  if (base::Status st = Start(); !st.ok()) LogFatal("{}", st.message());
  base::MutexLock lock(loops_mu);
  return *loops;
}

net::io_context& Loops::Next() {
  // Deals the loops out in turn: with 4 loops the calls get 0, 1, 2, 3, 0 and so on. Relaxed order
  // is enough, as the counter guards no other data.
  Loop& loop = *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
  // A loop's thread starts when the loop is first handed out, and call_once keeps two callers who
  // draw the same loop from starting two.
  std::call_once(loop.started, [&loop] {
    loop.thread = std::thread([&ioc = loop.ioc] {
      // Without the guard run() would return whenever the loop had no work, and later connections
      // given to it would stand still.
      auto work = net::make_work_guard(ioc);
      for (;;) {
        // A handler that throws ends only what it was doing.
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          LogError("http: event loop: {}", e.what());
        } catch (...) {
          LogError("http: event loop: an exception of unknown type");
        }
      }
    });
  });
  return loop.ioc;
}

namespace {
// One linger: reads and drops until the end, the limit or the deadline.
class Linger : public std::enable_shared_from_this<Linger> {
 public:
  Linger(Stream& s, net::io_context& ioc, base::clock::Clock& clock, std::shared_ptr<void> keep,
         std::function<void()> then)
      : s_(s), deadline_(ioc, clock), keep_(std::move(keep)), then_(std::move(then)) {}

  // Sends the end of our side, then keeps reading. Closing with unread bytes makes TCP send a
  // reset, which can cost the peer the answer it has not read yet.
  void Begin() {
    ::shutdown(s_.fd(), SHUT_WR);
    deadline_.Arm(s_.fd(), kLingerTime);
    Pump();
  }

 private:
  void Pump() {
    char sink[16 << 10];
    // Checked before each read, so the total can pass the limit by less than one buffer.
    while (total_ < kLingerBytes) {
      short want = 0;
      beast::error_code ec;
      size_t n = s_.TryRead(sink, sizeof(sink), want, ec);
      if (n > 0) {
        total_ += n;
        continue;
      }
      if (want) {
        // The handler's shared pointer is what keeps this object alive between reads. When the
        // deadline shuts the socket down the wait completes, and the next TryRead sees the end.
        s_.socket().async_wait(want == POLLOUT ? Socket::wait_write : Socket::wait_read,
                               [self = shared_from_this()](const beast::error_code&) { self->Pump(); });
        return;
      }
      break;
    }
    deadline_.Cancel();
    // Moved to locals so that both are let go when Pump returns, and what keep owns lives until
    // then() is done.
    auto then = std::move(then_);
    auto keep = std::move(keep_);
    then();
  }

  Stream& s_;
  LoopDeadline deadline_;
  std::shared_ptr<void> keep_;
  std::function<void()> then_;
  size_t total_ = 0;
};
}  // namespace

void LingerOnLoop(Stream& s, net::io_context& ioc, base::clock::Clock& clock, std::shared_ptr<void> keep,
                  std::function<void()> then) {
  // If the peer has already ended its side, then runs before this call returns, so the caller must
  // not hold a lock that it needs.
  std::make_shared<Linger>(s, ioc, clock, std::move(keep), std::move(then))->Begin();
}

void SocketDeadline::Arm(int fd, std::chrono::steady_clock::duration d) {
  Cancel();
  fired_->store(false);
  if (d <= std::chrono::steady_clock::duration::zero()) return;
  // The lambda holds its own copy of the flag's pointer, so a late run does not touch this object.
  // It does hold the descriptor by number: cancel before closing it.
  timer_ = clock_->AfterFunc(d, [fd, fired = fired_] {
    fired->store(true);
    ::shutdown(fd, SHUT_RDWR);
  });
}

void SocketDeadline::Cancel() {
  if (timer_) timer_->Stop();
  timer_.reset();
}

// ---- addresses

std::string FormatAddress(const sockaddr* sa, socklen_t len) {
  char buf[INET6_ADDRSTRLEN] = {};
  switch (sa->sa_family) {
    case AF_INET: {
      auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
      return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
    }
    case AF_INET6: {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      int port = ntohs(in6->sin6_port);
      if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
        ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof(buf));
        return std::string(buf) + ":" + std::to_string(port);
      }
      ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
      return "[" + std::string(buf) + "]:" + std::to_string(port);
    }
    case AF_UNIX: {
      auto* un = reinterpret_cast<const sockaddr_un*>(sa);
      // The kernel's length bounds the path, which need not end in a zero byte. An unnamed socket
      // has no path, and an abstract name starts with a zero byte, so both come out as "@".
      size_t max = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
      std::string path(un->sun_path, strnlen(un->sun_path, max));
      return path.empty() ? "@" : path;
    }
  }
  return "";
}

std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatAddress(reinterpret_cast<sockaddr*>(&ss), len);
}

base::Status SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  auto bad = [&](std::string_view why) {
    return InvalidArgument("address " + std::string(hostport) + ": " + std::string(why));
  };
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    host = std::string(hostport.substr(1, end - 1));
    std::string_view rest = hostport.substr(end + 1);
    if (rest.empty() || rest[0] != ':') return bad("missing port in address");
    port = std::string(rest.substr(1));
  } else {
    size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    host = std::string(hostport.substr(0, colon));
    if (host.find(':') != std::string::npos) return bad("too many colons in address");
    port = std::string(hostport.substr(colon + 1));
  }
  if (port.empty()) return bad("missing port in address");
  return OkStatus();
}

}  // namespace unicorv::base::http::internal

namespace unicorv::base::http {
using internal::FormatAddress;
using internal::SplitHostPort;

// After a bind to port 0 this is how to learn the port the kernel chose.
std::string LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatAddress(reinterpret_cast<sockaddr*>(&ss), len);
}

base::Result<int> Listen(std::string_view address) {
  std::string host, port;
  UNICORV_RETURN_IF_ERROR(SplitHostPort(address, host, port));
  auto listen_on = [&](const sockaddr* sa, socklen_t len) -> base::Result<int> {
    int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ErrnoStatus(errno, "listen tcp " + std::string(address));
    // Lets a restarted server bind while old connections of the port are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (sa->sa_family == AF_INET6 && host.empty()) {
      int zero = 0;  // ":port" takes v4 and v6 alike
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    }
    if (::bind(fd, sa, len) != 0 || ::listen(fd, 1024) != 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return ErrnoStatus(err, "listen tcp " + std::string(address));
    }
    return fd;
  };
  if (host.empty()) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
    // One IPv6 socket serves both families; the IPv4 one below is for hosts where IPv6 cannot be
    // used. If both fail, the IPv4 error is the one returned.
    auto fd = listen_on(reinterpret_cast<sockaddr*>(&any6), sizeof(any6));
    if (fd.ok()) return fd;
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = any6.sin6_port;
    return listen_on(reinterpret_cast<sockaddr*>(&any4), sizeof(any4));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Unavailable("listen tcp " + std::string(address) + ": " + ::gai_strerror(rc));
  // Stays in place if the list is empty; otherwise the result is the first address that could be
  // bound, or the last one's error. A name with several addresses is thus listened on at one of
  // them.
  base::Result<int> out = Unavailable("listen tcp " + std::string(address) + ": no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    out = listen_on(ai->ai_addr, ai->ai_addrlen);
    if (out.ok()) break;
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace unicorv::base::http

namespace unicorv::base::http::internal {

// ---- TLS

namespace {

std::string SslErrorText(const beast::error_code& ec) {
  std::string text = ec.message();
  unsigned long e;
  // Empties the thread's error queue into the text, oldest first, so nothing is left to confuse a
  // later TLS call.
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    text += "; ";
    text += buf;
  }
  return text;
}

base::Status LoadKeyPair(ssl::context& ctx, const TlsFiles& f) {
  beast::error_code ec;
  ctx.use_certificate_chain_file(f.cert_file, ec);
  if (ec) return InvalidArgument("tls: load certificate " + f.cert_file + ": " + SslErrorText(ec));
  ctx.use_private_key_file(f.key_file, ssl::context::pem, ec);
  if (ec) return InvalidArgument("tls: load key " + f.key_file + ": " + SslErrorText(ec));
  // Both files may be well formed and yet not belong together; found here, the mistake names the
  // files instead of showing up as failed handshakes.
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    return InvalidArgument("tls: key " + f.key_file + " does not match certificate " + f.cert_file);
  }
  return OkStatus();
}

base::Status LoadKeyPairPem(ssl::context& ctx, const TlsFiles& f) {
  beast::error_code ec;
  ctx.use_certificate_chain(net::buffer(f.cert_pem), ec);
  if (ec) return InvalidArgument("tls: load certificate data: " + SslErrorText(ec));
  ctx.use_private_key(net::buffer(f.key_pem), ssl::context::pem, ec);
  if (ec) return InvalidArgument("tls: load key data: " + SslErrorText(ec));
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    return InvalidArgument("tls: key data does not match the certificate data");
  }
  return OkStatus();
}

// Every certificate block of the text; other blocks are passed over. With
// none the store stays empty and every server is refused.
base::Status LoadCaPem(ssl::context& ctx, const std::string& pem) {
  std::vector<base::tls::Cert> certs;
  base::tls::EachPEMBlock(pem, [&](const base::tls::PEMBlock& b) {
    if (b.name != "CERTIFICATE") return false;
    // A certificate block that does not parse is left out without failing the rest.
    if (Result<base::tls::Cert> c = base::tls::ParseCertDER(b.der); c.ok()) certs.push_back(std::move(*c));
    return false;
  });
  UNICORV_ASSIGN_OR_RETURN(base::tls::CertPool pool, base::tls::NewCertPool(certs));
  // The context takes ownership of the store and frees the one it had, hence release().
  SSL_CTX_set_cert_store(ctx.native_handle(), pool.release());
  return OkStatus();
}

}  // namespace

// A null f gives no client certificate and the system's CAs. Where several sources are set, a
// provider goes before PEM data, which goes before files, and CA data goes before a CA file.
base::Result<std::unique_ptr<ssl::context>> ClientTlsContext(const TlsFiles* f) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  beast::error_code ec;
  if (f && f->cert_provider) {
    SetClientCertProvider(ctx->native_handle(), f->cert_provider);
  } else if (f && !f->cert_pem.empty()) {
    UNICORV_RETURN_IF_ERROR(LoadKeyPairPem(*ctx, *f));
  } else if (f && !f->cert_file.empty()) {
    UNICORV_RETURN_IF_ERROR(LoadKeyPair(*ctx, *f));
  }
  // Returns before any CA is loaded, so a bad CA setting goes unreported in this mode. The
  // client's own certificate is already in place and is still offered.
  if (f && f->insecure_skip_verify) {
    ctx->set_verify_mode(ssl::verify_none);
    return ctx;
  }
  if (f && !f->trusted_ca_pem.empty()) {
    UNICORV_RETURN_IF_ERROR(LoadCaPem(*ctx, f->trusted_ca_pem));
  } else if (f && !f->trusted_ca_file.empty()) {
    ctx->load_verify_file(f->trusted_ca_file, ec);
    if (ec) return InvalidArgument("tls: load CA " + f->trusted_ca_file + ": " + SslErrorText(ec));
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return InvalidArgument("tls: load the system's CAs: " + SslErrorText(ec));
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

namespace {

std::vector<std::string> CommonNames(X509* cert) {
  std::vector<std::string> out;
  X509_NAME* subject = X509_get_subject_name(cert);
  // Each search starts after the index passed in, so -1 begins at the first entry, and a negative
  // result ends the loop.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    // A name that cannot be converted is left out. The length is passed on, so a zero byte inside
    // a name does not cut it short.
    if (n >= 0) {
      out.emplace_back(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
    }
  }
  return out;
}

// The leaf, with the intermediates the peer sent, against the context's CA
// store for client use.
bool VerifiesAsClient(SSL* ssl, X509* leaf) {
  X509_STORE* store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl));
  X509_STORE_CTX* vc = X509_STORE_CTX_new();
  if (!store || !vc) {
    X509_STORE_CTX_free(vc);
    return false;
  }
  // The "ssl_client" defaults make the check demand a certificate fit for client use, so one
  // issued just for servers fails.
  bool ok = X509_STORE_CTX_init(vc, store, leaf, SSL_get_peer_cert_chain(ssl)) == 1 &&
            X509_STORE_CTX_set_default(vc, "ssl_client") == 1 && X509_verify_cert(vc) == 1;
  X509_STORE_CTX_free(vc);
  ERR_clear_error();
  return ok;
}

// The chain as this session decoded it, the leaf first.
void KeepOwnCerts(SSL* ssl, X509* leaf, ConnInfo& info) {
  auto decoded = std::make_shared<std::vector<base::tls::Cert>>();
  std::vector<std::string> ders;
  ders.push_back(base::tls::CertDER(leaf));
  // The vector's entry will free one reference while the caller still frees its own, so one is
  // added first. The chain's certificates below need the same, as the session keeps owning them.
  X509_up_ref(leaf);
  decoded->emplace_back(leaf);
  // A server's view of the chain leaves the leaf out; a client's has it first.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    // Skips the leaf where the chain includes it. The encoded and decoded lists are filled side by
    // side, so entry i of one matches entry i of the other.
    if (X509_cmp(c, leaf) == 0) continue;
    ders.push_back(base::tls::CertDER(c));
    X509_up_ref(c);
    decoded->emplace_back(c);
  }
  info.peer_cert_chain = std::move(ders);
  info.memo->Keep(kPeerCertsKey, std::move(decoded));
}

}  // namespace

void FillPeerCerts(SSL* ssl, bool check, ConnInfo& info) {
  // Cleared first, so a plain connection or a peer without a certificate ends with no chain, no
  // names and verified false, whatever info held before.
  info.peer_cert_chain.clear();
  info.peer_cert_common_names.clear();
  info.peer_cert_verified = false;
  info.memo = nullptr;
  if (!ssl) return;
  X509* leaf = SSL_get1_peer_certificate(ssl);
  if (!leaf) return;
  info.memo = std::make_shared<ConnMemo>();
  if (std::shared_ptr<const PeerChain> shared = SharedPeerChain(ssl);
      shared && !shared->decoded.empty() && shared->decoded.front().get() == leaf) {
    // The session's certificates are the shared chain's: so are ours.
    info.peer_cert_chain = shared->der;
    // This shared_ptr points at the decoded list but owns the whole PeerChain, so the list stays
    // valid for as long as the memo keeps it.
    info.memo->Keep(kPeerCertsKey, std::shared_ptr<const std::vector<base::tls::Cert>>(shared, &shared->decoded));
  } else {
    KeepOwnCerts(ssl, leaf, info);
  }
  // Common names are filled in just after the chain verifies, so a name found in info belongs to a
  // verified peer. Without check, the certificates are recorded but not verified.
  if (check && VerifiesAsClient(ssl, leaf)) {
    info.peer_cert_verified = true;
    info.peer_cert_common_names = CommonNames(leaf);
  }
  X509_free(leaf);
}

void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));  // fails harmlessly on Unix sockets
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  // Adds the one flag to those already set, and skips the call if it is there; SetBlocking does
  // the reverse.
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void SetBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

Response Busy() {
  Response res = PlainError(429, "429 Too Many Requests: the server is busy, retry later");
  res.set(bh::field::retry_after, "1");
  return res;
}

// A status without a case of its own is answered as 400, so a new kind of refusal needs a case
// here.
Response Refusal(int status) {
  switch (status) {
    case 413:
      return PlainError(413, "413 Request Entity Too Large");
    case 429: {
      Response res = PlainError(429, "429 Too Many Requests: the server holds too many request bodies, retry later");
      res.set(bh::field::retry_after, "1");
      return res;
    }
    case 431:
      return PlainError(431, "431 Request Header Fields Too Large");
    case 500:
      return PlainError(500, "500 Internal Server Error");
    default:
      return PlainError(400, "400 Bad Request");
  }
}

}  // namespace unicorv::base::http::internal

namespace unicorv::base::http {

base::Status SetKeepAlive(int fd, std::chrono::seconds period) {
  int on = 1;
  // With a period of 30 s, a silent peer gets its first probe after 30 s and further ones 30 s
  // apart. The TCP options are refused on a Unix socket, which then returns an error with
  // SO_KEEPALIVE possibly already on.
  int secs = static_cast<int>(period.count());
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return base::ErrnoStatus(errno, "set TCP keep-alive");
  }
  return base::OkStatus();
}

}  // namespace unicorv::base::http
