#include "server/plugin/pkg/authenticator/token/webhook/webhook.h"

#include <gtest/gtest.h>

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
  t::FakeWebhook hook{[this](const base::http::ServerRequest&) { return t::JSONAnswer(status, answer); }};
  t::TempDir dir;
  base::clock::FakeClock clock;

  std::shared_ptr<const WebhookTokenAuthenticator> Make(base::clock::Duration ttl = 2min) {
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
  EXPECT_NE(body.find("\"spec\":{\"token\":\"tok-1\"}"), std::string::npos) << body;
}

TEST_F(TokenWebhookTest, AnswersAreCachedForTheirLifetimeNegativeOnesToo) {
  auto a = Make(2min);
  ASSERT_TRUE(a);
  ASSERT_TRUE(Check(*a, "tok").Succeeded());
  ASSERT_TRUE(Check(*a, "tok").Succeeded());
  EXPECT_EQ(hook.calls.load(), 1);
  clock.Step(2min + 1s);
  ASSERT_TRUE(Check(*a, "tok").Succeeded());
  EXPECT_EQ(hook.calls.load(), 2);

  answer = R"({"apiVersion":"authentication.cvz.internal/v1beta1","kind":"TokenReview","status":{}})";
  authn::Response r = Check(*a, "bad");
  EXPECT_FALSE(r.ok);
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
  std::atomic<int> failing{2};
  t::FakeWebhook flaky([&](const base::http::ServerRequest&) {
    if (failing-- > 0) return t::JSONAnswer(503, "{}");
    return t::JSONAnswer(200, answer);
  });
  auto client = TokenReviewInterfaceFromConfig(dir.Write("flaky.yaml", flaky.ConfigYAML()));
  ASSERT_TRUE(client.ok());
  auto a = NewFromInterface(*client, 2min, nullptr, 0s);
  EXPECT_TRUE(Check(*a, "tok").Succeeded());
  EXPECT_EQ(flaky.calls.load(), 3);
}

TEST(TokenWebhookConfigTest, MissingConfigurationFileFails) {
  EXPECT_FALSE(New("/nonexistent/hook.yaml", 2min).ok());
}

}  // namespace
}  // namespace unicorv::server::plugin::pkg::authenticator::token::webhook
