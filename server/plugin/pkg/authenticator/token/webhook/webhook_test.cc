/*
 * Runs the token webhook authenticator against a local fake review server and checks what goes
 * over the wire, which answers are reused and how often the remote is called. The fixture's server
 * replies from two fields a test may change between calls, and its call counter is what the
 * caching and retry checks rest on. Reviews are made either on the asking thread or through a
 * Later, where AskLater plays the caller that waits and then asks again. Authenticators built by
 * Make read a fake clock, so a lifetime passes by stepping it and not by waiting.
 */
#include "server/plugin/pkg/authenticator/token/webhook/webhook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "server/authentication/testing/fakewebhook.h"
#include "server/authentication/testing/tempdir.h"

namespace unicorv::server::plugin::pkg::authenticator::token::webhook {
namespace {

namespace t = server::authentication::testing;
using namespace std::chrono_literals;

class TokenWebhookTest : public ::testing::Test {
 protected:
  std::string answer = R"({"apiVersion":"authentication.cvz.internal/v1beta1","kind":"TokenReview",
      "status":{"authenticated":true,"user":{"username":"alice","uid":"7","groups":["a","b"],
      "extra":{"scopes":["x","y"]}}}})";
  int status = 200;
  // Reads status and answer anew for each request, so assigning either one changes the next reply
  // of the running server. Both are declared above hook: they are built before it and destroyed
  // after it, so the handler never reads a dead field.
  t::FakeWebhook hook{[this](const base::http::ServerRequest&) { return t::JSONAnswer(status, answer); }};
  t::TempDir dir;
  base::clock::FakeClock clock;

  std::shared_ptr<const WebhookTokenAuthenticator> Make(base::clock::Duration ttl = 2min) {
    // The authenticator gets a plain pointer to the fixture's clock, which outlives it because
    // tests hold the authenticator in a local. A failed construction is recorded here and comes
    // back as null, so callers assert on the pointer before using it.
    auto a = New(dir.Write("hook.yaml", hook.ConfigYAML()), ttl, &clock);
    EXPECT_TRUE(a.ok()) << a.status().message();
    return a.ok() ? *a : nullptr;
  }
  authn::Response Check(const WebhookTokenAuthenticator& a, std::string_view tok) {
    return a.AuthenticateToken(endpoints::request::Context(), tok);
  }
};

TEST_F(TokenWebhookTest, SendsTheReviewAndMapsTheUser) {
  ASSERT_TRUE(hook.ok());
  auto a = Make();
  ASSERT_TRUE(a);
  authn::Response r = Check(*a, "tok-1");
  ASSERT_TRUE(r.Succeeded()) << r.error.message();
  EXPECT_EQ(r.user->GetName(), "alice");
  EXPECT_EQ(r.user->GetUID(), "7");
  EXPECT_EQ(r.user->GetGroups(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.user->GetExtra().at("scopes"), (std::vector<std::string>{"x", "y"}));
  std::string body = hook.LastBody();
  EXPECT_NE(body.find("\"apiVersion\":\"authentication.cvz.internal/v1beta1\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"kind\":\"TokenReview\""), std::string::npos) << body;
  // The closing brace right after the token shows that the spec carries nothing else.
  EXPECT_NE(body.find("\"spec\":{\"token\":\"tok-1\"}"), std::string::npos) << body;
}

TEST_F(TokenWebhookTest, AnswersAreCachedForTheirLifetimeNegativeOnesToo) {
  auto a = Make(2min);
  ASSERT_TRUE(a);
  ASSERT_TRUE(Check(*a, "tok").Succeeded());
  ASSERT_TRUE(Check(*a, "tok").Succeeded());
  EXPECT_EQ(hook.calls.load(), 1);
  // One second past the two minutes, so the kept answer has run out and the same token costs a
  // second call.
  clock.Step(2min + 1s);
  ASSERT_TRUE(Check(*a, "tok").Succeeded());
  EXPECT_EQ(hook.calls.load(), 2);

  // An empty status is a valid answer that says no. The token has to be a new one here: "tok" was
  // cached again after the clock step and would hide the changed reply.
  answer = R"({"apiVersion":"authentication.cvz.internal/v1beta1","kind":"TokenReview","status":{}})";
  authn::Response r = Check(*a, "bad");
  EXPECT_FALSE(r.ok);
  // Not authenticated and no error: a refused token is told apart from a review that failed. That
  // is also why it may be cached, and the second ask for "bad" leaves the count at 3.
  EXPECT_TRUE(r.error.ok());
  (void)Check(*a, "bad");
  EXPECT_EQ(hook.calls.load(), 3);
}

TEST_F(TokenWebhookTest, FailuresAreReturnedAndNeverCached) {
  auto a = Make();
  ASSERT_TRUE(a);
  status = 403;
  answer = "{}";
  authn::Response r = Check(*a, "tok");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.ok());
  EXPECT_EQ(hook.calls.load(), 1) << "403 is not retried";
  (void)Check(*a, "tok");
  EXPECT_EQ(hook.calls.load(), 2) << "failures are not cached";
}

TEST_F(TokenWebhookTest, UnavailableAnswersAreRetried) {
  // The handler tests the old value and then decrements: calls see 2, 1 and 0, so two get a 503
  // and the third is answered, three calls in all.
  std::atomic<int> failing{2};
  t::FakeWebhook flaky([&](const base::http::ServerRequest&) {
    if (failing-- > 0) return t::JSONAnswer(503, "{}");
    return t::JSONAnswer(200, answer);
  });
  auto client = TokenReviewInterfaceFromConfig(dir.Write("flaky.yaml", flaky.ConfigYAML()));
  ASSERT_TRUE(client.ok());
  auto a = NewWithBackoff(*client, 2min, 0s);
  EXPECT_TRUE(Check(*a, "tok").Succeeded());
  EXPECT_EQ(flaky.calls.load(), 3);
}

// Asked with a Later: the first pass calls nobody and asks for a wait; the
// pass asked again once the wait is over answers from what it found.
authn::Response AskLater(const WebhookTokenAuthenticator& a, std::string_view tok, const std::atomic<int>& calls,
                         int* calls_in_first_pass) {
  authn::Later later;
  int before = calls.load();
  {
    // The inner block ends this AskingLater before the second pass sets up its own below.
    authn::AskingLater asking(&later);
    authn::Response first = a.AuthenticateToken(endpoints::request::Context(), tok);
    // While a review is pending the response is neither a success nor a failure; the request for a
    // wait travels in the Later alone.
    EXPECT_FALSE(first.ok);
    EXPECT_TRUE(first.error.ok());
  }
  *calls_in_first_pass = calls.load() - before;
  // Calling an empty std::function would throw, so a missing wait becomes a failed response that
  // the caller's checks can report.
  if (!later.wait) return authn::Response::Failed(base::Internal("no wait asked for"));
  std::promise<std::shared_ptr<const void>> found;
  // The returned handle stays in a local until the function ends, well past the arrival of the
  // result. The promise accepts one value, so a second resume would throw instead of passing
  // unnoticed.
  std::shared_ptr<void> kept = later.wait([&](std::shared_ptr<const void> f) { found.set_value(std::move(f)); });
  later.found = found.get_future().get();
  later.found_by = later.wait_by;
  // Cleared so that the check after the second pass sees only a wait asked for by that pass.
  later.wait = nullptr;
  authn::AskingLater asking(&later);
  authn::Response again = a.AuthenticateToken(endpoints::request::Context(), tok);
  EXPECT_FALSE(later.wait) << "the pass asked again waits no more";
  return again;
}

TEST(TokenWebhookLaterTest, ReviewsMadeWithoutAThreadAnswerAsTheCallWouldAndKeepItsCache) {
  const std::string alice = R"({"apiVersion":"authentication.cvz.internal/v1beta1","kind":"TokenReview",
      "status":{"authenticated":true,"user":{"username":"alice","groups":["a"]}}})";
  const std::string nobody = R"({"apiVersion":"authentication.cvz.internal/v1beta1","kind":"TokenReview","status":{}})";
  // Each row scripts the remote and gives the outcome of one review. For "unavailable, then
  // answered" the calls get 503, 503 and 200: three calls, alice accepted, and a later pass that
  // adds none. For the 403 row one call fails, nothing is kept, and a later pass brings the total
  // to 2.
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> answers;  // one per call, the last one again
    bool authenticated, failed;
    int calls;     // for the review
    bool cached;   // a later pass on this thread calls nobody, else as many times again
  } cases[] = {
      {"authenticated", {{200, alice}}, true, false, 1, true},
      {"not authenticated", {{200, nobody}}, false, false, 1, true},
      {"refused, never cached", {{403, "{}"}}, false, true, 1, false},
      {"unavailable, then answered", {{503, "{}"}, {503, "{}"}, {200, alice}}, true, false, 3, true},
      {"unavailable every time", {{503, "{}"}}, false, true, util::webhook::kBackoffSteps, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t::TempDir dir;
    std::atomic<int> n{0};
    t::FakeWebhook answering([&](const base::http::ServerRequest&) {
      // fetch_add gives the count before this call, and the minimum holds it at the last entry:
      // with three answers, calls 0, 1, 2, 3 read entries 0, 1, 2, 2.
      size_t i = std::min<size_t>(n.fetch_add(1), c.answers.size() - 1);
      return t::JSONAnswer(c.answers[i].first, c.answers[i].second);
    });
    ASSERT_TRUE(answering.ok());
    auto client = TokenReviewInterfaceFromConfig(dir.Write("hook.yaml", answering.ConfigYAML()));
    ASSERT_TRUE(client.ok()) << client.status().message();
    // Without this the first pass could review on the asking thread and the waiting path would go
    // untested.
    ASSERT_TRUE((*client)->CreatesLater());
    auto a = NewWithBackoff(*client, 2min, 1ms);
    // Starts at a value no count can have, so the check for 0 passes only if AskLater has set it.
    int first_pass_calls = -1;
    authn::Response r = AskLater(*a, "tok", answering.calls, &first_pass_calls);
    EXPECT_EQ(first_pass_calls, 0);
    EXPECT_EQ(r.Succeeded(), c.authenticated) << r.error.message();
    EXPECT_EQ(!r.error.ok(), c.failed) << r.error.message();
    if (c.authenticated) EXPECT_EQ(r.user->GetName(), "alice");
    EXPECT_EQ(answering.calls.load(), c.calls);
    (void)a->AuthenticateToken(endpoints::request::Context(), "tok");
    EXPECT_EQ(answering.calls.load(), c.cached ? c.calls : 2 * c.calls) << "asked on the thread as the review was";
  }
}

TEST(TokenWebhookLaterTest, ACachedAnswerAsksForNoWait) {
  t::TempDir dir;
  t::FakeWebhook hook([](const base::http::ServerRequest&) {
    return t::JSONAnswer(200, R"({"apiVersion":"authentication.cvz.internal/v1beta1","kind":"TokenReview",
        "status":{"authenticated":true,"user":{"username":"bob"}}})");
  });
  auto a = New(dir.Write("hook.yaml", hook.ConfigYAML()), 2min);
  ASSERT_TRUE(a.ok());
  // Fills the cache on the thread, before a Later is in place; the second ask below must find that
  // entry and leave the wait unset.
  ASSERT_TRUE((*a)->AuthenticateToken(endpoints::request::Context(), "tok").Succeeded());
  authn::Later later;
  authn::AskingLater asking(&later);
  authn::Response r = (*a)->AuthenticateToken(endpoints::request::Context(), "tok");
  EXPECT_TRUE(r.Succeeded());
  EXPECT_FALSE(later.wait);
  EXPECT_EQ(hook.calls.load(), 1);
}

TEST_F(TokenWebhookTest, ALifetimeOfZeroOrLessNeverReusesAnAnswer) {
  // The clock stands still: an answer kept for no time must not be found,
  // whether the review was made on the thread or later.
  const std::string authenticated = answer;
  const std::string nobody = R"({"apiVersion":"authentication.cvz.internal/v1beta1","kind":"TokenReview","status":{}})";
  for (bool known : {true, false}) {
    for (base::clock::Duration ttl : {base::clock::Duration::zero(), base::clock::Duration(-1s)}) {
      for (bool later : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "authenticated=" << known << " ttl=" << ttl.count() << " later=" << later);
        answer = known ? authenticated : nobody;
        // A client that reviews later runs on the real clock; the
        // authenticator's cache still reads the fake one.
        std::shared_ptr<const WebhookTokenAuthenticator> a;
        if (later) {
          auto client = TokenReviewInterfaceFromConfig(dir.Write("later.yaml", hook.ConfigYAML()));
          ASSERT_TRUE(client.ok()) << client.status().message();
          ASSERT_TRUE((*client)->CreatesLater());
          a = NewWithBackoff(*client, ttl, 1ms, &clock);
        } else {
          a = Make(ttl);
        }
        ASSERT_TRUE(a);
        // All eight rounds share one server and its counter keeps growing, so each round measures
        // from its own start.
        const int before = hook.calls.load();
        int first_pass_calls = -1;
        authn::Response r = later ? AskLater(*a, "tok", hook.calls, &first_pass_calls) : Check(*a, "tok");
        EXPECT_EQ(r.Succeeded(), known) << r.error.message();
        EXPECT_EQ(Check(*a, "tok").Succeeded(), known);
        // Two asks, two calls. A rise of only one would mean the first answer was found again at
        // the very instant it was added.
        EXPECT_EQ(hook.calls.load(), before + 2);
      }
    }
  }
}

TEST(TokenWebhookConfigTest, MissingConfigurationFileFails) {
  // A bad path shows up when the authenticator is built, not at the first token.
  EXPECT_FALSE(New("/nonexistent/hook.yaml", 2min).ok());
}

}  // namespace
}  // namespace unicorv::server::plugin::pkg::authenticator::token::webhook
