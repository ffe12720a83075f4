#include "base/http/h2_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "base/http/conn_share.h"
#include "base/http/h2_session.h"
#include "base/log.h"

namespace unicorv::base::http::internal {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;
constexpr TimePoint kNever = TimePoint::max();
constexpr size_t kSendBatch = 64 << 10;
constexpr size_t kKeptRoom = 4 << 10;

// One connection: each step reads what came, hands ready requests to the
// pool (or answers those the server's on_loop accepts itself), writes what the session has and sets its next deadline, then waits
// on the loop for the socket, a handler's output or that deadline.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(std::unique_ptr<Stream> s, std::string head, net::io_context& ioc, ConnInfo info, std::stop_source stop,
       const Handler& h,
       const ServerOptions& o, base::clock::Clock& clock, BodyBudget& budget, std::shared_ptr<AnswerBudget> answers,
       bool defer_body, HandlerLines& pool, const std::function<bool(const ServerRequest&)>& on_loop,
       std::function<void(std::unique_ptr<Stream>)> done, std::shared_ptr<PerKey> cert_streams,
       const BodyAdmission* admission)
      : s_(std::move(s)), head_(std::move(head)), ioc_(ioc), info_(std::move(info)), stop_(std::move(stop)), h_(h), clock_(clock),
        real_clock_(&clock == &base::clock::RealClock::Get()), pool_(pool), on_loop_(on_loop), done_(std::move(done)),
        write_timeout_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(o.write_timeout)),
        max_running_(2 * std::max<int>(1, static_cast<int>(std::min<uint32_t>(o.http2_max_concurrent_streams, 1 << 20)))),
        timer_(ioc),
        session_(o, info_, clock, budget, std::move(answers), defer_body, [this] { Wake(); }, std::move(cert_streams),
                 admission) {
    session_.SetPost([this](std::function<void()> f) { Post(std::move(f)); });
    session_.SetPostTask([this](std::shared_ptr<DetachedStream::Task> t) { PostTask(std::move(t)); });
  }

  void Begin() {
    auto self = shared_from_this();
    on_stop_.emplace(stop_.get_token(), [this] { Wake(); });
    Step();
  }

 private:
  // What detached answers posted: a closure, or a task of their own.
  struct Posted {
    std::function<void()> f;
    std::shared_ptr<DetachedStream::Task> task;
  };

  // From any thread, under the session's lock at times: only posts.
  void Wake() {
    if (wake_posted_.exchange(true)) return;
    net::post(ioc_, [self = shared_from_this()] {
      self->wake_posted_.store(false);
      self->Step();
    });
  }

  // What detached answers post: queued, and run on the loop in one batch
  // that ends in one step, so what they write leaves together.
  void Post(std::function<void()> f) { Queue(Posted{std::move(f), nullptr}); }
  // A task is queued as it is: no closure is made for it.
  void PostTask(std::shared_ptr<DetachedStream::Task> t) { Queue(Posted{nullptr, std::move(t)}); }

  void Queue(Posted p) {
    {
      base::MutexLock l(tasks_mu_);
      tasks_.push_back(std::move(p));
      if (tasks_posted_) return;
      tasks_posted_ = true;
    }
    net::post(ioc_, [self = shared_from_this()] { self->RunTasks(); });
  }

  void RunTasks() {
    std::vector<Posted> tasks;
    {
      base::MutexLock l(tasks_mu_);
      tasks.swap(tasks_);
      tasks_posted_ = false;
    }
    // Their writes' wakes are this step's: held off while they run.
    const bool step = !wake_posted_.exchange(true);
    {
      H2Session::RunningPosted mark(&session_);
      for (auto& p : tasks) {
        if (p.task) {
          p.task->Run();
        } else {
          p.f();
        }
      }
    }
    tasks.clear();
    {
      // The batch's room serves the next batch, which then does not grow
      // from nothing.
      base::MutexLock l(tasks_mu_);
      if (tasks_.empty()) tasks_.swap(tasks);
    }
    if (!step) return;  // a step is posted already
    wake_posted_.store(false);
    Step();
  }

  void Step() {
    if (ending_) return;
    if (stop_.stop_requested()) return End();
    bool fatal = false, read_end = false;
    // Its GOAWAY is queued on a refusal: send it, then close.
    auto feed = [&](const char* p, size_t n) {
      if (base::Status st = session_.Recv(reinterpret_cast<const uint8_t*>(p), n); !st.ok()) {
        UNICORV_V(2)("http2: from {}: {}", info_.remote_addr, st.message());
        fatal = true;
      }
    };
    bool got = false;  // this step's bytes read
    if (!head_.empty()) {
      got = true;
      feed(head_.data(), head_.size());
      std::string().swap(head_);
    }
    char buf[16 << 10];
    while (!fatal) {
      short want = 0;
      beast::error_code ec;
      size_t n = s_->TryRead(buf, sizeof(buf), want, ec);
      if (n > 0) {
        got = true;
        feed(buf, n);
        continue;
      }
      if (ec) read_end = true;
      break;
    }
    // The wakes of handlers answering here are this step's own: its flush
    // below sends what they wrote. Let go before the flush, so a pool
    // thread's wake after it still posts a step.
    const bool held = !wake_posted_.exchange(true);
    for (auto& r : session_.TakeReady()) {
      // A stream reset before its handler began costs nothing more; past
      // the handlers one connection may hold at once (a peer that resets
      // streams to open new ones), the request is refused here.
      if (r->Closed()) continue;
      if (running_.load() >= max_running_) {
        Refuse(std::move(r));
        continue;
      }
      Run(std::move(r));
    }
    if (held) wake_posted_.store(false);
    for (auto& g : session_.TakeGone()) g.request_stop();

    bool blocked = false, lost = false;
    size_t sent = 0;  // this step's bytes
    auto flush = [&] {
      while (!blocked && !lost) {
        if (out_off_ == out_.size()) {
          out_.clear();
          out_off_ = 0;
          if (base::Status st = session_.Send(out_, kSendBatch); !st.ok()) {
            UNICORV_V(2)("http2: to {}: {}", info_.remote_addr, st.message());
            lost = true;
            break;
          }
          if (out_.empty()) {
            // The room of a burst's batches goes once a step needs little
            // of it: a connection of idle watches keeps none.
            if (out_.capacity() > kKeptRoom && sent < out_.capacity() / 4) std::string().swap(out_);
            break;
          }
        }
        short want = 0;
        beast::error_code ec;
        size_t n = s_->TryWrite(out_.data() + out_off_, out_.size() - out_off_, want, ec);
        if (n > 0) {
          out_off_ += n;
          sent += n;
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
    TimePoint now = clock_.SteadyNow();
    TimePoint next = session_.CheckDeadlines(now);
    if (session_.WantWrite()) flush();
    for (auto& g : session_.TakeGone()) g.request_stop();
    if (fatal && !lost && !read_end) lost_for_good_ = false;  // its GOAWAY went out
    if (read_end || fatal || lost) return End();
    if (blocked) {
      if (blocked_since_ == kNever) blocked_since_ = now;
      if (write_timeout_.count() > 0) {
        if (now - blocked_since_ >= write_timeout_) return End();  // the peer stopped reading
        next = std::min(next, blocked_since_ + write_timeout_);
      }
    } else {
      blocked_since_ = kNever;
    }
    if (!session_.Alive() && out_off_ == out_.size()) {
      lost_for_good_ = false;
      return End();
    }
    // Quiet for a while, its watches idle: the TLS session's record buffers
    // go, made again by the next read or write. The timer brings the step
    // that finds it so.
    if (got || sent > 0) {
      active_at_ = now;
      room_kept_ = true;
    }
    if (room_kept_ && real_clock_ && !blocked && out_off_ == out_.size()) {
      if (now - active_at_ >= kQuietBeforeGiveBack) {
        s_->GiveBackIdle();
        room_kept_ = false;
      } else {
        next = std::min(next, active_at_ + kQuietBeforeGiveBack);
      }
    }
    Arm(next, now);
    WaitSocket(Socket::wait_read, reading_);
    if (blocked) WaitSocket(Socket::wait_write, writing_);
  }

  void Run(std::unique_ptr<H2Session::Ready> r) {
    running_.fetch_add(1);
    auto self = shared_from_this();
    if (on_loop_ && r->AskOnLoop(on_loop_)) {
      if (!r->Run(h_, [self] { self->HandlerDone(); }, true)) HandlerDone();
      return;
    }
    auto shared = std::shared_ptr<H2Session::Ready>(std::move(r));
    // A connection's streams share a line, in the order they came.
    if (pool_.TrySubmitFor(shared->request().conn, shared->request().msg, [self, shared] {
          // A detached answer holds the connection as its handler did.
          if (!shared->Run(self->h_, [self] { self->HandlerDone(); })) self->HandlerDone();
        })) {
      return;
    }
    // Every handler thread is busy and the queue, or this caller's line of
    // it, is full: answered here, which never waits.
    shared->Run(BusyHandler());
    running_.fetch_sub(1);
  }

  static const Handler& BusyHandler() {
    static const Handler busy = [](ServerRequest&, ResponseWriter& w) { (void)w.Send(Busy()); };
    return busy;
  }

  // Answered on the loop at once: no handler, no thread.
  void Refuse(std::unique_ptr<H2Session::Ready> r) {
    if (!refused_said_) {
      refused_said_ = true;
      UNICORV_V(2)("http2: {} holds {} handlers at once; refusing its further requests until they end",
                   info_.remote_addr, max_running_);
    }
    r->Run(BusyHandler());
  }

  void HandlerDone() {
    if (running_.fetch_sub(1) == 1 && ending_.load()) {
      net::post(ioc_, [self = shared_from_this()] { self->Finish(); });
    }
  }

  void WaitSocket(Socket::wait_type type, bool& pending) {
    if (pending) return;
    pending = true;
    s_->socket().async_wait(type, [self = shared_from_this(), &pending](const beast::error_code&) {
      pending = false;
      self->Step();
    });
  }

  // The poll kept the deadline before: on the real clock a timer of the
  // loop, moved only when the deadline comes sooner than it fires. One that
  // fires before a deadline that moved on (the idle time restarts with
  // every answer) runs a step, which arms it for the deadline then.
  void Arm(TimePoint next, TimePoint now) {
    if (real_clock_) {
      if (next == kNever || timer_at_ <= next) return;
      timer_at_ = next;
      timer_.expires_at(next);
      timer_.async_wait([self = shared_from_this(), next](const beast::error_code& ec) {
        // A timer that expired as it was moved still runs its handler.
        if (ec || self->timer_at_ != next) return;
        self->timer_at_ = kNever;
        self->Step();
      });
      return;
    }
    if (next == armed_) return;
    armed_ = next;
    other_.reset();
    if (next != kNever) {
      auto d = std::max<std::chrono::steady_clock::duration>(next - now, std::chrono::nanoseconds(1));
      other_ = clock_.AfterFunc(d, [this] { Wake(); });
    }
  }

  // However the connection ends, the handlers learn of it at once; the
  // stream goes back once every handler returned.
  void End() {
    if (ending_.exchange(true)) return;
    session_.EndAll();
    for (auto& g : session_.TakeGone()) g.request_stop();
    timer_.cancel();
    other_.reset();
    on_stop_.reset();
    beast::error_code ec;
    s_->socket().cancel(ec);
    if (!lost_for_good_) {
      LingerOnLoop(*s_, ioc_, clock_, shared_from_this(), [self = shared_from_this()] {
        self->lingered_ = true;
        self->Finish();
      });
      return;
    }
    lingered_ = true;
    Finish();
  }

  void Finish() {
    if (!lingered_ || running_.load() != 0 || finished_) return;
    finished_ = true;
    auto done = std::move(done_);
    done(std::move(s_));
  }

  std::unique_ptr<Stream> s_;
  std::string head_;  // read before the session began, fed to it first
  net::io_context& ioc_;
  const ConnInfo info_;
  const std::stop_source stop_;
  const Handler& h_;
  base::clock::Clock& clock_;
  const bool real_clock_;
  HandlerLines& pool_;
  const std::function<bool(const ServerRequest&)>& on_loop_;  // the server's
  std::function<void(std::unique_ptr<Stream>)> done_;
  const std::chrono::steady_clock::duration write_timeout_;
  // Handlers running (or answers detached) at once for this connection:
  // twice as many as it may have streams open. Streams the peer reset while
  // their handlers still run no longer count against its stream limit, and
  // would otherwise start handlers without end; the slack is for handlers
  // whose whole answer went out (their stream closed, the client opened
  // the next) but which have not yet returned.
  const int max_running_;
  bool refused_said_ = false;  // loop only
  net::steady_timer timer_;
  std::unique_ptr<base::clock::Timer> other_;  // other clocks
  TimePoint armed_ = kNever;     // other clocks: the deadline armed
  TimePoint timer_at_ = kNever;  // the real clock: when timer_ fires
  TimePoint active_at_ = kNever;  // the last step that read or sent
  bool room_kept_ = false;        // the TLS buffers may be held since then
  std::string out_;
  size_t out_off_ = 0;
  TimePoint blocked_since_ = kNever;  // since when the socket takes no more
  bool lost_for_good_ = true;         // false once the session itself ended
  bool reading_ = false, writing_ = false;
  bool lingered_ = false, finished_ = false;
  std::atomic<bool> wake_posted_{false};
  base::Mutex tasks_mu_;
  std::vector<Posted> tasks_ GUARDED_BY(tasks_mu_);
  bool tasks_posted_ GUARDED_BY(tasks_mu_) = false;
  std::atomic<bool> ending_{false};
  std::atomic<int> running_{0};
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
  H2Session session_;  // last: its writers' wake calls reach the rest
};

}  // namespace

void StartHttp2(std::unique_ptr<Stream> s, std::string head, net::io_context& ioc, ConnInfo info, std::stop_source stop,
                const Handler& h, const ServerOptions& o, base::clock::Clock& clock, BodyBudget& budget,
                std::shared_ptr<AnswerBudget> answers, bool defer_body, HandlerLines& pool,
                const std::function<bool(const ServerRequest&)>& on_loop,
                std::function<void(std::unique_ptr<Stream>)> done, std::shared_ptr<PerKey> cert_streams,
                const BodyAdmission* admission) {
  std::make_shared<Link>(std::move(s), std::move(head), ioc, std::move(info), std::move(stop), h, o, clock, budget,
                         std::move(answers), defer_body, pool,
                         on_loop, std::move(done), std::move(cert_streams), admission)
      ->Begin();
}

}  // namespace unicorv::base::http::internal
