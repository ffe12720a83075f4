/*
 * Checks the webhook authorizer against a fake remote: the review's JSON, the separate lifetimes
 * of allowed and denied answers, the retries, and the treatment of failures. The fixture's server
 * replies from two atomics that tests set between asks, and its call counter tells a cached
 * decision from a fresh one. AskLater acts as the caller that waits without holding a thread and
 * then asks again; a table of scripted replies compares that path with the plain call. Pods is the
 * resource request that the tests share or alter to get a different key.
 */
#include "server/plugin/pkg/authorizer/webhook/webhook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/testing/held_port.h"
#include "base/testing/log_capture.h"
#include "server/authentication/testing/fakewebhook.h"
#include "server/authentication/testing/tempdir.h"

namespace unicorv::server::plugin::pkg::authorizer::webhook {
namespace {

namespace t = server::authentication::testing;
namespace user = server::authentication::user;
using namespace std::chrono_literals;

// Members are public because the table test below, which does not use this fixture, calls Pods.
// The atomics are there for the handler, which may read them on a server thread while the test's
// thread sets them; they come before hook and so outlive it.
class SARWebhookTest : public ::testing::Test {
 public:
  std::atomic<bool> allow{true};
  std::atomic<int> fail_first{0};
  t::FakeWebhook hook{[this](const base::http::ServerRequest&) {
    // Counts down one failure a call: with 2 the replies are 503, 503 and then 200. Check and
    // decrement are separate steps, which is enough as long as calls come one after another.
    if (fail_first > 0) {
      --fail_first;
      return t::JSONAnswer(503, "{}");
    }
    return t::JSONAnswer(200, std::string(R"({"apiVersion":"authorization.cvz.internal/v1beta1","kind":"SubjectAccessReview","status":{"allowed":)") +
                                  (allow ? "true" : "false") + R"(,"reason":"because"}})");
  }};
  t::TempDir dir;
  base::clock::FakeClock clock;

  // The two default lifetimes differ, so an answer kept under the wrong one shows up in the call
  // count.
  std::shared_ptr<const WebhookAuthorizer> Make(base::clock::Duration ok_ttl = 5min,
                                                base::clock::Duration deny_ttl = 30s) {
    auto a = New(dir.Write("hook.yaml", hook.ConfigYAML()), ok_ttl, deny_ttl, &clock);
    EXPECT_TRUE(a.ok()) << a.status().message();
    return a.ok() ? *a : nullptr;
  }
  authz::Decision Ask(const WebhookAuthorizer& a, const authz::AttributesRecord& r) {
    return a.Authorize(endpoints::request::Context(), r);
  }
  static authz::AttributesRecord Pods() {
    authz::AttributesRecord r;
    r.User = user::MakeInfo("alice", "", std::vector<std::string>{"devs"}, user::ExtraMap{{"scopes", {"a"}}});
    r.Verb = "list";
    r.Namespace = "ns1";
    r.APIVersion = "v1";
    r.Resource = "pods";
    // This flag, not the path, decides that the review carries resource attributes; the path set
    // below is then ignored.
    r.ResourceRequest = true;
    r.Path = "/api/v1/namespaces/ns1/pods";
    return r;
  }
};

TEST_F(SARWebhookTest, SendsTheReviewAndCachesAllowedAnswers) {
  ASSERT_TRUE(hook.ok());
  auto a = Make();
  ASSERT_TRUE(a);
  authz::Decision d = Ask(*a, Pods());
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.reason, "because");
  std::string body = hook.LastBody();
  EXPECT_NE(body.find("\"kind\":\"SubjectAccessReview\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"apiVersion\":\"authorization.cvz.internal/v1beta1\""), std::string::npos) << body;
  // Matches the whole object, so it also shows that the empty group, subresource and name are left
  // out of the JSON.
  EXPECT_NE(body.find(R"("resourceAttributes":{"namespace":"ns1","verb":"list","version":"v1","resource":"pods"})"),
            std::string::npos)
      << body;
  // The groups travel under the key "group", in the singular.
  EXPECT_NE(body.find(R"("user":"alice","group":["devs"],"extra":{"scopes":["a"]})"), std::string::npos) << body;
  EXPECT_EQ(body.find("nonResourceAttributes"), std::string::npos);

  auto other_path = Pods();
  other_path.Path = "/elsewhere";  // the path is no part of a resource request's key
  d = Ask(*a, other_path);
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.reason, "because");
  EXPECT_EQ(hook.calls.load(), 1);
  // Just past the allowed lifetime, so the same question has to be sent again.
  clock.Step(5min + 1s);
  (void)Ask(*a, Pods());
  EXPECT_EQ(hook.calls.load(), 2);
}

TEST_F(SARWebhookTest, DeniedAnswersLiveForTheirOwnLifetime) {
  allow = false;
  auto a = Make(5min, 30s);
  ASSERT_TRUE(a);
  EXPECT_FALSE(Ask(*a, Pods()).allowed);
  // The second ask is served from the cache, and a kept denial comes back as a plain denial
  // without an error.
  EXPECT_TRUE(Ask(*a, Pods()).error.ok());
  EXPECT_EQ(hook.calls.load(), 1);
  // Past the 30s for denials but far from the 5min for allowed answers: a denial kept for the
  // wrong lifetime would leave the count at 1.
  clock.Step(31s);
  (void)Ask(*a, Pods());
  EXPECT_EQ(hook.calls.load(), 2);
}

TEST_F(SARWebhookTest, ALifetimeOfZeroOrLessNeverReusesThatKindOfAnswer) {
  // The clock stands still: an answer kept for no time must not be found.
  for (bool allowed : {true, false}) {
    for (base::clock::Duration ttl : {base::clock::Duration::zero(), base::clock::Duration(-1s)}) {
      SCOPED_TRACE(::testing::Message() << "allowed=" << allowed << " ttl=" << ttl.count());
      allow = allowed;
      // Only the lifetime under test is zero or negative. If the authorizer picked the other one,
      // the second ask would hit the cache and the count would rise by 1 instead of 2.
      auto a = allowed ? Make(ttl, 30s) : Make(5min, ttl);
      ASSERT_TRUE(a);
      const int before = hook.calls.load();
      EXPECT_EQ(Ask(*a, Pods()).allowed, allowed);
      EXPECT_EQ(Ask(*a, Pods()).allowed, allowed);
      EXPECT_EQ(hook.calls.load(), before + 2);
    }
  }
  // The other kind of answer is still kept for its own lifetime.
  allow = true;
  // Here only denials have no lifetime, so the two allowed asks below cost a single call.
  auto a = Make(5min, base::clock::Duration::zero());
  ASSERT_TRUE(a);
  const int before = hook.calls.load();
  (void)Ask(*a, Pods());
  (void)Ask(*a, Pods());
  EXPECT_EQ(hook.calls.load(), before + 1);
}

TEST_F(SARWebhookTest, NonResourceRequestsWithoutUser) {
  auto a = Make();
  ASSERT_TRUE(a);
  authz::AttributesRecord r;
  r.Verb = "get";
  r.Path = "/metrics";
  (void)Ask(*a, r);
  std::string body = hook.LastBody();
  // The spec opens with nonResourceAttributes and closes right after it: a missing user adds no
  // empty user, group or extra keys.
  EXPECT_NE(body.find(R"("spec":{"nonResourceAttributes":{"path":"/metrics","verb":"get"}})"), std::string::npos)
      << body;
}

// The key is the spec's JSON, so an empty extra map must be written just like an absent one. If it
// were not, the same user would cost two calls.
TEST_F(SARWebhookTest, EmptyExtraSharesTheKeyOfNoExtra) {
  auto a = Make();
  ASSERT_TRUE(a);
  auto with_empty = Pods();
  with_empty.User = user::MakeInfo("alice", "", std::vector<std::string>{"devs"}, user::ExtraMap{});
  auto none = Pods();
  none.User = user::MakeInfo("alice", "", std::vector<std::string>{"devs"});
  (void)Ask(*a, with_empty);
  (void)Ask(*a, none);
  EXPECT_EQ(hook.calls.load(), 1);
}

TEST_F(SARWebhookTest, UnavailableAnswersAreRetriedAndFailuresNotCached) {
  fail_first = 2;
  // The backoff starts at 0s in place of the default half second, which would slow down the
  // retries here.
  auto a = NewWithBackoff(*SubjectAccessReviewInterfaceFromConfig(dir.Write("h.yaml", hook.ConfigYAML())),
                          5min, 30s, 0s);
  authz::Decision d = a->Authorize(endpoints::request::Context(), Pods());
  EXPECT_TRUE(d.allowed);
  // Two 503s and the answer that ends the retries.
  EXPECT_EQ(hook.calls.load(), 3);

  // Far more failures than one review has tries, so the remote stays unavailable for the whole of
  // the next request.
  fail_first = 100;
  auto b = NewWithBackoff(*SubjectAccessReviewInterfaceFromConfig(dir.Write("h2.yaml", hook.ConfigYAML())),
                          5min, 30s, 0s);
  auto other = Pods();
  other.Verb = "delete";
  d = b->Authorize(endpoints::request::Context(), other);
  EXPECT_FALSE(d.allowed);
  EXPECT_FALSE(d.error.ok());
  // The 3 calls from before plus 5 tries, after which the review is given up and its error
  // returned.
  EXPECT_EQ(hook.calls.load(), 8);
}

// A remote nobody serves: the request is refused with the connection's
// error, which is logged, and nothing is cached, so the next request calls
// out again.
TEST_F(SARWebhookTest, AnUnreachableRemoteFailsEveryRequestAndIsLogged) {
  // Keeps hold of a port for the whole test, so that connecting to it fails however often it is
  // tried.
  base::testing::HeldPort nobody;
  // The configuration itself is valid and names a real CA file, so building the authorizer
  // succeeds and the failure comes from the connection.
  const std::string config = "current-context: c\n"
                             "contexts: [{name: c, context: {cluster: k, user: u}}]\n"
                             "clusters: [{name: k, cluster: {server: \"https://127.0.0.1:" +
                             std::to_string(nobody.port()) + "\", certificate-authority: \"" + hook.CAFile() +
                             "\"}}]\n"
                             "users: [{name: u, user: {}}]\n";
  auto a = New(dir.Write("down.yaml", config), 5min, 30s, &clock);
  ASSERT_TRUE(a.ok()) << a.status().message();
  for (int i = 0; i < 2; ++i) {
    // A new capture each round: the second round needs a log line of its own and cannot pass on
    // the first one's.
    base::testing::LogCapture log;
    authz::Decision d = Ask(**a, Pods());
    EXPECT_FALSE(d.allowed);
    ASSERT_FALSE(d.error.ok());
    EXPECT_TRUE(log.Has("Failed to make webhook authorizer request: " + d.error.message())) << d.error.message();
  }
}

// Asked with a Later: the first pass calls nobody, has no opinion and asks
// for a wait; the pass asked again once the wait is over answers from what
// it found.
authz::Decision AskLater(const WebhookAuthorizer& a, const authz::AttributesRecord& r,
                         const std::atomic<int>& calls, int* calls_in_first_pass) {
  authz::Later later;
  int before = calls.load();
  {
    // Limited to this block, so the second pass installs its AskingLater after this one is gone.
    authz::AskingLater asking(&later);
    authz::Decision first = a.Authorize(endpoints::request::Context(), r);
    EXPECT_FALSE(first.allowed);
    EXPECT_TRUE(first.error.ok());
    // The reason is empty too, so a pending pass cannot be taken for the remote's denial, which
    // brings its own reason.
    EXPECT_EQ(first.reason, "");
  }
  *calls_in_first_pass = calls.load() - before;
  // Returned as an error the caller's checks will show; calling the empty function would throw
  // instead.
  if (!later.wait) return authz::Decision::Fail(base::Internal("no wait asked for"));
  std::promise<std::shared_ptr<const void>> found;
  std::shared_ptr<void> kept = later.wait([&](std::shared_ptr<const void> f) { found.set_value(std::move(f)); });
  // Blocks until the review, with its retries, has delivered its result.
  later.found = found.get_future().get();
  // Authorize uses a result only if found_by is the authorizer itself; without this line the
  // second pass would skip the result and, unless the cache had the answer, ask for another wait.
  later.found_by = later.wait_by;
  later.wait = nullptr;
  authz::AskingLater asking(&later);
  authz::Decision again = a.Authorize(endpoints::request::Context(), r);
  EXPECT_FALSE(later.wait) << "the pass asked again waits no more";
  return again;
}

TEST(SARWebhookLaterTest, ReviewsMadeWithoutAThreadAnswerAsTheCallWouldAndKeepItsCache) {
  const std::string yes = R"({"apiVersion":"authorization.cvz.internal/v1beta1","kind":"SubjectAccessReview",
      "status":{"allowed":true,"reason":"fine"}})";
  const std::string no = R"({"apiVersion":"authorization.cvz.internal/v1beta1","kind":"SubjectAccessReview",
      "status":{"allowed":false,"reason":"not you"}})";
  // One row is one scripted remote with the decision expected from it. "unavailable, then
  // answered" gets 503, 503 and 200, so it is allowed after 3 calls and the later pass adds none;
  // the 403 row fails after 1 call and the later pass makes it 2.
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> answers;  // one per call, the last one again
    bool allowed, failed;
    const char* reason;
    int calls;    // for the review
    bool cached;  // a later pass on this thread calls nobody, else makes the same calls
  } cases[] = {
      {"allowed", {{200, yes}}, true, false, "fine", 1, true},
      {"refused", {{200, no}}, false, false, "not you", 1, true},
      {"failed, never cached", {{403, "{}"}}, false, true, "", 1, false},
      {"unavailable, then answered", {{503, "{}"}, {503, "{}"}, {200, yes}}, true, false, "fine", 3, true},
      {"unavailable every time", {{503, "{}"}}, false, true, "", util::webhook::kBackoffSteps, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t::TempDir dir;
    std::atomic<int> n{0};
    t::FakeWebhook answering([&](const base::http::ServerRequest&) {
      // The index stops at the last entry, so a row with a single 503 stays unavailable for every
      // try.
      size_t i = std::min<size_t>(n.fetch_add(1), c.answers.size() - 1);
      return t::JSONAnswer(c.answers[i].first, c.answers[i].second);
    });
    ASSERT_TRUE(answering.ok());
    auto client = SubjectAccessReviewInterfaceFromConfig(dir.Write("hook.yaml", answering.ConfigYAML()));
    ASSERT_TRUE(client.ok()) << client.status().message();
    ASSERT_TRUE((*client)->CreatesLater());
    // No clock is passed, so the waits between tries are real; starting at 1ms keeps the row with
    // all its retries short.
    auto a = NewWithBackoff(*client, 5min, 30s, 1ms);
    int first_pass_calls = -1;
    authz::Decision d = AskLater(*a, SARWebhookTest::Pods(), answering.calls, &first_pass_calls);
    EXPECT_EQ(first_pass_calls, 0);
    EXPECT_EQ(d.allowed, c.allowed) << d.error.message();
    EXPECT_EQ(!d.error.ok(), c.failed) << d.error.message();
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(answering.calls.load(), c.calls);
    // Asked without a Later, so an uncached row goes through the blocking path and must make as
    // many calls as the waiting one did.
    authz::Decision cached = a->Authorize(endpoints::request::Context(), SARWebhookTest::Pods());
    if (!c.failed) EXPECT_EQ(cached.allowed, c.allowed);
    EXPECT_EQ(answering.calls.load(), c.calls * (c.cached ? 1 : 2)) << "asked again, the same calls";
  }
}

TEST_F(SARWebhookTest, ACachedAnswerAsksForNoWait) {
  auto a = Make();
  ASSERT_TRUE(a);
  // Puts the answer in the cache before a Later exists. The cache is looked up before a wait is
  // considered, so the ask below is answered at once and `wait` stays empty.
  ASSERT_TRUE(Ask(*a, Pods()).allowed);
  authz::Later later;
  authz::AskingLater asking(&later);
  authz::Decision d = Ask(*a, Pods());
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.reason, "because");
  EXPECT_FALSE(later.wait);
  EXPECT_EQ(hook.calls.load(), 1);
}

}  // namespace
}  // namespace unicorv::server::plugin::pkg::authorizer::webhook
