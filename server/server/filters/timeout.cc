#include "server/server/filters/timeout.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/worker_pool.h"
#include "machinery/api/errors/errors.h"
#include "machinery/reflect/json.h"
#include "server/server/filters/abort.h"

namespace unicorv::server::server::filters {
namespace {

namespace http = base::http;
namespace request = endpoints::request;
namespace errors = machinery::api::errors;

// Serialises the handler's writes (on the request's thread) against the
// deadline's answer (on a pool thread): the client gets the handler's answer
// or the 504, never both.
class TimeoutWriter final : public http::ResponseWriter {
 public:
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

  // Answers 504 with the status when nothing was written; true when an
  // answer had begun and the connection must be cut instead.
  bool Timeout(const errors::StatusError& err) {
    base::MutexLock lock(mu_);
    timed_out_ = true;
    if (wrote_ || hijacked_) return true;
    auto status = err.Status();
    auto body = machinery::reflect::ToJson(status);
    http::Response res{http::bh::status::gateway_timeout, 11};
    res.set(http::bh::field::content_type, "application/json");
    res.body() = body.ok() ? *body + "\n" : std::string("{}\n");
    (void)w_.Send(std::move(res));
    return false;
  }

 private:
  http::ResponseWriter& w_;
  const std::stop_token ended_;
  mutable base::Mutex mu_;
  bool timed_out_ GUARDED_BY(mu_) = false;
  bool wrote_ GUARDED_BY(mu_) = false;
  bool hijacked_ GUARDED_BY(mu_) = false;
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

// The threads that answer at a deadline: none kept, more only while many
// requests time out at once. A time-out costs no thread before its deadline.
base::WorkerPool& DeadlinePool() {
  static base::ProcessPool pool({.name = "deadlines", .max_threads = 16, .max_queue = 1 << 16});
  return pool.Get();
}

// The deadlines of the requests one thread runs, one after another, watched
// by one timer of the real clock: a request that answers in time touches no
// timer queue. The timer is left armed when a request ends; one that fires
// early for the request then running (which began after it was armed) is
// armed again for it, off the clock's thread. A watch outlives its thread
// and goes to the next thread that starts.
class ThreadWatch {
 public:
  // The calling thread's watch; null while a request of this thread is
  // watched already (a nested chain: it gets a timer of its own).
  static ThreadWatch* Mine() {
    thread_local Holder holder;
    return holder.w->busy_ ? nullptr : holder.w;
  }

  void Begin(request::CancelFunc expire, base::clock::SteadyTime due) {
    busy_ = true;
    uint64_t gen;
    {
      base::MutexLock lock(mu_);
      current_ = std::move(expire);
      has_current_ = true;
      due_ = due;
      if (timer_at_ && *timer_at_ <= due) return;
      timer_at_ = due;
      gen = ++gen_;
    }
    Arm(gen, due);
  }

  void End() {
    request::CancelFunc done;
    {
      base::MutexLock lock(mu_);
      has_current_ = false;
      done = std::move(current_);
      current_ = {};
    }
    busy_ = false;
  }

 private:
  struct Holder {
    ThreadWatch* w = Take();
    ~Holder() { Give(w); }
  };
  static base::Mutex& FreeMu() {
    static auto* mu = new base::Mutex();
    return *mu;
  }
  static std::vector<ThreadWatch*>& Free() {
    static auto* free = new std::vector<ThreadWatch*>();
    return *free;
  }
  static ThreadWatch* Take() {
    base::MutexLock lock(FreeMu());
    if (Free().empty()) return new ThreadWatch();  // kept for the process's life
    ThreadWatch* w = Free().back();
    Free().pop_back();
    return w;
  }
  static void Give(ThreadWatch* w) {
    base::MutexLock lock(FreeMu());
    Free().push_back(w);
  }

  // Not on the clock's thread: the timer's queue is locked there.
  void Arm(uint64_t gen, base::clock::SteadyTime due) {
    base::clock::Clock& clock = base::clock::RealClock::Get();
    base::MutexLock arm(arm_mu_);
    {
      base::MutexLock lock(mu_);
      if (gen != gen_) return;  // a later arming is on its way
    }
    timer_ = clock.AfterFunc(std::max(due - clock.SteadyNow(), base::clock::SteadyTime::duration(1)),
                             [this, gen] { Fired(gen); });
  }

  // On the clock's thread.
  void Fired(uint64_t gen) {
    request::CancelFunc expire;
    bool again = false;
    uint64_t next_gen = 0;
    base::clock::SteadyTime next{};
    {
      base::MutexLock lock(mu_);
      if (gen == gen_) timer_at_.reset();
      if (!has_current_) return;
      if (due_ <= base::clock::RealClock::Get().SteadyNow()) {
        expire = std::move(current_);
        current_ = {};
        has_current_ = false;
      } else if (!timer_at_) {
        timer_at_ = due_;
        next_gen = ++gen_;
        next = due_;
        again = true;
      }
    }
    expire.Expire();
    if (again && !DeadlinePool().TrySubmit([this, next_gen, next] { Arm(next_gen, next); })) {
      // Refused only when thousands time out at once: the next request of
      // this thread arms it.
      base::MutexLock lock(mu_);
      if (gen_ == next_gen) timer_at_.reset();
    }
  }

  bool busy_ = false;  // the owning thread's only
  base::Mutex arm_mu_;  // orders the armings; before mu_
  std::unique_ptr<base::clock::Timer> timer_ GUARDED_BY(arm_mu_);
  base::Mutex mu_;
  request::CancelFunc current_ GUARDED_BY(mu_);
  bool has_current_ GUARDED_BY(mu_) = false;
  base::clock::SteadyTime due_ GUARDED_BY(mu_);
  std::optional<base::clock::SteadyTime> timer_at_ GUARDED_BY(mu_);  // when the timer fires, if armed
  uint64_t gen_ GUARDED_BY(mu_) = 0;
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
    ThreadWatch* watch = &ctx_clock == &base::clock::RealClock::Get() ? ThreadWatch::Mine() : nullptr;
    std::pair<request::Context, request::CancelFunc> timed;
    if (watch != nullptr) {
      auto due = ctx_clock.SteadyNow() + timeout;
      timed = request::WithWatchedDeadline(base_ctx, due, &ctx_clock);
      watch->Begin(timed.second, due);
    } else {
      timed = request::WithTimeout(base_ctx, timeout, clock);
    }
    struct Unwatch {
      ThreadWatch* w;
      ~Unwatch() {
        if (w) w->End();
      }
    } unwatch{watch};
    request::Context ctx = timed.first;
    request::CancelFunc cancel = timed.second;
    if (parent) (void)contexts->Update(r, ctx);

    TimeoutWriter tw(w, ctx.Done());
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
        (void)DeadlinePool().TrySubmit(at_deadline);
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
    // The handler's context ends with its request.
    cancel();
    if (parent) (void)contexts->Update(r, *parent);
    if (thrown) std::rethrow_exception(thrown);
    if (cut) throw AbortConnection();
  };
}

}  // namespace unicorv::server::server::filters
