#include "server/util/webhook/webhook.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <stop_token>
#include <thread>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "base/mutex.h"
#include "base/worker_pool.h"

#include "machinery/api/errors/errors.h"
#include "pkg/apis/authentication/types.h"
#include "pkg/apis/authentication/v1beta1/register.h"
#include "server/authentication/testing/fakewebhook.h"
#include "server/authentication/testing/tempdir.h"

namespace unicorv::server::util::webhook {
namespace {

namespace t = server::authentication::testing;
namespace runtime = machinery::runtime;
using namespace std::chrono_literals;

// Both forms of the back-off, the blocking one and the one that waits on a
// timer: each wait half as long again as the one before and up to 20 %
// longer at random, five calls at most, the last call's error returned; an
// error that invites no retry ends the calls at once.
TEST(BackoffTest, WaitsGrowByHalfAndStopAfterFiveCalls) {
  namespace apierrors = machinery::api::errors;
  const Error internal = apierrors::ToError(apierrors::NewInternalError(base::Internal("boom")));
  const Error forbidden =
      apierrors::ToError(apierrors::NewForbidden({"", "pods"}, "p", base::PermissionDenied("no")));
  struct Case {
    const char* label;
    bool later;
    Error err;
    size_t calls;
  } cases[] = {
      {"blocking", false, internal, 5},
      {"later", true, internal, 5},
      {"later, not retried", true, forbidden, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::clock::FakeClock clock;
    base::Mutex mu;
    std::vector<base::clock::Time> calls;
    auto record = [&] {
      base::MutexLock l(mu);
      calls.push_back(clock.Now());
    };
    Error last;
    {
      // A millisecond at a time, and only while a wait is armed: each call
      // sees the time its wait ended.
      std::jthread stepper([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
          if (clock.Waiters() > 0) clock.Step(1ms);
          std::this_thread::yield();
        }
      });
      if (c.later) {
        using Tries = LaterTries<int>;
        std::promise<Error> ended;
        auto got = ended.get_future();
        auto tries = Tries::Start(
            1s, &clock, {},
            [&](Tries::Tried tried) {
              record();
              tried(c.err, 0);
            },
            [&](Error err, int) { ended.set_value(std::move(err)); });
        ASSERT_EQ(got.wait_for(60s), std::future_status::ready) << "the tries never ended";
        last = got.get();
      } else {
        last = WithExponentialBackoff(1s, [&] {
          record();
          return c.err;
        }, {}, &clock);
      }
    }
    EXPECT_EQ(last.Text(), c.err.Text());
    base::MutexLock l(mu);
    ASSERT_EQ(calls.size(), c.calls);
    base::clock::Duration wait = 1s;
    for (size_t i = 1; i < calls.size(); ++i) {
      const auto gap = calls[i] - calls[i - 1];
      EXPECT_GE(gap, wait) << "wait " << i;
      EXPECT_LE(gap, wait * 6 / 5 + 2ms) << "wait " << i;
      wait = wait * 3 / 2;
    }
  }
}

// The caller's end (a request gone, the server stopping) ends the waits:
// the error of the call made so far comes back and no further call is made.
TEST(BackoffTest, TheCallersStopEndsTheWaitWithTheLastError) {
  namespace apierrors = machinery::api::errors;
  const Error internal = apierrors::ToError(apierrors::NewInternalError(base::Internal("boom")));
  base::clock::FakeClock clock;
  std::stop_source stop;
  std::atomic<int> calls = 0;
  std::jthread stopper([&] {
    clock.BlockUntilWaiters(1);
    stop.request_stop();
  });
  Error last = WithExponentialBackoff(1s, [&] {
    ++calls;
    return internal;
  }, stop.get_token(), &clock);
  EXPECT_EQ(last.Text(), internal.Text());
  EXPECT_EQ(calls.load(), 1);
}

TEST(BackoffTest, WhichErrorsAreRetried) {
  namespace apierrors = machinery::api::errors;
  struct Case {
    const char* label;
    Error err;
    int calls;
  } cases[] = {
      {"internal", apierrors::ToError(apierrors::NewInternalError(base::Internal("x"))), 5},
      {"server timeout", apierrors::ToError(apierrors::NewServerTimeout({"", "pods"}, "get", 0)), 5},
      {"forbidden", apierrors::ToError(apierrors::NewForbidden({"", "pods"}, "p", base::PermissionDenied("no"))), 1},
      {"transport", Error(base::Unavailable("connection refused")), 1},
      {"none", Error(), 1},
  };
  for (const Case& c : cases) {
    int n = 0;
    (void)WithExponentialBackoff(0s, [&]() { ++n; return c.err; });
    EXPECT_EQ(n, c.calls) << c.label;
  }
}

// Waits for the clock to have an armed timer; false after a long while.
bool ArmedSoon(const base::clock::FakeClock& clock) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (clock.Waiters() == 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A retry the pool refuses (its one thread busy, no queue) is made once the
// pool has room, or the tries end with the last error at the stop; before,
// it was dropped and the caller heard nothing.
TEST(LaterTriesTest, ARetryThePoolRefusesIsMadeLaterOrEndsAtTheStop) {
  namespace apierrors = machinery::api::errors;
  struct Case {
    const char* label;
    bool stop;  // the caller's stop instead of room in the pool
    int calls;
    bool internal_error;
    int answer;
  } cases[] = {
      {"room", false, 2, false, 42},
      {"stop", true, 1, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::clock::FakeClock clock;
    base::WorkerPool pool({.name = "tries-test", .max_threads = 1, .max_queue = 0});
    std::promise<void> free_pool;
    std::promise<void> busy;
    ASSERT_TRUE(pool.TrySubmit([&, f = free_pool.get_future().share()] {
      busy.set_value();
      f.wait();
    }));
    busy.get_future().wait();
    std::stop_source stop;
    std::atomic<int> calls{0};
    std::promise<std::pair<Error, int>> last;
    using Tries = LaterTries<int>;
    auto post = [&](Tries::Tried tried) {
      if (++calls == 1) return tried(apierrors::ToError(apierrors::NewInternalError(base::Internal("busy"))), 0);
      tried({}, 42);
    };
    auto tries = Tries::Start(
        1s, &clock, stop.get_token(), post, [&](Error err, int answer) { last.set_value({std::move(err), answer}); },
        &pool);
    ASSERT_EQ(clock.Waiters(), 1u);
    clock.Step(10s);  // the retry is due: the pool refuses it
    ASSERT_TRUE(ArmedSoon(clock)) << "the refused retry was dropped";
    if (c.stop) {
      stop.request_stop();
    } else {
      free_pool.set_value();
    }
    // Each wait armed is moved past (the pool's thread is free a moment
    // after it was let go) until the tries end.
    auto got = last.get_future();
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (got.wait_for(1ms) != std::future_status::ready) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the tries never ended";
      if (clock.Waiters() > 0) clock.Step(10s);
    }
    auto [err, answer] = got.get();
    EXPECT_EQ(calls.load(), c.calls);
    EXPECT_EQ(apierrors::IsInternalError(err), c.internal_error);
    EXPECT_EQ(answer, c.answer);
    if (c.stop) free_pool.set_value();
  }
}

// A try made later is one send, so the wait the remote asked for (an
// answer's Retry-After) is the least pause before the next; the back-off's
// own pause where it is longer.
TEST(LaterTriesTest, TheNextTryWaitsAtLeastAsLongAsTheRemoteAsked) {
  namespace apierrors = machinery::api::errors;
  struct Case {
    const char* label;
    int retry_after;  // seconds
    base::clock::Duration early, due;  // the clock moved by these: no try yet, then the try
  } cases[] = {
      {"asked for 7 s", 7, 6s, 1s},
      {"asked for less than the back-off", 1, 900ms, 2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::clock::FakeClock clock;
    std::atomic<int> calls{0};
    std::promise<void> ended;
    using Tries = LaterTries<int>;
    auto post = [&](Tries::Tried tried) {
      if (++calls == 1) {
        return tried(apierrors::ToError(apierrors::NewServerTimeout({"", "tokenreviews"}, "create", c.retry_after)), 0);
      }
      tried({}, 42);
    };
    auto tries = Tries::Start(1s, &clock, {}, post, [&](Error, int) { ended.set_value(); });
    clock.Step(c.early);
    EXPECT_EQ(clock.Waiters(), 1u) << "the next try was due sooner";
    EXPECT_EQ(calls.load(), 1);
    clock.Step(c.due);
    auto got = ended.get_future();
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (got.wait_for(1ms) != std::future_status::ready) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the retry was never made";
    }
    EXPECT_EQ(calls.load(), 2);
  }
}

class GenericWebhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scheme = std::make_shared<runtime::Scheme>();
    ASSERT_TRUE(unicorv::pkg::apis::authentication::AddToScheme(scheme.get()).ok());
    ASSERT_TRUE(unicorv::pkg::apis::authentication::v1beta1::AddToScheme(scheme.get()).ok());
    codecs = std::make_shared<runtime::serializer::CodecFactory>(scheme.get());
  }
  base::Result<std::shared_ptr<GenericWebhook>> Make(const std::string& file) {
    return GenericWebhook::New(scheme, codecs, file,
                               {unicorv::pkg::apis::authentication::v1beta1::SchemeGroupVersion()}, 0s);
  }
  std::shared_ptr<runtime::Scheme> scheme;
  std::shared_ptr<runtime::serializer::CodecFactory> codecs;
  t::TempDir dir;
};

TEST_F(GenericWebhookTest, RetriesServerErrorsThenSucceeds) {
  std::atomic<int> n{0};
  t::FakeWebhook hook([&](const base::http::ServerRequest&) {
    return ++n < 5 ? t::JSONAnswer(500, "{}")
                   : t::JSONAnswer(200, R"({"apiVersion":"authentication.cvz.internal/v1beta1","kind":"TokenReview"})");
  });
  ASSERT_TRUE(hook.ok());
  auto w = Make(dir.Write("c.yaml", hook.ConfigYAML()));
  ASSERT_TRUE(w.ok()) << w.status().message();
  client::rest::Result r = (*w)->WithExponentialBackoff([&] { return (*w)->RestClient()->Post().Body("{}").Do(); });
  EXPECT_FALSE(r.error()) << r.error().Text();
  EXPECT_EQ(hook.calls.load(), 5);
}

TEST_F(GenericWebhookTest, ClientErrorsAndUnreachableRemotesEndAtOnce) {
  t::FakeWebhook hook([](const base::http::ServerRequest&) { return t::JSONAnswer(403, "{}"); });
  auto w = Make(dir.Write("c.yaml", hook.ConfigYAML()));
  ASSERT_TRUE(w.ok());
  client::rest::Result r = (*w)->WithExponentialBackoff([&] { return (*w)->RestClient()->Post().Body("{}").Do(); });
  EXPECT_TRUE(r.error());
  EXPECT_EQ(hook.calls.load(), 1);

  std::string dead = "current-context: c\ncontexts: [{name: c, context: {cluster: k, user: u}}]\n"
                     "clusters: [{name: k, cluster: {server: \"http://127.0.0.1:1\"}}]\nusers: [{name: u, user: {}}]\n";
  auto d = Make(dir.Write("dead.yaml", dead));
  ASSERT_TRUE(d.ok()) << d.status().message();
  int calls = 0;
  r = (*d)->WithExponentialBackoff([&] { ++calls; return (*d)->RestClient()->Post().Body("{}").Do(); });
  EXPECT_TRUE(r.error());
  EXPECT_EQ(calls, 1);
}

// How the remote's answer decides the number of calls: bare statuses map to
// reasons, and a failure Status body's own reason wins.
TEST_F(GenericWebhookTest, AnswersThatAreTriedAgain) {
  auto status = [](int code, const char* reason) {
    return fmt::format(R"({{"kind":"Status","apiVersion":"v1","status":"Failure","code":{},"reason":"{}",)"
                       R"("message":"m","details":{{"retryAfterSeconds":0}}}})",
                       code, reason);
  };
  struct Case {
    const char* label;
    int code;
    std::string body;
    int calls;
  } cases[] = {
      {"503 every time", 503, "{}", 5},
      {"500", 500, "{}", 5},
      {"504", 504, "{}", 5},
      {"bare 429", 429, "{}", 5},
      {"429 with a Timeout status", 429, status(429, "Timeout"), 5},
      {"500 whose status says BadRequest", 500, status(500, "BadRequest"), 1},
      {"404", 404, "{}", 1},
      {"401", 401, "{}", 1},
  };
  for (const Case& c : cases) {
    t::FakeWebhook hook([&](const base::http::ServerRequest&) { return t::JSONAnswer(c.code, c.body); });
    ASSERT_TRUE(hook.ok());
    auto w = Make(dir.Write(std::string("c") + std::to_string(&c - cases) + ".yaml", hook.ConfigYAML()));
    ASSERT_TRUE(w.ok()) << w.status().message();
    int made = 0;
    client::rest::Result r = (*w)->WithExponentialBackoff([&] {
      ++made;
      return (*w)->RestClient()->Post().Body("{}").Do();
    });
    EXPECT_TRUE(r.error()) << c.label;
    EXPECT_EQ(hook.calls.load(), c.calls) << c.label;
    EXPECT_EQ(made, c.calls) << c.label;
  }
}

// A remote that takes the call and never answers: the call ends at the
// webhook's own time-out even when its caller set no end.
TEST_F(GenericWebhookTest, ARemoteThatNeverAnswersIsLetGoAtTheTimeOut) {
  auto silent = base::http::Listen("127.0.0.1:0");  // the kernel accepts; nobody reads
  ASSERT_TRUE(silent.ok());
  std::string config = fmt::format(
      "current-context: c\ncontexts: [{{name: c, context: {{cluster: k, user: u}}}}]\n"
      "clusters: [{{name: k, cluster: {{server: \"http://{}\"}}}}]\nusers: [{{name: u, user: {{}}}}]\n",
      base::http::LocalAddress(*silent));
  base::clock::FakeClock clock;
  auto w = GenericWebhook::New(scheme, codecs, dir.Write("silent.yaml", config),
                               {unicorv::pkg::apis::authentication::v1beta1::SchemeGroupVersion()}, 0s, &clock);
  ASSERT_TRUE(w.ok()) << w.status().message();
  auto call = std::async(std::launch::async, [&] { return (*w)->RestClient()->Post().Body("{}").Do().error(); });
  // Closing the listener resets what it never accepted: a call still
  // waiting then ends, and the test with it.
  struct CloseAtEnd {
    int fd;
    ~CloseAtEnd() { ::close(fd); }
  } close_at_end{*silent};
  // The call's timer, once it is under way.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (clock.Waiters() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the call has no time-out";
    std::this_thread::sleep_for(1ms);
  }
  clock.Step(kRequestTimeout - 1s);
  EXPECT_EQ(call.wait_for(100ms), std::future_status::timeout) << "ended before its time-out";
  clock.Step(1s);
  ASSERT_EQ(call.wait_for(30s), std::future_status::ready) << "the call still waits on the remote";
  Error err = call.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ToStatus().code(), base::Code::kDeadlineExceeded) << err.Text();
}

TEST_F(GenericWebhookTest, ConstructionErrors) {
  EXPECT_FALSE(Make(dir.path() + "/missing.yaml").ok());
  auto w = GenericWebhook::New(scheme, codecs, dir.Write("c.yaml", "clusters: []\n"),
                               {runtime::GroupVersion("nothing.cvz.internal", "v1")}, 0s);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.status().message(), "webhook plugin requires enabling extension resource: nothing.cvz.internal/v1");
}

}  // namespace
}  // namespace unicorv::server::util::webhook
