// A connection a handler took over. The descriptor is non-blocking: each
// call tries the socket (or TLS session) under a lock and waits outside it,
// so a reader blocked on the peer never holds up a writer, and one TLS
// session serves both. Driven from an event loop (ReadyConn), it waits on a
// duplicate of its descriptor registered with one of the process's loops.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>

#include "base/http/conn.h"
#include "base/http/conn_errors.h"
#include "base/http/ready.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

namespace unicorv::base::http::internal {

namespace {

void Signal(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof(one));
}

void Drain(int fd) {
  uint64_t v;
  while (::read(fd, &v, sizeof(v)) > 0) {
  }
}

// The loop side of a connection: a duplicate of its descriptor on one loop,
// which outlives the connection until every wait on it has run.
struct LoopWaiter {
  explicit LoopWaiter(net::io_context& c) : ioc(c) {}
  net::io_context& ioc;
  std::optional<net::posix::stream_descriptor> d;  // none: no descriptor was left
};

class TakenConn final : public HijackedConn, public ReadyConn {
 public:
  TakenConn(StreamParts conn, std::string buffered, ConnInfo info, base::clock::Clock& clock,
            std::function<void()> on_close)
      : fd_(conn.fd), stream_(std::in_place, ioc_, std::move(conn)), ahead_(std::move(buffered)),
        info_(std::move(info)), clock_(clock), on_close_(std::move(on_close)),
        read_wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), write_wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }

  ~TakenConn() override {
    Close();
    {
      base::MutexLock l(io_mu_);
      stream_.reset();  // frees the TLS session, closes the descriptor
    }
    if (auto w = Waiter(false)) {
      // Closed on its loop, after the waits already posted.
      net::post(w->ioc, [w] {
        beast::error_code ec;
        if (w->d) w->d->close(ec);
      });
    }
    if (read_wake_ >= 0) ::close(read_wake_);
    if (write_wake_ >= 0) ::close(write_wake_);
    if (on_close_) on_close_();
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return Closed();
    if (n == 0) return size_t{0};
    // The time-out is armed only once the call has to wait: a stream that
    // keeps its reader busy costs no timer per read.
    std::optional<std::unique_ptr<base::clock::Timer>> timer;
    for (;;) {
      short want = 0;
      auto got = ReadStep(buf, n, want);
      if (got.ok() || !base::Is(got.status(), kErrWouldBlock)) return got;
      if (!timer && !Arm(read_timeout_, read_wake_, timer)) return Closed();
      if (!Wait(want, read_wake_)) {
        if (closed_) return Closed();
        return DeadlineExceeded("http: read from " + info_.remote_addr + ": i/o timeout");
      }
    }
  }

  base::Status Write(std::string_view data) override {
    if (closed_) return Closed();
    std::optional<std::unique_ptr<base::clock::Timer>> timer;
    while (!data.empty()) {
      short want = 0;
      auto put = WriteStep(data, want);
      if (put.ok()) {
        data.remove_prefix(*put);
        continue;
      }
      if (!base::Is(put.status(), kErrWouldBlock)) return put.status();
      if (!timer && !Arm(write_timeout_, write_wake_, timer)) return Closed();
      if (!Wait(want, write_wake_)) {
        if (closed_) return Closed();
        return DeadlineExceeded("http: write to " + info_.remote_addr + ": i/o timeout");
      }
    }
    return OkStatus();
  }

  void SetReadTimeout(std::chrono::milliseconds d) override { read_timeout_ = d; }
  void SetWriteTimeout(std::chrono::milliseconds d) override { write_timeout_ = d; }

  void Close() override {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    Signal(read_wake_);
    Signal(write_wake_);
  }

  void CloseWrite() override {
    if (closed_) return;
    {
      base::MutexLock l(io_mu_);
      if (stream_) stream_->CloseNotify();
    }
    ::shutdown(fd_, SHUT_WR);
  }

  const ConnInfo& Info() const override { return info_; }

  base::Result<size_t> TryRead(char* buf, size_t n) override {
    if (closed_) return Closed();
    if (n == 0) return size_t{0};
    short want = 0;
    auto got = ReadStep(buf, n, want);
    if (!got.ok() && base::Is(got.status(), kErrWouldBlock)) read_want_ = want ? want : static_cast<short>(POLLIN);
    return got;
  }

  base::Result<size_t> TryWrite(std::string_view data) override {
    if (closed_) return Closed();
    if (data.empty()) return size_t{0};
    short want = 0;
    auto put = WriteStep(data, want);
    if (!put.ok() && base::Is(put.status(), kErrWouldBlock)) write_want_ = want ? want : static_cast<short>(POLLOUT);
    return put;
  }

  void WhenReadable(std::function<void()> f) override {
    // A session that read ahead may hold whole records the socket no longer
    // shows.
    if (ReadableNow()) return Post(std::move(f));
    WaitOn(read_want_.load(), std::move(f));
  }
  void WhenWritable(std::function<void()> f) override { WaitOn(write_want_.load(), std::move(f)); }

  void Post(std::function<void()> f) override {
    auto w = Waiter(true);
    net::post(w->ioc, [w, f = std::move(f)] { f(); });
  }

  bool OnLoop() const override {
    base::MutexLock l(waiter_mu_);
    return waiter_ && waiter_->ioc.get_executor().running_in_this_thread();
  }

 private:
  // Bytes to read without waiting for the socket: read ahead here, or a
  // record the TLS session holds.
  bool ReadableNow() {
    if (!ahead_.empty()) return true;
    base::MutexLock l(io_mu_);
    return stream_ && stream_->TlsReadableNow();
  }

  // One read that never waits: bytes (what was read ahead first), 0 at the
  // end, or kErrWouldBlock with `want` naming what the stream waits for.
  base::Result<size_t> ReadStep(char* buf, size_t n, short& want) {
    if (!ahead_.empty()) {
      size_t k = std::min(n, ahead_.size());
      std::memcpy(buf, ahead_.data(), k);
      ahead_.erase(0, k);
      return k;
    }
    beast::error_code ec;
    size_t got;
    {
      base::MutexLock l(io_mu_);
      if (!stream_) return Closed();
      got = stream_->TryRead(buf, n, want, ec);
    }
    if (got > 0) return got;
    if (ec == net::error::eof || ec == ssl::error::stream_truncated) return size_t{0};
    if (ec) return closed_ ? Closed() : Unavailable("http: read from " + info_.remote_addr + ": " + ec.message());
    return base::Status(kErrWouldBlock);
  }

  // One write that never waits: the bytes taken, or kErrWouldBlock.
  base::Result<size_t> WriteStep(std::string_view data, short& want) {
    beast::error_code ec;
    size_t put;
    {
      base::MutexLock l(io_mu_);
      if (!stream_) return Closed();
      put = stream_->TryWrite(data.data(), data.size(), want, ec);
    }
    if (put > 0) return put;
    if (ec) return closed_ ? Closed() : Unavailable("http: write to " + info_.remote_addr + ": " + ec.message());
    return base::Status(kErrWouldBlock);
  }

  // The loop side, made on first use (a connection never driven from a
  // loop holds none); null only when `make` is false.
  std::shared_ptr<LoopWaiter> Waiter(bool make) {
    base::MutexLock l(waiter_mu_);
    if (waiter_ || !make) return waiter_;
    waiter_ = std::make_shared<LoopWaiter>(Loops::Get().Next());
    if (int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0); dup >= 0) waiter_->d.emplace(waiter_->ioc, dup);
    return waiter_;
  }

  void WaitOn(short want, std::function<void()> f) {
    auto w = Waiter(true);
    if (!w->d) {
      // Out of descriptors: the connection ends, and the caller's next try
      // fails.
      Close();
      net::post(w->ioc, std::move(f));
      return;
    }
    auto kind = (want & POLLOUT) ? net::posix::descriptor_base::wait_write : net::posix::descriptor_base::wait_read;
    // Registered from the loop: the descriptor is the loop's alone.
    net::post(w->ioc, [w, kind, f = std::move(f)]() mutable {
      w->d->async_wait(kind, [w, f = std::move(f)](const beast::error_code&) { f(); });
    });
  }

  static base::Status Closed() { return base::Status(kErrClosedConnection); }

  // Before a call's first wait: a signal an earlier call's timer left on
  // `wake` is drained (Close sets closed_ before it signals, so a drained
  // Close is seen here), then the call's own timer is armed. False: closed.
  bool Arm(std::chrono::milliseconds d, int wake, std::optional<std::unique_ptr<base::clock::Timer>>& timer) {
    Drain(wake);
    if (closed_) return false;
    timer.emplace(d.count() > 0 ? clock_.AfterFunc(d, [wake] { Signal(wake); }) : nullptr);
    return true;
  }

  // Waits for the socket to be ready for `want`; false when `wake` fired
  // first (a time-out or Close).
  bool Wait(short want, int wake) {
    for (;;) {
      pollfd p[2] = {{fd_, want ? want : static_cast<short>(POLLIN), 0}, {wake, POLLIN, 0}};
      int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return false;
      if (p[1].revents & POLLIN) return false;
      return true;
    }
  }

  const int fd_;
  net::io_context ioc_;  // never run: owns the socket
  base::Mutex io_mu_;
  std::optional<Stream> stream_ GUARDED_BY(io_mu_);
  std::string ahead_;  // reader's only
  const ConnInfo info_;
  base::clock::Clock& clock_;
  std::function<void()> on_close_;
  const int read_wake_, write_wake_;
  std::atomic<bool> closed_{false};
  std::atomic<std::chrono::milliseconds> read_timeout_{std::chrono::milliseconds(0)};
  std::atomic<std::chrono::milliseconds> write_timeout_{std::chrono::milliseconds(0)};
  std::atomic<short> read_want_{POLLIN}, write_want_{POLLOUT};
  mutable base::Mutex waiter_mu_;
  std::shared_ptr<LoopWaiter> waiter_ GUARDED_BY(waiter_mu_);
};

}  // namespace

std::unique_ptr<HijackedConn> NewHijackedConn(StreamParts conn, std::string buffered, ConnInfo info,
                                              base::clock::Clock& clock, std::function<void()> on_close) {
  return std::make_unique<TakenConn>(std::move(conn), std::move(buffered), std::move(info), clock,
                                     std::move(on_close));
}

}  // namespace unicorv::base::http::internal

namespace unicorv::base::http {

ReadyConn* AsReady(HijackedConn& c) { return dynamic_cast<ReadyConn*>(&c); }

std::unique_ptr<HijackedConn> AdoptSocket(int fd, std::string peer) {
  ConnInfo info;
  info.remote_addr = std::move(peer);
  return internal::NewHijackedConn(internal::StreamParts(fd, nullptr), "", std::move(info),
                                   base::clock::RealClock::Get(), nullptr);
}

}  // namespace unicorv::base::http
