#include <gtest/gtest.h>

#include "base/http/hijack_testing.h"
#include "base/http/answer_later_testing.h"

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <sys/socket.h>

#include "base/http/answer_budget.h"
#include "base/http/ready.h"
#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "server/server/filters/abort.h"
#include "server/server/filters/answer_owner.h"
#include "server/authentication/user/user.h"
#include "server/server/filters/cors.h"
#include "server/server/filters/longrunning_limit.h"
#include "server/server/filters/maxinflight.h"
#include "server/server/filters/panic.h"
#include "server/server/filters/timeout.h"

namespace unicorv::server::server::filters {
namespace {

namespace http = base::http;
namespace request = endpoints::request;
using namespace std::chrono_literals;

// The contexts of the test's requests, as the request-context filter keeps them.
class Contexts final : public request::RequestContextMapper {
 public:
  std::optional<request::Context> Get(const http::ServerRequest& r) const override {
    base::MutexLock lock(mu_);
    auto it = m_.find(&r);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  base::Status Update(const http::ServerRequest& r, request::Context c) override {
    base::MutexLock lock(mu_);
    m_[&r] = std::move(c);
    return base::OkStatus();
  }
  // This mapper, not owned.
  std::shared_ptr<request::RequestContextMapper> Access() { return {std::shared_ptr<void>(), this}; }
  void Put(const http::ServerRequest& r, std::string verb, std::string resource = "pods") {
    auto info = std::make_shared<request::RequestInfo>();
    info->IsResourceRequest = true;
    info->Verb = std::move(verb);
    info->Resource = std::move(resource);
    info->APIVersion = "v1";
    (void)Update(r, request::WithRequestInfo(request::Context(), info));
  }
  // A resource request of `user` (no groups).
  void PutUser(const http::ServerRequest& r, const std::string& user, std::string verb, std::string resource) {
    auto info = std::make_shared<request::RequestInfo>();
    info->IsResourceRequest = true;
    info->Verb = std::move(verb);
    info->Resource = std::move(resource);
    (void)Update(r, request::WithRequestInfo(
                        request::WithUser(request::Context(),
                                          authentication::user::MakeInfo(user, "", std::vector<std::string>{})),
                        info));
  }

 private:
  mutable base::Mutex mu_;
  std::map<const http::ServerRequest*, request::Context> m_ GUARDED_BY(mu_);
};

http::ServerRequest Req(http::bh::verb method, std::string target = "/api/v1/pods") {
  return std::move(*http::MakeServerRequest(http::Request{method, target, 11}));
}

void Ok(http::ServerRequest&, http::ResponseWriter& w) {
  http::Response res{http::bh::status::ok, 11};
  res.body() = "ok";
  (void)w.Send(std::move(res));
}

// A gate a handler waits at until the test opens it.
struct Gate {
  std::promise<void> entered, open;
  std::shared_future<void> opened{open.get_future().share()};
};

TEST(MaxInFlight, FullPoolRefusesWith429WhileOtherPoolAndLongRunningAreServed) {
  Contexts ctxs;
  Gate gate;
  http::Handler slow = [&](http::ServerRequest& r, http::ResponseWriter& w) {
    if (r.path == "/slow") {
      gate.entered.set_value();
      gate.opened.wait();
    }
    Ok(r, w);
  };
  auto h = WithMaxInFlightLimit(slow, 1, 1, ctxs.Access(), BasicLongRunningRequestCheck({"watch"}, {}));
  auto first = Req(http::bh::verb::get, "/slow");
  ctxs.Put(first, "get");
  http::ResponseRecorder first_rec;
  std::thread t([&] { h(first, first_rec); });
  gate.entered.get_future().wait();

  auto second = Req(http::bh::verb::get);
  ctxs.Put(second, "list");
  http::ResponseRecorder rec;
  h(second, rec);
  EXPECT_EQ(rec.status, 429);
  EXPECT_EQ(rec.header["Retry-After"], "1");
  EXPECT_EQ(rec.body, "Too many requests, please try again later.\n");
  EXPECT_EQ(rec.header[http::bh::field::content_type], "text/plain; charset=utf-8");

  for (auto [verb, method] : {std::pair{"create", http::bh::verb::post}, {"watch", http::bh::verb::get}}) {
    auto r = Req(method);
    ctxs.Put(r, verb);
    http::ResponseRecorder other;
    h(r, other);
    EXPECT_EQ(other.status, 200) << verb;
  }
  gate.open.set_value();
  t.join();
  EXPECT_EQ(first_rec.status, 200);
  http::ResponseRecorder again;
  h(second, again);
  EXPECT_EQ(again.status, 200);
}

TEST(MaxInFlight, SlotComesBackWhenTheHandlerThrows) {
  Contexts ctxs;
  auto h = WithMaxInFlightLimit([](http::ServerRequest&, http::ResponseWriter&) { throw std::runtime_error("x"); },
                                0, 1, ctxs.Access(), {});
  auto r = Req(http::bh::verb::delete_);
  ctxs.Put(r, "delete");
  for (int i = 0; i < 3; ++i) {
    http::ResponseRecorder rec;
    EXPECT_THROW(h(r, rec), std::runtime_error);
    EXPECT_EQ(rec.status, 0);  // not refused: the slot was given back
  }
}

// An answer left for later holds its seat past the handler's return, until
// it went.
TEST(MaxInFlight, AnswerMadeLaterHoldsItsSeatUntilItWent) {
  Contexts ctxs;
  http::Handler later = [](http::ServerRequest& r, http::ResponseWriter& w) {
    if (r.path != "/later") return Ok(r, w);
    ASSERT_TRUE(http::AnswerLater(w));
  };
  auto h = WithMaxInFlightLimit(later, 0, 1, ctxs.Access(), {});
  auto first = Req(http::bh::verb::post, "/later");
  ctxs.Put(first, "create");
  http::testing::LaterRecorder first_rec;
  h(first, first_rec);
  auto second = Req(http::bh::verb::post);
  ctxs.Put(second, "create");
  http::ResponseRecorder refused;
  h(second, refused);
  EXPECT_EQ(refused.status, 429) << "the seat went back before the answer";
  ASSERT_TRUE(first_rec.later->Send(http::Response{http::bh::status::created, 11}).ok());
  http::ResponseRecorder served;
  h(second, served);
  EXPECT_EQ(served.status, 200) << "the seat never came back";
}

// Four users whose requests hang fill their own shares of the seats, not
// the pool: an administrator, a component and a fifth user still get one.
TEST(MaxInFlight, UsersThatFillTheirSharesLeaveSeatsForOthers) {
  constexpr int kSeats = 64;
  const int share = InFlightPerUser(kSeats);
  Contexts ctxs;
  Gate gate;
  std::atomic<int> entered{0}, done{0};
  http::Handler hang = [&](http::ServerRequest& r, http::ResponseWriter& w) {
    if (r.path == "/hang") {
      entered.fetch_add(1);
      gate.opened.wait();
    }
    Ok(r, w);
  };
  auto h = WithMaxInFlightLimit(hang, kSeats, kSeats, ctxs.Access(), {});
  auto as = [&](http::ServerRequest& r, const std::string& user, std::vector<std::string> groups = {}) {
    auto info = std::make_shared<request::RequestInfo>();
    info->IsResourceRequest = true;
    info->Verb = "get";
    (void)ctxs.Update(r, request::WithRequestInfo(
                             request::WithUser(request::Context(), authentication::user::MakeInfo(user, "", std::move(groups))),
                             info));
  };
  struct Held {
    http::ServerRequest r = Req(http::bh::verb::get, "/hang");
    http::ResponseRecorder rec;
    std::thread t;
  };
  std::vector<std::unique_ptr<Held>> held;
  // Together they ask for every seat.
  for (int u = 0; u < 4; ++u) {
    for (int i = 0; i < kSeats / 4; ++i) {
      auto x = std::make_unique<Held>();
      as(x->r, "user" + std::to_string(u));
      x->t = std::thread([&h, &done, p = x.get()] {
        h(p->r, p->rec);
        done.fetch_add(1);
      });
      held.push_back(std::move(x));
    }
  }
  // Each request is refused at once or waits at the gate.
  while (done.load() + entered.load() < kSeats) std::this_thread::yield();
  EXPECT_EQ(entered.load(), 4 * share);
  for (auto& x : held) EXPECT_TRUE(x->rec.status == 0 || x->rec.status == 429);
  const std::vector<std::pair<std::string, std::vector<std::string>>> others = {
      {"admin", {"system:masters"}}, {"system:corv-scheduler", {}}, {"user4", {}}};
  for (const auto& [user, groups] : others) {
    auto r = Req(http::bh::verb::get);
    as(r, user, groups);
    http::ResponseRecorder rec;
    h(r, rec);
    EXPECT_EQ(rec.status, 200) << user;
  }
  gate.open.set_value();
  for (auto& x : held) x->t.join();
}

TEST(MaxInFlight, ChainWithoutContextOrInfoIs500) {
  Contexts ctxs;
  auto h = WithMaxInFlightLimit(Ok, 1, 1, ctxs.Access(), {});
  auto r = Req(http::bh::verb::get, "/a%20b?x=\"1\"");
  http::ResponseRecorder rec;
  h(r, rec);
  EXPECT_EQ(rec.status, 500);
  EXPECT_EQ(rec.body, "Internal Server Error: \"/a%20b?x=\\\"1\\\"\"\n");
  (void)ctxs.Update(r, request::Context());
  http::ResponseRecorder rec2;
  h(r, rec2);
  EXPECT_EQ(rec2.status, 500);
}

// The handler and the deadline's answer both start at the deadline; the
// handler waits until its writer has been marked timed out.
void WaitTimedOut(http::ResponseWriter& w) {
  while (!base::Is(w.WriteChunk(""), kHandlerTimeout)) std::this_thread::yield();
}

class TimeoutTest : public ::testing::Test {
 protected:
  // A create served by `h` under the filter on the test clock, answered
  // into `rec`.
  void ServeCreate(http::Handler h, http::testing::LaterRecorder& rec) {
    auto timed = WithTimeoutForNonLongRunningRequests(std::move(h), ctxs_.Access(),
                                                      BasicLongRunningRequestCheck({"watch"}, {}), &clock_);
    auto r = Req(http::bh::verb::post);
    ctxs_.Put(r, "create");
    timed(r, rec);
  }

  base::clock::FakeClock clock_;
  Contexts ctxs_;
};

TEST_F(TimeoutTest, SilentHandlerGets504AndIsCancelledAndAwaited) {
  Gate gate;
  std::atomic<bool> handler_returned{false};
  base::Status late_write;
  auto access = ctxs_.Access();
  http::Handler stuck = [&](http::ServerRequest& r, http::ResponseWriter& w) {
    auto ctx = access->Get(r);
    gate.entered.set_value();
    base::Mutex mu;
    base::CondVar cv;
    base::MutexLock lock(mu);
    cv.Wait(lock, ctx->Done(), [] { return false; });
    EXPECT_TRUE(base::Is(ctx->Err(), request::kDeadlineExceeded));
    WaitTimedOut(w);
    late_write = w.Send(http::Response{http::bh::status::ok, 11});
    handler_returned = true;
  };
  auto h = WithTimeoutForNonLongRunningRequests(stuck, access, BasicLongRunningRequestCheck({"watch"}, {}), &clock_);
  auto r = Req(http::bh::verb::get);
  ctxs_.Put(r, "list");
  http::ResponseRecorder rec;
  std::thread t([&] { h(r, rec); });
  gate.entered.get_future().wait();
  clock_.Step(60s);
  t.join();
  EXPECT_TRUE(handler_returned);
  EXPECT_TRUE(base::Is(late_write, kHandlerTimeout));
  EXPECT_EQ(rec.status, 504);
  EXPECT_NE(rec.body.find("\"reason\":\"ServerTimeout\""), std::string::npos) << rec.body;
  EXPECT_NE(rec.body.find("\"code\":500"), std::string::npos) << rec.body;
  EXPECT_NE(rec.body.find("The list operation against pods could not be completed at this time, please try again."),
            std::string::npos)
      << rec.body;
  EXPECT_EQ(rec.body.back(), '\n');
}

TEST_F(TimeoutTest, BegunAnswerIsCutAtTheDeadline) {
  Gate gate;
  auto access = ctxs_.Access();
  http::Handler streams = [&](http::ServerRequest& r, http::ResponseWriter& w) {
    ASSERT_TRUE(w.StartStream(200, {}).ok());
    auto ctx = access->Get(r);
    gate.entered.set_value();
    base::Mutex mu;
    base::CondVar cv;
    base::MutexLock lock(mu);
    cv.Wait(lock, ctx->Done(), [] { return false; });
    WaitTimedOut(w);
    EXPECT_TRUE(base::Is(w.WriteChunk("late"), kHandlerTimeout));
  };
  auto h = WithTimeoutForNonLongRunningRequests(streams, access, BasicLongRunningRequestCheck({"watch"}, {}), &clock_);
  auto r = Req(http::bh::verb::get);
  ctxs_.Put(r, "get");
  http::ResponseRecorder rec;
  std::exception_ptr ex;
  std::thread t([&] {
    try {
      h(r, rec);
    } catch (...) {
      ex = std::current_exception();
    }
  });
  gate.entered.get_future().wait();
  clock_.Step(60s);
  t.join();
  ASSERT_TRUE(ex);
  EXPECT_THROW(std::rethrow_exception(ex), AbortConnection);
  EXPECT_EQ(rec.status, 200);
  EXPECT_TRUE(rec.body.empty());
}

// A handler that returns only after its deadline passed, whether or not the
// deadline's answer ran meanwhile: a silent one gets the 504, one that had
// begun its answer is cut; never both answers.
TEST_F(TimeoutTest, HandlerReturningAfterItsDeadline) {
  struct Case {
    const char* name;
    bool begun;
  };
  for (const Case& c : {Case{"silent", false}, Case{"begun", true}}) {
    SCOPED_TRACE(c.name);
    auto access = ctxs_.Access();
    http::Handler h0 = [&](http::ServerRequest&, http::ResponseWriter& w) {
      if (c.begun) ASSERT_TRUE(w.StartStream(200, {}).ok());
      clock_.Step(60s);  // the deadline passes inside the handler
    };
    auto h = WithTimeoutForNonLongRunningRequests(h0, access, BasicLongRunningRequestCheck({"watch"}, {}), &clock_);
    auto r = Req(http::bh::verb::get);
    ctxs_.Put(r, "get");
    http::ResponseRecorder rec;
    if (c.begun) {
      EXPECT_THROW(h(r, rec), AbortConnection);
      EXPECT_EQ(rec.status, 200);
    } else {
      h(r, rec);
      EXPECT_EQ(rec.status, 504);
      EXPECT_NE(rec.body.find("\"reason\":\"ServerTimeout\""), std::string::npos) << rec.body;
    }
  }
}

// On the real clock one thread's requests share one timer: a request that
// began after a quicker one armed it still ends at its own deadline, not
// before; a chain nested in another on the same thread keeps its own.
// An answer left for later is the handler's when it comes before the
// deadline, the 504 when it does not (the handler's Send then fails); the
// handler's context ends with the answer, not at the handler's return.
TEST_F(TimeoutTest, AnswerMadeLaterIsTheHandlersOrThe504AtTheDeadline) {
  for (bool in_time : {true, false}) {
    SCOPED_TRACE(in_time ? "in time" : "late");
    auto access = ctxs_.Access();
    std::shared_ptr<http::LaterAnswer> later;
    std::optional<request::Context> ctx;
    http::Handler h0 = [&](http::ServerRequest& r, http::ResponseWriter& w) {
      ctx = access->Get(r);
      later = http::AnswerLater(w);
    };
    http::testing::LaterRecorder rec;
    ServeCreate(h0, rec);
    ASSERT_TRUE(later);
    ASSERT_TRUE(ctx);
    EXPECT_TRUE(ctx->Err().ok()) << "the context ended at the handler's return";
    if (in_time) {
      ASSERT_TRUE(later->Send(http::Response{http::bh::status::created, 11}).ok());
      EXPECT_EQ(rec.later->WaitSent()->result_int(), 201);
      EXPECT_TRUE(base::Is(ctx->Err(), request::kCanceled)) << "the context outlived its answer";
      clock_.Step(60s);
      EXPECT_EQ(rec.later->WaitSent()->result_int(), 201);
      continue;
    }
    clock_.Step(60s);
    auto sent = rec.later->WaitSent();
    ASSERT_TRUE(sent) << "no answer at the deadline";
    EXPECT_EQ(sent->result_int(), 504);
    EXPECT_NE(sent->body().find("\"reason\":\"ServerTimeout\""), std::string::npos) << sent->body();
    EXPECT_NE(sent->body().find("The create operation against pods could not be completed at this time"),
              std::string::npos)
        << sent->body();
    EXPECT_TRUE(base::Is(ctx->Err(), request::kDeadlineExceeded));
    EXPECT_TRUE(base::Is(later->Send(http::Response{http::bh::status::created, 11}), kHandlerTimeout));
  }
}

// A handler that leaves its answer for later may hand the filter an earlier
// deadline of its own (a write's time-out): the filter's timer ends it then,
// and the request's 504 still comes at the request's deadline; once the
// answer went, neither fires. On the test clock and on the real one, where
// the one timer is armed again for the request's deadline.
TEST_F(TimeoutTest, AnEarlierDeadlineOfTheHandlersGoesOnTheFiltersTimer) {
  for (bool in_time : {true, false}) {
    SCOPED_TRACE(in_time ? "in time" : "late");
    std::shared_ptr<http::LaterAnswer> later;
    std::atomic<int> expired{0};
    http::Handler h0 = [&](http::ServerRequest&, http::ResponseWriter& w) {
      later = http::AnswerLater(w);
      ASSERT_TRUE(later);
      EXPECT_TRUE(later->ExpireWith(clock_, clock_.SteadyNow() + 10s, [&] { ++expired; }));
      EXPECT_FALSE(later->ExpireWith(clock_, clock_.SteadyNow() + 5s, [] {})) << "taken once";
    };
    http::testing::LaterRecorder rec;
    ServeCreate(h0, rec);
    ASSERT_TRUE(later);
    if (in_time) {
      ASSERT_TRUE(later->Send(http::Response{http::bh::status::created, 11}).ok());
      clock_.Step(60s);
      EXPECT_EQ(rec.later->WaitSent()->result_int(), 201);
      EXPECT_EQ(expired.load(), 0) << "expired after its answer";
      continue;
    }
    clock_.Step(9s);
    EXPECT_EQ(expired.load(), 0);
    clock_.Step(1s);
    EXPECT_EQ(expired.load(), 1);
    EXPECT_FALSE(rec.later->sent()) << "the request's deadline is later";
    clock_.Step(50s);
    auto sent = rec.later->WaitSent();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->result_int(), 504);
    EXPECT_EQ(expired.load(), 1);
  }
}

TEST(TimeoutRealClock, AnEarlierDeadlineOfTheHandlersThenTheRequestsOnOneTimer) {
  using Clock = std::chrono::steady_clock;
  Contexts ctxs;
  auto access = ctxs.Access();
  auto& real = base::clock::RealClock::Get();
  std::shared_ptr<http::LaterAnswer> later;
  base::Mutex mu;
  base::CondVar cv;
  std::optional<Clock::time_point> expired_at;
  const auto start = Clock::now();
  http::Handler h0 = [&](http::ServerRequest&, http::ResponseWriter& w) {
    later = http::AnswerLater(w);
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->ExpireWith(real, real.SteadyNow() + 100ms, [&] {
      base::MutexLock lock(mu);
      expired_at = Clock::now();
      cv.NotifyAll();
    }));
  };
  auto h = WithTimeoutForNonLongRunningRequests(h0, access, BasicLongRunningRequestCheck({"watch"}, {}), nullptr,
                                                300ms);
  std::thread([&] {
    auto r = Req(http::bh::verb::post);
    ctxs.Put(r, "create");
    http::testing::LaterRecorder rec;
    h(r, rec);
    {
      base::MutexLock lock(mu);
      ASSERT_TRUE(cv.WaitUntil(lock, Clock::now() + 10s, [&]() REQUIRES(mu) { return expired_at.has_value(); }))
          << "the handler's deadline never came";
      EXPECT_GE(*expired_at - start, 100ms);
    }
    auto sent = rec.later->WaitSent();
    ASSERT_TRUE(sent) << "no answer at the request's deadline";
    EXPECT_EQ(sent->result_int(), 504);
    EXPECT_GE(Clock::now() - start, 300ms);
  }).join();
}

TEST(TimeoutRealClock, EachRequestEndsAtItsOwnDeadline) {
  using Clock = std::chrono::steady_clock;
  Contexts ctxs;
  auto access = ctxs.Access();
  auto check = BasicLongRunningRequestCheck({"watch"}, {});
  http::Handler wait_for_end = [&](http::ServerRequest& r, http::ResponseWriter&) {
    auto ctx = access->Get(r);
    base::Mutex mu;
    base::CondVar cv;
    base::MutexLock lock(mu);
    cv.Wait(lock, ctx->Done(), [] { return false; });
    EXPECT_TRUE(base::Is(ctx->Err(), request::kDeadlineExceeded));
  };
  auto quick = WithTimeoutForNonLongRunningRequests(Ok, access, check, nullptr, 100ms);
  auto stuck = WithTimeoutForNonLongRunningRequests(wait_for_end, access, check, nullptr, 400ms);
  auto inner = WithTimeoutForNonLongRunningRequests(wait_for_end, access, check, nullptr, 200ms);
  auto outer = WithTimeoutForNonLongRunningRequests(
      [&](http::ServerRequest& r, http::ResponseWriter& w) {
        auto q = Req(http::bh::verb::get);
        ctxs.Put(q, "get");
        http::ResponseRecorder in;
        inner(q, in);
        EXPECT_EQ(in.status, 504);
        (void)w.Send(http::Response{http::bh::status::ok, 11});
      },
      access, check, nullptr, 30s);
  std::thread([&] {
    auto r = Req(http::bh::verb::get);
    ctxs.Put(r, "get");
    http::ResponseRecorder first;
    quick(r, first);
    EXPECT_EQ(first.status, 200);
    http::ResponseRecorder second;
    const auto start = Clock::now();
    stuck(r, second);
    EXPECT_EQ(second.status, 504);
    EXPECT_GE(Clock::now() - start, 400ms);
    http::ResponseRecorder nested;
    outer(r, nested);
    EXPECT_EQ(nested.status, 200);
  }).join();
}

// Every handler runs on the request's own thread, timed or long-running, and
// its exceptions reach the caller.
TEST_F(TimeoutTest, FastHandlerAndLongRunningPassAndExceptionsReachTheCaller) {
  auto long_running = BasicLongRunningRequestCheck({"watch"}, {"log"});
  std::thread::id ran_on;
  http::Handler h0 = [&](http::ServerRequest& r, http::ResponseWriter& w) {
    ran_on = std::this_thread::get_id();
    if (r.path == "/throw") throw std::runtime_error("boom");
    Ok(r, w);
  };
  auto h = WithTimeoutForNonLongRunningRequests(h0, ctxs_.Access(), long_running, &clock_);
  auto fast = Req(http::bh::verb::get);
  ctxs_.Put(fast, "get");
  http::ResponseRecorder rec;
  h(fast, rec);
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  auto watch = Req(http::bh::verb::get);
  ctxs_.Put(watch, "watch");
  http::ResponseRecorder wrec;
  h(watch, wrec);
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  auto log = Req(http::bh::verb::get);
  ctxs_.Put(log, "get");
  {
    auto info = std::make_shared<request::RequestInfo>(*ctxs_.Get(log)->Info());
    info->Subresource = "log";
    (void)ctxs_.Update(log, request::WithRequestInfo(request::Context(), info));
  }
  h(log, wrec);
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  auto boom = Req(http::bh::verb::get, "/throw");
  ctxs_.Put(boom, "get");
  http::ResponseRecorder brec;
  EXPECT_THROW(h(boom, brec), std::runtime_error);
}

TEST(CORS, PreflightFromAListedOriginIsAnswered204AndOthersPassUntouched) {
  int reached = 0;
  http::Handler next = [&](http::ServerRequest& r, http::ResponseWriter& w) {
    ++reached;
    Ok(r, w);
  };
  auto h = WithCORS(next, {"https://example\\.com", "http://localhost(:[0-9]+)?"}, {}, {}, {}, "true");
  struct Case {
    http::bh::verb method;
    std::string origin;
    bool allowed;
    int status;
  } cases[] = {
      {http::bh::verb::options, "https://example.com", true, 204},
      {http::bh::verb::options, "http://localhost:8080", true, 204},
      {http::bh::verb::get, "https://example.com", true, 200},
      // Anchored: a pattern inside a longer origin does not allow it.
      {http::bh::verb::options, "https://example.com.evil.net", false, 200},
      {http::bh::verb::options, "https://evil-https://example.com", false, 200},
      {http::bh::verb::get, "", false, 200},
  };
  for (const auto& c : cases) {
    auto r = Req(c.method);
    if (!c.origin.empty()) r.msg.set(http::bh::field::origin, c.origin);
    http::ResponseRecorder rec;
    int before = reached;
    h(r, rec);
    EXPECT_EQ(rec.status, c.status) << c.origin;
    EXPECT_EQ(reached - before, c.status == 204 ? 0 : 1) << c.origin;
    if (c.allowed) {
      EXPECT_EQ(rec.header["Access-Control-Allow-Origin"], c.origin);
      EXPECT_EQ(rec.header["Access-Control-Allow-Methods"], "POST, GET, OPTIONS, PUT, DELETE, PATCH");
      EXPECT_EQ(rec.header["Access-Control-Allow-Headers"],
                "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, X-Requested-With, "
                "If-Modified-Since");
      EXPECT_EQ(rec.header["Access-Control-Expose-Headers"], "Date");
      EXPECT_EQ(rec.header["Access-Control-Allow-Credentials"], "true");
    } else {
      EXPECT_EQ(rec.header.find("Access-Control-Allow-Origin"), rec.header.end()) << c.origin;
      EXPECT_EQ(rec.header.find("Access-Control-Allow-Credentials"), rec.header.end()) << c.origin;
    }
  }
}

// Through the CORS and panic filters an answer left for later carries the
// CORS headers, and a throw in its posted work answers 500.
TEST(CORS, AnswerMadeLaterCarriesTheHeadersAndItsWorkIsGuarded) {
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "answers");
    http::Handler h0 = [&](http::ServerRequest&, http::ResponseWriter& w) {
      auto later = http::AnswerLater(w);
      ASSERT_TRUE(later);
      later->Post([later, throws] {
        if (throws) throw std::runtime_error("boom");
        (void)later->Send(http::Response{http::bh::status::created, 11});
      });
    };
    auto h = WithPanicRecovery(WithCORS(h0, {"http://example\\.com"}, {}, {}, {}, "true"));
    auto r = Req(http::bh::verb::post);
    r.msg.set(http::bh::field::origin, "http://example.com");
    http::testing::LaterRecorder rec;
    h(r, rec);
    auto sent = rec.later->WaitSent();
    ASSERT_TRUE(sent);
    if (throws) {
      EXPECT_EQ(sent->result_int(), 500);
      EXPECT_NE(sent->body().find("This request caused apisever to panic"), std::string::npos) << sent->body();
    } else {
      EXPECT_EQ(sent->result_int(), 201);
      EXPECT_EQ((*sent)["Access-Control-Allow-Origin"], "http://example.com");
    }
  }
}

// Every request leaves one request line at verbosity 2: a whole answer as
// the handler returns, an answer made later once it went out, with the
// status it went out with; below verbosity 2 none.
TEST(PanicRecovery, WritesTheRequestLineOfEveryRequest) {
  struct Case {
    const char* name;
    bool later;
    int verbosity;
    const char* line;  // the line after its latency, or null for none
  };
  const Case cases[] = {
      {"whole answer", false, 2, " 200 [[probe/1] 10.0.0.7:4000]"},
      {"answer made later", true, 2, " 201 [[probe/1] 10.0.0.7:4000]"},
      {"below verbosity 2", false, 1, nullptr},
  };
  const int was = base::Verbosity();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::SetVerbosity(c.verbosity);
    base::testing::LogCapture logs;
    auto h = WithPanicRecovery([&](http::ServerRequest& r, http::ResponseWriter& w) {
      if (!c.later) return Ok(r, w);
      auto later = http::AnswerLater(w);
      ASSERT_TRUE(later);
      later->Post([later] { (void)later->Send(http::Response{http::bh::status::created, 11}); });
    });
    auto r = Req(http::bh::verb::get);
    r.msg.set(http::bh::field::user_agent, "probe/1");
    r.conn.remote_addr = "10.0.0.7:4000";
    http::testing::LaterRecorder rec;
    h(r, rec);
    if (c.line != nullptr) {
      // An answer made later is logged once it is over, after it was sent.
      const std::string_view want = c.line;
      EXPECT_TRUE(logs.WaitForMatch([&](const std::string& l) { return l.ends_with(want); }, 30s));
    }
    std::vector<std::string> lines;
    for (const std::string& l : logs.Lines()) {
      if (l.starts_with("GET /api/v1/pods: (")) lines.push_back(l.substr(l.find(')') + 1));
    }
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
  }
  base::SetVerbosity(was);
}

TEST(CORSDeathTest, BadPatternIsFatal) {
  EXPECT_EXIT(WithCORS(Ok, {"("}, {}, {}, {}, "true"), ::testing::ExitedWithCode(255), "");
}

TEST(PanicRecovery, ThrowingHandlerGets500AndBegunAnswerIsCut) {
  auto h = WithPanicRecovery([](http::ServerRequest& r, http::ResponseWriter& w) {
    if (r.path == "/stream") (void)w.StartStream(200, {});
    throw std::runtime_error("boom");
  });
  auto r = Req(http::bh::verb::get, "/x");
  http::ResponseRecorder rec;
  h(r, rec);
  EXPECT_EQ(rec.status, 500);
  EXPECT_EQ(rec.body, "This request caused apisever to panic. Look in log for details.\n");
  auto s = Req(http::bh::verb::get, "/stream");
  http::ResponseRecorder srec;
  EXPECT_THROW(h(s, srec), AbortConnection);
}

}  // namespace
}  // namespace unicorv::server::server::filters

namespace unicorv::server::server::filters {
namespace {

TEST_F(TimeoutTest, TakeOverPassesThroughTheFiltersAndIsNotAnsweredAt504) {
  auto access = ctxs_.Access();
  http::Handler upgrade = [&](http::ServerRequest&, http::ResponseWriter& w) {
    auto conn = w.Hijack();
    ASSERT_TRUE(conn.ok());
    EXPECT_TRUE(base::Is(w.Send(http::Response{http::bh::status::ok, 11}), kHijacked));
  };
  auto chain = WithPanicRecovery(WithCORS(upgrade, {"https://a\\.example"}, {}, {}, {}, "true"));
  auto h = WithTimeoutForNonLongRunningRequests(chain, access, BasicLongRunningRequestCheck({"watch"}, {}), &clock_);
  auto r = Req(http::bh::verb::get);
  r.msg.set(http::bh::field::origin, "https://a.example");
  ctxs_.Put(r, "get");
  http::testing::HijackingRecorder rec;
  h(r, rec);
  EXPECT_EQ(rec.status, 0);  // the taker answers on the connection itself
}

}  // namespace
}  // namespace unicorv::server::server::filters

namespace unicorv::server::server::filters {
namespace {

// Each user holds at most the limit of long-running requests; a taken-over
// connection keeps its slot until it is dropped, short requests and other
// users pass, and the refusal is a 429 that names the user. The filter runs
// inside the panic filter, whose logger wraps the writer, as in the server.
TEST(LongRunningPerUser, LimitHoldsWhileConnectionsAreHeldAndComesBackWhenDropped) {
  Contexts ctxs;
  std::vector<std::unique_ptr<http::HijackedConn>> held;
  http::Handler h = WithPanicRecovery(WithLongRunningLimitPerUser(
      [&](http::ServerRequest& r, http::ResponseWriter& w) {
        if (r.path == "/exec") {
          auto c = w.Hijack();
          ASSERT_TRUE(c.ok());
          held.push_back(std::move(*c));
          return;
        }
        Ok(r, w);
      },
      2, ctxs.Access(), BasicLongRunningRequestCheck({"watch"}, {"exec"})));
  auto serve = [&](const std::string& user, const std::string& verb, const std::string& path,
                   const std::string& sub = "", std::vector<std::string> groups = {}) {
    auto r = Req(http::bh::verb::get, path);
    auto info = std::make_shared<request::RequestInfo>();
    info->IsResourceRequest = true;
    info->Verb = verb;
    info->Resource = "pods";
    info->Subresource = sub;
    (void)ctxs.Update(r, request::WithRequestInfo(
                             request::WithUser(request::Context(), authentication::user::MakeInfo(user, "", std::move(groups))),
                             info));
    http::testing::HijackingRecorder rec;
    h(r, rec);
    return rec;
  };
  EXPECT_EQ(serve("alice", "get", "/exec", "exec").status, 0);
  EXPECT_EQ(serve("alice", "create", "/exec", "exec").status, 0);
  ASSERT_EQ(held.size(), 2u);
  auto refused = serve("alice", "watch", "/w");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header["Retry-After"], "1");
  EXPECT_NE(refused.body.find("for user \"alice\": at most 2 at once"), std::string::npos) << refused.body;
  EXPECT_EQ(serve("alice", "get", "/pod").status, 200);
  // Administrators are not counted.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(serve("root", "get", "/exec", "exec", {"system:masters"}).status, 0);
  held.resize(2);
  EXPECT_EQ(serve("bob", "watch", "/w").status, 200);
  // A watch that returned gave its slot back: bob still has both.
  EXPECT_EQ(serve("bob", "watch", "/w").status, 200);
  EXPECT_EQ(serve("bob", "watch", "/w").status, 200);
  held.pop_back();
  EXPECT_EQ(serve("alice", "watch", "/w").status, 200);
  EXPECT_EQ(serve("alice", "get", "/exec", "exec").status, 0);
  EXPECT_EQ(serve("alice", "watch", "/w").status, 429);
  held.clear();
  EXPECT_EQ(serve("alice", "watch", "/w").status, 200);
}

// Users together hold at most eight times one user's limit: six users
// holding their limit fill what users share, less its last part, which a
// user holding few still finds; a component finds the quarter kept for it.
TEST(LongRunningPerUser, UsersTogetherLeaveAFewAndTheComponentsTheirs) {
  Contexts ctxs;
  std::vector<std::unique_ptr<http::HijackedConn>> held;
  http::Handler h = WithPanicRecovery(WithLongRunningLimitPerUser(
      [&](http::ServerRequest&, http::ResponseWriter& w) {
        auto c = w.Hijack();
        ASSERT_TRUE(c.ok());
        held.push_back(std::move(*c));
      },
      4, ctxs.Access(), BasicLongRunningRequestCheck({"watch"}, {})));
  auto serve = [&](const std::string& user) {
    auto r = Req(http::bh::verb::get, "/w");
    ctxs.PutUser(r, user, "watch", "pods");
    http::testing::HijackingRecorder rec;
    h(r, rec);
    return rec;
  };
  // 32 in all, 8 kept: the users share 24, of which the last 11 are for a
  // user holding one at most.
  int taken = 0;
  std::string refusal;
  for (int u = 0; u < 6; ++u) {
    for (int i = 0; i < 4; ++i) {
      auto rec = serve("user-" + std::to_string(u));
      if (rec.status == 0) {
        ++taken;
      } else {
        EXPECT_EQ(rec.status, 429);
        EXPECT_EQ(rec.header["Retry-After"], "1");
        refusal = rec.body;
      }
    }
  }
  EXPECT_EQ(taken, 13 + 2) << "users holding many took past the shared part less its last";
  EXPECT_NE(refusal.find("on the server"), std::string::npos) << refusal;
  for (int u = 6; u < 15; ++u) EXPECT_EQ(serve("user-" + std::to_string(u)).status, 0) << "user " << u;
  EXPECT_EQ(serve("user-15").status, 429) << "the users took past what they share";
  for (int i = 0; i < 8; ++i) EXPECT_EQ(serve("system:corv-scheduler").status, 0) << "component's " << i;
  EXPECT_EQ(serve("system:corv-scheduler").status, 429) << "a component took past the whole";
  held.clear();
  EXPECT_EQ(serve("user-0").status, 0) << "the places did not come back";
}

// A counted user's taken-over connection that its loop drives stays so
// through the slot it holds (a WebSocket watch or a proxied stream then
// waits on no thread), and still holds the slot until it is dropped.
TEST(LongRunningPerUser, ATakenOverConnectionKeepsItsLoop) {
  struct LoopRecorder final : http::ResponseRecorder {
    base::Result<std::unique_ptr<http::HijackedConn>> Hijack() override {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return base::Internal("socketpair");
      peer = sv[1];
      return http::AdoptSocket(sv[0], "peer");
    }
    int peer = -1;
  };
  Contexts ctxs;
  std::unique_ptr<http::HijackedConn> held;
  http::Handler h = WithLongRunningLimitPerUser(
      [&](http::ServerRequest&, http::ResponseWriter& w) {
        auto c = w.Hijack();
        ASSERT_TRUE(c.ok());
        held = std::move(*c);
      },
      1, ctxs.Access(), BasicLongRunningRequestCheck({"watch"}, {}));
  auto serve = [&] {
    auto r = Req(http::bh::verb::get, "/w");
    auto info = std::make_shared<request::RequestInfo>();
    info->IsResourceRequest = true;
    info->Verb = "watch";
    info->Resource = "pods";
    (void)ctxs.Update(r, request::WithRequestInfo(
                             request::WithUser(request::Context(), authentication::user::MakeInfo("alice", "", std::vector<std::string>{})), info));
    LoopRecorder rec;
    h(r, rec);
    if (rec.peer >= 0) ::close(rec.peer);
    return rec.status;
  };
  EXPECT_EQ(serve(), 0);
  ASSERT_NE(held, nullptr);
  EXPECT_NE(http::AsReady(*held), nullptr) << "the slot's wrapper hides the connection's loop";
  EXPECT_EQ(serve(), 429);
  held.reset();
  EXPECT_EQ(serve(), 0);
}

// Lists of one user are made a few at a time: one more waits for a turn,
// then is refused; other users and other verbs pass meanwhile.
TEST(AnswerOwner, OneUsersListsAreMadeAFewAtATime) {
  Contexts ctxs;
  Gate gate;
  http::Handler h = WithAnswerOwner(
      [&](http::ServerRequest& r, http::ResponseWriter& w) {
        if (r.path == "/slow") {
          gate.entered.set_value();
          gate.opened.wait();
        }
        Ok(r, w);
      },
      ctxs.Access(), 1);
  auto serve = [&](const std::string& user, const std::string& verb, const std::string& path) {
    auto r = Req(http::bh::verb::get, path);
    ctxs.PutUser(r, user, verb, "configmaps");
    http::ResponseRecorder rec;
    h(r, rec);
    return rec;
  };
  http::ResponseRecorder first;
  std::thread t([&] { first = serve("alice", "list", "/slow"); });
  gate.entered.get_future().wait();
  auto refused = serve("alice", "list", "/l");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header["Retry-After"], "1");
  EXPECT_EQ(refused.body, TooManyListsAtOnce().body()) << "worded as another bound's";
  EXPECT_EQ(serve("bob", "list", "/l").status, 200);
  EXPECT_EQ(serve("alice", "get", "/l").status, 200);
  EXPECT_EQ(serve("alice", "watch", "/l").status, 200);
  gate.open.set_value();
  t.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(serve("alice", "list", "/l").status, 200);
}

// A list answered later (one waiting for the watch cache) holds its turn
// until its answer went out, not only while its handler runs.
TEST(AnswerOwner, AListAnsweredLaterKeepsItsTurnUntilItsAnswer) {
  Contexts ctxs;
  std::shared_ptr<http::LaterAnswer> kept;
  http::Handler h = WithAnswerOwner(
      [&](http::ServerRequest& r, http::ResponseWriter& w) {
        if (r.path == "/later" && (kept = http::AnswerLater(w))) return;
        Ok(r, w);
      },
      ctxs.Access(), 1);
  auto list = [&](const std::string& path, http::ResponseRecorder& rec) {
    auto r = Req(http::bh::verb::get, path);
    ctxs.PutUser(r, "alice", "list", "configmaps");
    h(r, rec);
  };
  http::testing::LaterRecorder waiting;
  list("/later", waiting);
  ASSERT_TRUE(kept);
  http::ResponseRecorder refused;
  list("/l", refused);
  EXPECT_EQ(refused.status, 429);
  ASSERT_TRUE(kept->Send(http::PlainError(200, "ok")).ok());
  http::ResponseRecorder next;
  list("/l", next);
  EXPECT_EQ(next.status, 200);
}

// A list whose answer passes through from another server (a proxy's) lets
// its turn go at once, made here or later: the user's next list is made
// while it still waits.
TEST(AnswerOwner, AListPassedThroughLetsItsTurnGo) {
  auto mapper = request::NewRequestContextMapper();
  base::clock::FakeClock clock;
  std::vector<std::shared_ptr<http::LaterAnswer>> proxied;
  http::Handler inner = WithAnswerOwner(
      [&](http::ServerRequest& r, http::ResponseWriter& w) {
        if (r.path == "/proxied") {
          LetListTurnGo();
          if (auto later = http::AnswerLater(w)) return proxied.push_back(later);
        }
        (void)w.Send(http::PlainError(200, "ok"));
      },
      mapper, 1, clock);
  http::Handler h = request::WithRequestContext(
      [&](http::ServerRequest& r, http::ResponseWriter& w) {
        auto info = std::make_shared<request::RequestInfo>();
        info->IsResourceRequest = true;
        info->Verb = "list";
        info->Resource = "things";
        (void)mapper->Update(r, request::WithRequestInfo(
                                    request::WithUser(request::Context(), authentication::user::MakeInfo(
                                                                              "alice", "", std::vector<std::string>{})),
                                    info));
        inner(r, w);
      },
      mapper);
  auto list = [&](const std::string& path, http::testing::LaterRecorder& rec) {
    auto r = Req(http::bh::verb::get, path);
    h(r, rec);
  };
  http::testing::LaterRecorder first, second, local;
  list("/proxied", first);
  list("/proxied", second);  // would wait for the first's turn
  ASSERT_EQ(proxied.size(), 2u) << "a proxied list waited for a turn";
  list("/l", local);
  EXPECT_EQ(local.status, 200) << "the user's own list waited behind the proxied ones";
  for (auto& p : proxied) ASSERT_TRUE(p->Send(http::PlainError(200, "ok")).ok());
}

// A list past its user's turns, or a request past its user's part of the
// answer budget, waits holding no thread: its handler call returns at once,
// and the rest of the chain runs on a copy of the request, with the
// request's context, once there is room; one that finds none within the
// wait is refused.
TEST(AnswerOwner, AWaitForRoomHoldsNoThread) {
  auto mapper = request::NewRequestContextMapper();
  base::clock::FakeClock clock;
  std::shared_ptr<http::LaterAnswer> kept;
  std::atomic<int> served{0};
  http::Handler inner = WithAnswerOwner(
      [&](http::ServerRequest& r, http::ResponseWriter& w) {
        auto ctx = mapper->Get(r);
        ASSERT_TRUE(ctx && ctx->User());
        if (r.path == "/later" && (kept = http::AnswerLater(w))) return;
        served++;
        http::Response res{http::bh::status::ok, 11};
        res.body() = ctx->User()->GetName() + " " + r.path;
        (void)w.Send(std::move(res));
      },
      mapper, 1, clock, BasicLongRunningRequestCheck({"watch"}, {}));
  auto budget = http::AnswerBudget::New({.total = 1000, .per_owner = 100});
  std::map<std::string, std::string> user_of;  // path -> user
  http::Handler h = request::WithRequestContext(
      [&](http::ServerRequest& r, http::ResponseWriter& w) {
        auto info = std::make_shared<request::RequestInfo>();
        info->IsResourceRequest = true;
        info->Verb = r.path == "/get" ? "get" : r.path == "/watch" ? "watch" : "list";
        info->Resource = "configmaps";
        (void)mapper->Update(r, request::WithRequestInfo(
                                    request::WithUser(request::Context(), authentication::user::MakeInfo(
                                                                              user_of[r.path], "", std::vector<std::string>{})),
                                    info));
        http::internal::OwnerScope owner(budget, &r, /*can_wait=*/true);
        inner(r, w);
      },
      mapper);
  auto serve = [&](const std::string& user, const std::string& path, http::ResponseRecorder& rec) {
    user_of[path] = user;
    auto r = Req(http::bh::verb::get, path);
    h(r, rec);
  };
  auto body_of = [](const std::shared_ptr<http::testing::FakeLater>& later) {
    auto sent = later->WaitSent();
    return sent ? std::to_string(sent->result_int()) + " " + sent->body() : std::string("nothing sent");
  };

  http::testing::LaterRecorder first, refused, waiting;
  serve("alice", "/later", first);  // holds alice's one turn until its answer
  ASSERT_TRUE(kept);
  serve("alice", "/l2", refused);
  EXPECT_FALSE(refused.later->sent());
  clock.Step(http::kAnswerBudgetWait);
  EXPECT_EQ(body_of(refused.later), "429 " + TooManyListsAtOnce().body());
  serve("alice", "/l", waiting);
  EXPECT_FALSE(waiting.later->sent());
  EXPECT_EQ(served, 0) << "a list without a turn ran";
  ASSERT_TRUE(kept->Send(http::PlainError(200, "ok")).ok());
  EXPECT_EQ(body_of(waiting.later), "200 alice /l");
  EXPECT_EQ(served, 1);

  // Bob's part of the budget full: his get waits for it, then goes on.
  http::AnswerBudget::Charge bobs(budget, {"bob"});
  bobs.Force(100);
  http::testing::LaterRecorder bob;
  serve("bob", "/get", bob);
  EXPECT_FALSE(bob.later->sent());
  EXPECT_EQ(served, 1);
  bobs.Give(100);
  EXPECT_EQ(body_of(bob.later), "200 bob /get");

  // A watch streams: made later its writer would keep every event until
  // the watch's end. It waits on its own writer, and is refused there.
  bobs.Force(100);
  http::testing::LaterRecorder watch;
  serve("bob", "/watch", watch);
  EXPECT_FALSE(watch.later->sent()) << "the watch was left for later";
  EXPECT_EQ(watch.status, 429);
  EXPECT_EQ(served, 2) << "nothing else ran";
}

// With the others' part of the budget full, administrators and the
// cluster's own components, known by their groups and names, are still
// answered from the reserve; names or groups alone that anyone may hold are
// not enough.
TEST(AnswerOwner, AdministratorsAndComponentsHaveTheReserveOfTheBudget) {
  Contexts ctxs;
  http::Handler h = WithAnswerOwner(Ok, ctxs.Access());
  auto budget = http::AnswerBudget::New({.total = 100, .per_owner = 100, .reserve = 25});
  http::AnswerBudget::Charge others(budget, {"alice"});
  others.Force(75);
  struct Case {
    const char* user;
    std::vector<std::string> groups;
    int status;
  };
  const Case cases[] = {
      {"bob", {"system:authenticated"}, 429},
      {"root", {"system:masters", "system:authenticated"}, 200},
      {"system:corv-controller-manager", {}, 200},
      {"system:corv-scheduler", {}, 200},
      {"system:corv-proxy", {}, 200},
      {"system:node:n1", {"system:nodes"}, 200},
      {"system:node:n1", {}, 429},
      {"mallory", {"system:nodes"}, 429},
      {"system:serviceaccount:corv-system:default", {"system:serviceaccounts"}, 429},
      {"system:bootstrap:abcdef", {"system:bootstrappers"}, 429},
      {"system:anonymous", {"system:unauthenticated"}, 429},
  };
  for (const auto& c : cases) {
    auto r = Req(http::bh::verb::get, "/api/v1/configmaps");
    (void)ctxs.Update(r, request::WithUser(request::Context(), authentication::user::MakeInfo(c.user, "", c.groups)));
    http::internal::OwnerScope owner(budget, &r, /*can_wait=*/false);
    http::ResponseRecorder rec;
    h(r, rec);
    EXPECT_EQ(rec.status, c.status) << c.user << " in " << c.groups.size() << " groups";
    EXPECT_EQ(owner.slot()->name, c.user);
    EXPECT_EQ(owner.slot()->reserved, c.status == 200) << c.user;
  }
}

}  // namespace
}  // namespace unicorv::server::server::filters
