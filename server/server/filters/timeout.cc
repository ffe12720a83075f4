#include "server/server/filters/timeout.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/http/answer_later.h"
#include "base/http/detach.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/worker_pool.h"
#include "machinery/api/errors/errors.h"
#include "machinery/reflect/json.h"
#include "server/endpoints/request/later_watch.h"
#include "server/endpoints/request/thread_watch.h"
#include "server/server/filters/abort.h"

namespace unicorv::server::server::filters {
namespace {

namespace http = base::http;
namespace request = endpoints::request;
namespace errors = machinery::api::errors;

// The 504 a timed-out request is answered with.
http::Response TimeoutAnswer(const errors::StatusError& err) {
  auto status = err.Status();
  auto body = machinery::reflect::ToJson(status);
  http::Response res{http::bh::status::gateway_timeout, 11};
  res.set(http::bh::field::content_type, "application/json");
  res.body() = body.ok() ? *body + "\n" : std::string("{}\n");
  return res;
}

// A later answer's deadline: on the real clock in the watch that all such
// deadlines share, on another on a timer of its own.
class LaterDeadline {
 public:
  LaterDeadline() = default;
  LaterDeadline(const LaterDeadline&) = delete;
  LaterDeadline& operator=(const LaterDeadline&) = delete;
  ~LaterDeadline() { Stop(); }

  void Arm(base::clock::Clock& clock, base::clock::SteadyTime due, std::function<void()> fn) {
    Stop();
    if (&clock == &base::clock::RealClock::Get()) {
      // Kept here as a timer keeps its function: never dropped on the
      // clock's thread.
      fn_ = std::make_shared<const std::function<void()>>(std::move(fn));
      at_ = request::LaterWatch::Get().Add(due, fn_);
    } else {
      timer_ = clock.AfterFunc(std::max(due - clock.SteadyNow(), base::clock::Duration::zero()), std::move(fn));
    }
  }
  void Stop() {
    if (at_) (void)request::LaterWatch::Get().Remove(at_);
    if (timer_) timer_->Stop();
  }

 private:
  request::LaterWatch::At at_;
  request::LaterWatch::Fn fn_;
  std::unique_ptr<base::clock::Timer> timer_;
};

// An answer the handler left for later, past the filter's return: at the
// deadline it is the 504 unless the handler's answer went first, and its
// end ends the handler's context, as the filter's return does for an
// answer made on the request's thread. An earlier deadline of the handler's
// own (a write's time-out) is kept by the same timer.
class TimedLater final : public http::LaterForwarder, public std::enable_shared_from_this<TimedLater> {
 public:
  TimedLater(std::shared_ptr<http::LaterAnswer> inner, std::shared_ptr<const request::RequestInfo> info,
             errors::StatusErrorPtr err)
      : LaterForwarder(std::move(inner)), info_(std::move(info)), err_(std::move(err)) {}
  ~TimedLater() override {
    base::MutexLock lock(mu_);
    timer_.Stop();
  }

  base::Status Send(http::Response res) override {
    {
      base::MutexLock lock(mu_);
      if (timed_out_) return base::Status(kHandlerTimeout);
      sent_ = true;
    }
    return inner_->Send(std::move(res));
  }
  base::Result<std::shared_ptr<http::DetachedStream>> StartStream(int status, http::bh::fields headers) override {
    {
      base::MutexLock lock(mu_);
      if (timed_out_) return base::Status(kHandlerTimeout);
      sent_ = true;
    }
    return inner_->StartStream(status, std::move(headers));
  }
  void Hijack(std::function<void(base::Result<std::unique_ptr<http::HijackedConn>>)> done) override {
    {
      base::MutexLock lock(mu_);
      if (timed_out_) return done(base::Status(kHandlerTimeout));
      sent_ = true;
    }
    inner_->Hijack(std::move(done));
  }

  bool ExpireWith(base::clock::Clock& clock, base::clock::SteadyTime due, std::function<void()> expire) override {
    base::MutexLock lock(mu_);
    if (followed_ || own_expire_) return false;
    own_clock_ = &clock;
    own_due_ = due;
    own_expire_ = std::move(expire);
    return true;
  }

  // Answers 504, unless the handler's answer went already.
  void Timeout() {
    errors::StatusErrorPtr err;
    {
      base::MutexLock lock(mu_);
      if (sent_ || timed_out_) return;
      timed_out_ = true;
      if (!err_) err_ = errors::NewServerTimeout({info_->APIGroup, info_->Resource}, info_->Verb, 0);
      err = err_;
    }
    (void)inner_->Send(TimeoutAnswer(*err));
  }

  // From the handler's return on: the context's deadline (`expire` at
  // `due` when no timer of the context's own watches it) answers 504,
  // and the answer's end cancels the context.
  void Follow(const request::Context& ctx, request::CancelFunc cancel, std::optional<base::clock::SteadyTime> due,
              base::clock::Clock& clock) {
    std::weak_ptr<TimedLater> weak = weak_from_this();
    {
      base::MutexLock lock(mu_);
      followed_ = true;
      clock_ = &clock;
      due_ = due;
      cancel_ = cancel;
      if (own_expire_ && own_clock_ != clock_) {
        // The handler's deadline on another clock keeps a timer of its own.
        own_timer_ = own_clock_->AfterFunc(std::max(own_due_ - own_clock_->SteadyNow(), base::clock::Duration::zero()),
                                           std::exchange(own_expire_, nullptr));
      }
      ArmLocked();
      on_done_ = std::make_unique<std::stop_callback<std::function<void()>>>(
          ctx.Done(), std::function<void()>([weak, ctx] {
            if (!base::Is(ctx.Err(), request::kDeadlineExceeded)) return;
            // On the clock's thread only a hand-over runs.
            (void)request::DeadlinePool().TrySubmit([weak] {
              if (auto self = weak.lock()) self->Timeout();
            });
          }));
    }
    inner_->OnEnd([weak, cancel] {
      // The deadline's watch goes before the cancel, which would otherwise
      // run it (a callback run by the end costs a wake-up); it is destroyed
      // outside the lock.
      std::unique_ptr<std::stop_callback<std::function<void()>>> watch;
      if (auto self = weak.lock()) {
        base::MutexLock lock(self->mu_);
        watch = std::move(self->on_done_);
      }
      watch.reset();
      cancel();
      if (auto self = weak.lock()) {
        base::MutexLock lock(self->mu_);
        self->ended_ = true;
        self->timer_.Stop();
        if (self->own_timer_) self->own_timer_->Stop();
      }
    });
  }

 private:
  // The timer at the earlier deadline still ahead: the handler's own, then
  // (armed again off the clock's thread) the request's. Not on the clock's
  // thread: its queue is locked there.
  void ArmLocked() REQUIRES(mu_) {
    if (ended_) return;
    if (own_expire_) {
      // Before the request's deadline, or the handler would not keep one.
      std::weak_ptr<TimedLater> weak = weak_from_this();
      timer_.Arm(*clock_, own_due_, [weak, expire = std::exchange(own_expire_, nullptr), then = due_.has_value()] {
        expire();
        if (!then) return;
        (void)request::DeadlinePool().TrySubmit([weak] {
          if (auto self = weak.lock()) {
            base::MutexLock lock(self->mu_);
            self->ArmLocked();
          }
        });
      });
      return;
    }
    if (due_) timer_.Arm(*clock_, *std::exchange(due_, std::nullopt), [cancel = cancel_] { cancel.Expire(); });
  }

  const std::shared_ptr<const request::RequestInfo> info_;
  base::Mutex mu_;
  errors::StatusErrorPtr err_ GUARDED_BY(mu_);
  bool sent_ GUARDED_BY(mu_) = false, timed_out_ GUARDED_BY(mu_) = false;
  bool followed_ GUARDED_BY(mu_) = false, ended_ GUARDED_BY(mu_) = false;
  base::clock::Clock* clock_ GUARDED_BY(mu_) = nullptr;
  std::optional<base::clock::SteadyTime> due_ GUARDED_BY(mu_);  // the request's, while not armed
  request::CancelFunc cancel_ GUARDED_BY(mu_);
  // The handler's own deadline, while not armed.
  base::clock::Clock* own_clock_ GUARDED_BY(mu_) = nullptr;
  base::clock::SteadyTime own_due_ GUARDED_BY(mu_);
  std::function<void()> own_expire_ GUARDED_BY(mu_);
  LaterDeadline timer_ GUARDED_BY(mu_);
  std::unique_ptr<base::clock::Timer> own_timer_ GUARDED_BY(mu_);
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_done_ GUARDED_BY(mu_);
};

// Serialises the handler's writes (on the request's thread) against the
// deadline's answer (on a pool thread): the client gets the handler's answer
// or the 504, never both.
class TimeoutWriter final : public http::ResponseWriter, public http::Detachable {
 public:
  http::Detachable* AsDetachable() override { return this; }
  // Once `ended` fires (the deadline, or the client went away) the handler's
  // writes fail: it learns of the end at the same moment as the filter, and
  // whatever it writes then must not race the filter's answer.
  TimeoutWriter(http::ResponseWriter& w, std::stop_token ended) : w_(w), ended_(std::move(ended)) {}

  base::Status Send(http::Response res) override {
    base::MutexLock lock(mu_);
    if (timed_out_ || ended_.stop_requested()) return base::Status(kHandlerTimeout);
    if (hijacked_) return base::Status(kHijacked);
    wrote_ = true;
    return w_.Send(std::move(res));
  }
  base::Status StartStream(int status, http::bh::fields headers) override {
    base::MutexLock lock(mu_);
    if (timed_out_ || ended_.stop_requested()) return base::Status(kHandlerTimeout);
    if (hijacked_) return base::Status(kHijacked);
    wrote_ = true;
    return w_.StartStream(status, std::move(headers));
  }
  base::Status WriteChunk(std::string_view data) override {
    base::MutexLock lock(mu_);
    if (timed_out_ || ended_.stop_requested()) return base::Status(kHandlerTimeout);
    // A chunk needs a stream that StartStream began (and marked).
    return w_.WriteChunk(data);
  }
  bool Started() const override {
    base::MutexLock lock(mu_);
    return wrote_;
  }
  base::Result<std::unique_ptr<http::HijackedConn>> Hijack() override {
    base::MutexLock lock(mu_);
    if (timed_out_ || ended_.stop_requested()) return base::Status(kHandlerTimeout);
    auto conn = w_.Hijack();
    if (conn.ok()) hijacked_ = true;
    return conn;
  }

  // Streams are not detached through the time-out: a long-running one
  // does not come here.
  std::shared_ptr<http::DetachedStream> Detach() override { return nullptr; }
  std::shared_ptr<http::LaterAnswer> AnswerLater() override {
    base::MutexLock lock(mu_);
    if (timed_out_ || ended_.stop_requested() || wrote_ || hijacked_) return nullptr;
    auto inner = http::AnswerLater(w_);
    if (!inner) return nullptr;
    wrote_ = true;
    later_ = std::make_shared<TimedLater>(std::move(inner), info_, err_);
    return later_;
  }
  std::shared_ptr<TimedLater> later() const {
    base::MutexLock lock(mu_);
    return later_;
  }

  // Answers 504 with the status when nothing was written (or through the
  // answer left for later); true when an answer had begun and the
  // connection must be cut instead.
  bool Timeout(const errors::StatusError& err) {
    std::shared_ptr<TimedLater> later;
    {
      base::MutexLock lock(mu_);
      timed_out_ = true;
      later = later_;
      if (!later) {
        if (wrote_ || hijacked_) return true;
        (void)w_.Send(TimeoutAnswer(err));
        return false;
      }
    }
    later->Timeout();
    return false;
  }
  // What a later answer's 504 is made of.
  void SetTimeoutError(std::shared_ptr<const request::RequestInfo> info, errors::StatusErrorPtr err) {
    info_ = std::move(info);
    err_ = std::move(err);
  }

 private:
  http::ResponseWriter& w_;
  const std::stop_token ended_;
  mutable base::Mutex mu_;
  bool timed_out_ GUARDED_BY(mu_) = false;
  bool wrote_ GUARDED_BY(mu_) = false;
  bool hijacked_ GUARDED_BY(mu_) = false;
  std::shared_ptr<TimedLater> later_ GUARDED_BY(mu_);
  std::shared_ptr<const request::RequestInfo> info_;
  errors::StatusErrorPtr err_;
};

// The answer at the deadline, on a thread of the shared pool below while the
// handler goes on on the request's own. The filter hands it over to this only
// when the deadline passed while the handler ran; once the handler has
// returned, the filter decides itself.
struct DeadlineAnswer {
  base::Mutex mu;
  base::CondVar cv;
  bool handler_returned GUARDED_BY(mu) = false;
  bool running GUARDED_BY(mu) = false;
  bool answered GUARDED_BY(mu) = false;
  bool cut GUARDED_BY(mu) = false;
};

}  // namespace

http::Handler WithTimeoutForNonLongRunningRequests(http::Handler next, std::shared_ptr<endpoints::request::RequestContextMapper> contexts,
                                                   LongRunningRequestCheck long_running, base::clock::Clock* clock,
                                                   base::clock::Duration timeout) {
  if (!long_running) return next;
  return [next = std::move(next), contexts = std::move(contexts), long_running = std::move(long_running), clock,
          timeout](http::ServerRequest& r, http::ResponseWriter& w) {
    auto parent = contexts->Get(r);
    errors::StatusErrorPtr err;
    std::shared_ptr<const request::RequestInfo> info;
    if (!parent) {
      err = errors::NewInternalError(base::Internal("no context found for request during timeout"));
    } else if (!parent->Info()) {
      err = errors::NewInternalError(base::Internal("no request info found for request during timeout"));
    } else if (long_running(r, *parent->Info())) {
      return next(r, w);
    } else {
      info = parent->Info();  // its time-out status is made only when it times out
    }
    auto timeout_error = [&err, &info]() -> const errors::StatusError& {
      if (!err) err = errors::NewServerTimeout({info->APIGroup, info->Resource}, info->Verb, 0);
      return *err;
    };
    request::Context base_ctx = parent ? *parent : request::Context();
    base::clock::Clock& ctx_clock = clock != nullptr ? *clock : base_ctx.Clock();
    request::ThreadWatch* watch = &ctx_clock == &base::clock::RealClock::Get()
                                        ? request::ThreadWatch::Mine(request::ThreadWatch::Use::kRequest)
                                        : nullptr;
    std::pair<request::Context, request::CancelFunc> timed;
    if (watch != nullptr) {
      auto due = ctx_clock.SteadyNow() + timeout;
      timed = request::WithWatchedDeadline(base_ctx, due, &ctx_clock);
      watch->Begin(timed.second, due);
    } else {
      timed = request::WithTimeout(base_ctx, timeout, clock);
    }
    struct Unwatch {
      request::ThreadWatch* w;
      ~Unwatch() {
        if (w) w->End();
      }
    } unwatch{watch};
    request::Context ctx = timed.first;
    request::CancelFunc cancel = timed.second;
    if (parent) (void)contexts->Update(r, ctx);

    TimeoutWriter tw(w, ctx.Done());
    tw.SetTimeoutError(info, err);
    auto answer = std::make_shared<DeadlineAnswer>();
    // At the deadline the client is answered at once, not when the handler
    // gives up. The context ends on the clock's timer thread, where only a
    // hand-over may run.
    auto at_deadline = [answer, &tw, &ctx, &timeout_error] {
      {
        base::MutexLock lock(answer->mu);
        if (answer->handler_returned) return;
        answer->running = true;
      }
      bool deadline = base::Is(ctx.Err(), request::kDeadlineExceeded);
      bool cut = deadline && tw.Timeout(timeout_error());
      base::MutexLock lock(answer->mu);
      answer->running = false;
      answer->answered = deadline;
      answer->cut = cut;
      answer->cv.NotifyAll();
    };
    std::exception_ptr thrown;
    bool late;
    {
      std::stop_callback on_end(ctx.Done(), [&at_deadline] {
        // Refused only when thousands time out at once: the filter then
        // answers once the handler returns.
        (void)request::DeadlinePool().TrySubmit(at_deadline);
      });
      try {
        next(r, tw);
      } catch (...) {
        thrown = std::current_exception();
      }
      late = base::Is(ctx.Err(), request::kDeadlineExceeded);
    }
    bool answered;
    bool cut;
    {
      base::MutexLock lock(answer->mu);
      answer->handler_returned = true;
      answer->cv.Wait(lock, [&]() REQUIRES(answer->mu) { return !answer->running; });
      answered = answer->answered;
      cut = answer->cut;
    }
    // A handler that returned after its deadline gave up: what it wrote is
    // not a whole answer.
    if (late && !answered) cut = tw.Timeout(timeout_error());
    if (auto later = tw.later(); later && !thrown) {
      // The answer is made later: the deadline and the context's end go
      // with it.
      std::optional<base::clock::SteadyTime> due;
      if (watch != nullptr) due = ctx.Deadline();
      later->Follow(ctx, cancel, due, ctx_clock);
    } else {
      // The handler's context ends with its request.
      cancel();
    }
    if (parent) (void)contexts->Update(r, *parent);
    if (thrown) std::rethrow_exception(thrown);
    if (cut) throw AbortConnection();
  };
}

}  // namespace unicorv::server::server::filters
