#include "server/server/filters/timeout.h"

#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "machinery/api/errors/errors.h"
#include "machinery/reflect/json.h"
#include "server/server/filters/abort.h"

namespace unicorv::server::server::filters {
namespace {

namespace http = base::http;
namespace request = endpoints::request;
namespace errors = machinery::api::errors;

// Serialises the handler's writes (on its thread) against the deadline (on
// the filter's thread): the client gets the handler's answer or the 504,
// never both.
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

struct Completion {
  base::Mutex mu;
  base::CondVar cv;
  bool done GUARDED_BY(mu) = false;
  // The handler returned only after its deadline had passed: it gave up,
  // and what it wrote is not a whole answer.
  bool late GUARDED_BY(mu) = false;
  std::exception_ptr thrown GUARDED_BY(mu);
};

// The thread that runs the handlers for one calling thread. A thread
// started and joined per request made every request take the C library's
// one lock on thread stacks (and map and unmap a stack), and one pool of
// threads for all made them queue on the pool's lock instead. A connection
// thread runs one request at a time and waits for its handler's end, so it
// keeps one companion, handed each handler under a lock only the two share;
// the companion ends with the connection's thread.
class Companion {
 public:
  static Companion& Mine() {
    thread_local Companion companion;
    return companion;
  }

  // Runs `fn` on the companion; the caller waits for its end (through what
  // `fn` signals) before it hands over the next.
  void Run(std::function<void()> fn) {
    base::MutexLock lock(mu_);
    task_ = std::move(fn);
    cv_.NotifyOne();
  }

 private:
  Companion() : thread_([this](std::stop_token stop) { Loop(stop); }) {}

  void Loop(std::stop_token stop) {
    base::MutexLock lock(mu_);
    for (;;) {
      if (!cv_.Wait(lock, stop, [&]() REQUIRES(mu_) { return task_ != nullptr; })) return;
      auto fn = std::move(task_);
      task_ = nullptr;
      lock.Unlock();
      fn();  // never throws: the filter's task catches
      fn = nullptr;
      lock.Lock();
    }
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::function<void()> task_ GUARDED_BY(mu_);
  std::jthread thread_;  // last: stopped and joined before the rest goes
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
    if (!parent) {
      err = errors::NewInternalError(base::Internal("no context found for request during timeout"));
    } else if (!parent->Info()) {
      err = errors::NewInternalError(base::Internal("no request info found for request during timeout"));
    } else if (long_running(r, *parent->Info())) {
      return next(r, w);
    } else {
      const auto& info = *parent->Info();
      err = errors::NewServerTimeout({info.APIGroup, info.Resource}, info.Verb, 0);
    }
    request::Context base_ctx = parent ? *parent : request::Context();
    auto timed = request::WithTimeout(base_ctx, timeout, clock);
    request::Context ctx = timed.first;
    request::CancelFunc cancel = timed.second;
    if (parent) (void)contexts->Update(r, ctx);

    TimeoutWriter tw(w, ctx.Done());
    // Shared with the handler's thread, which still holds it while it wakes
    // this one.
    auto c = std::make_shared<Completion>();
    Companion::Mine().Run([&, c] {
      std::exception_ptr thrown;
      try {
        next(r, tw);
      } catch (...) {
        thrown = std::current_exception();
      }
      bool late = base::Is(ctx.Err(), request::kDeadlineExceeded);
      base::MutexLock lock(c->mu);
      c->done = true;
      c->late = late;
      c->thrown = thrown;
      c->cv.NotifyAll();
    });
    bool finished;
    {
      base::MutexLock lock(c->mu);
      finished = c->cv.Wait(lock, ctx.Done(), [&]() REQUIRES(c->mu) { return c->done && !c->late; });
    }
    bool cut = false;
    if (!finished && base::Is(ctx.Err(), request::kDeadlineExceeded)) cut = tw.Timeout(*err);
    // The handler learns through its context that nobody waits for it any more.
    cancel();
    std::exception_ptr thrown;
    {
      base::MutexLock lock(c->mu);
      c->cv.Wait(lock, [&]() REQUIRES(c->mu) { return c->done; });
      thrown = c->thrown;
    }
    if (parent) (void)contexts->Update(r, *parent);
    if (thrown) std::rethrow_exception(thrown);
    if (cut) throw AbortConnection();
  };
}

}  // namespace unicorv::server::server::filters
