#include "base/http/h2_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <algorithm>
#include <thread>

#include "base/http/h2_session.h"
#include "base/log.h"

namespace unicorv::base::http::internal {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;
constexpr TimePoint kNever = TimePoint::max();
constexpr size_t kSendBatch = 64 << 10;

void Signal(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof(one));
}

// How long a connection that ended by the server's choice (a GOAWAY) reads
// what the client still sends before closing: closing with unread bytes
// resets the connection, and the client may then lose the GOAWAY that tells
// it which requests to send again.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 << 10;

void Linger(int fd, base::clock::Clock& clock) {
  ::shutdown(fd, SHUT_WR);
  SocketDeadline linger(fd, kLingerTime, clock);
  char sink[16 << 10];
  for (size_t total = 0; total < kLingerBytes;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    ssize_t n = ::recv(fd, sink, sizeof(sink), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    if (n > 0) total += static_cast<size_t>(n);
  }
}

// The threads that run one connection's handlers: a request waits for no
// other, and threads are kept for the next requests instead of made anew.
class Workers {
 public:
  explicit Workers(const Handler& h) : h_(h) {}
  ~Workers() { Stop(); }

  void Run(std::unique_ptr<H2Session::Ready> r) {
    base::MutexLock l(mu_);
    queue_.push_back(std::move(r));
    if (idle_ >= queue_.size()) {
      cv_.NotifyOne();
    } else {
      threads_.emplace_back([this] { Loop(); });
    }
  }

  // Runs what is queued, then joins every thread.
  void Stop() {
    std::vector<std::thread> threads;
    {
      base::MutexLock l(mu_);
      stopping_ = true;
      cv_.NotifyAll();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  void Loop() {
    base::MutexLock l(mu_);
    for (;;) {
      ++idle_;
      cv_.Wait(l, [&]() REQUIRES(mu_) { return !queue_.empty() || stopping_; });
      --idle_;
      if (queue_.empty()) return;
      auto r = std::move(queue_.front());
      queue_.pop_front();
      l.Unlock();
      r->Run(h_);
      r.reset();
      l.Lock();
    }
  }

  const Handler& h_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::unique_ptr<H2Session::Ready>> queue_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

}  // namespace

void ServeHttp2(Stream& s, const ConnInfo& info, std::stop_source stop, const Handler& h, const ServerOptions& o,
                base::clock::Clock& clock, BodyBudget& budget, bool defer_body) {
  const int fd = s.fd();
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    LogWarning("http2: eventfd for {}: {}", info.remote_addr, std::strerror(errno));
    return;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  H2Session session(o, info, clock, budget, defer_body, [wake] { Signal(wake); });
  std::stop_callback on_stop(stop.get_token(), [wake] { Signal(wake); });
  const auto write_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(o.write_timeout);

  Workers workers(h);
  // However the loop ends, an exception included, the handlers learn of it
  // before the workers are joined.
  struct EndSession {
    H2Session& s;
    ~EndSession() {
      s.EndAll();
      for (auto& g : s.TakeGone()) g.request_stop();
    }
  } end_session{session};
  std::string out;
  size_t out_off = 0;
  const bool real_clock = &clock == &base::clock::RealClock::Get();
  std::unique_ptr<base::clock::Timer> timer;  // fake clocks only
  TimePoint armed = kNever;
  TimePoint blocked_since = kNever;  // since when the socket takes no more
  char buf[16 << 10];
  bool lost_for_good = true;  // false once the session itself ended
  for (;;) {
    if (stop.stop_requested()) break;
    bool fatal = false, read_end = false;
    for (;;) {
      short want = 0;
      beast::error_code ec;
      size_t n = s.TryRead(buf, sizeof(buf), want, ec);
      if (n > 0) {
        if (base::Status st = session.Recv(reinterpret_cast<uint8_t*>(buf), n); !st.ok()) {
          UNICORV_V(2)("http2: from {}: {}", info.remote_addr, st.message());
          fatal = true;  // its GOAWAY is queued: send it, then close
          break;
        }
        continue;
      }
      if (ec) read_end = true;
      break;
    }
    for (auto& r : session.TakeReady()) workers.Run(std::move(r));
    for (auto& g : session.TakeGone()) g.request_stop();

    bool blocked = false, lost = false;
    auto flush = [&] {
      while (!blocked && !lost) {
        if (out_off == out.size()) {
          out.clear();
          out_off = 0;
          if (base::Status st = session.Send(out, kSendBatch); !st.ok()) {
            UNICORV_V(2)("http2: to {}: {}", info.remote_addr, st.message());
            lost = true;
            break;
          }
          if (out.empty()) break;
        }
        short want = 0;
        beast::error_code ec;
        size_t n = s.TryWrite(out.data() + out_off, out.size() - out_off, want, ec);
        if (n > 0) {
          out_off += n;
        } else if (ec) {
          lost = true;
        } else {
          blocked = true;
        }
      }
    };
    flush();
    // After the writes, since an answer sent closes its stream and so may
    // start the idle time; what the deadlines queue (resets, GOAWAY) goes out
    // at once.
    TimePoint now = clock.SteadyNow();
    TimePoint next = session.CheckDeadlines(now);
    if (session.WantWrite()) flush();
    for (auto& g : session.TakeGone()) g.request_stop();
    if (fatal && !lost && !read_end) lost_for_good = false;  // its GOAWAY went out
    if (read_end || fatal || lost) break;
    if (blocked) {
      if (blocked_since == kNever) blocked_since = now;
      if (write_timeout.count() > 0) {
        if (now - blocked_since >= write_timeout) break;  // the peer stopped reading
        next = std::min(next, blocked_since + write_timeout);
      }
    } else {
      blocked_since = kNever;
    }
    if (!session.Alive() && out_off == out.size()) {
      lost_for_good = false;
      break;
    }
    int poll_ms = -1;
    if (real_clock) {
      // The poll keeps the deadline: the idle deadline moves with every
      // answer, and a timer re-armed per request costs the process's one
      // timer queue (and its lock) a removal and an insertion each time.
      if (next != kNever) {
        poll_ms = static_cast<int>(std::clamp<int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 0, INT32_MAX));
      }
    } else if (next != armed) {
      timer.reset();
      armed = next;
      if (next != kNever) {
        auto d = std::max<std::chrono::steady_clock::duration>(next - now, std::chrono::nanoseconds(1));
        timer = clock.AfterFunc(d, [wake] { Signal(wake); });
      }
    }
    pollfd p[2] = {{fd, static_cast<short>(POLLIN | (blocked ? POLLOUT : 0)), 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, poll_ms) < 0 && errno != EINTR) break;
    if (p[1].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wake, &v, sizeof(v));
    }
  }
  session.EndAll();
  for (auto& g : session.TakeGone()) g.request_stop();
  if (!lost_for_good) Linger(fd, clock);
  timer.reset();
  workers.Stop();
  ::close(wake);
}

}  // namespace unicorv::base::http::internal
