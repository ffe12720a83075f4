/*
 * Builds authorizers through AuthorizationConfig::New and checks the exact error text of a refused
 * configuration, or the built authorizer's decision on one request. The ordering test brings its
 * own registry through the Modes pointer; with a null pointer the result depends on what the
 * process's default registry holds.
 */
#include "pkg/corvapiserver/authorizer/config.h"

#include <gtest/gtest.h>

#include "server/authentication/testing/fakewebhook.h"
#include "server/authentication/testing/tempdir.h"

namespace unicorv::pkg::corvapiserver::authorizer {
namespace {

namespace t = server::authentication::testing;

// The request carries no user, so the ABAC test, which needs one, builds its own record.
authz::Decision Ask(const authz::AuthorizerPtr& a) {
  authz::AttributesRecord r;
  r.Verb = "get";
  r.Path = "/healthz";
  return a->Authorize(server::endpoints::request::Context(), r);
}

// Holds as long as nothing linked into the test registers Node. New stops at the first missing
// mode, so the message names Node and not RBAC.
TEST(AuthorizationConfigTest, DefaultModesAreNodeAndRBACAndRefuseToStartUntilRegistered) {
  AuthorizationConfig c;
  EXPECT_EQ(c.AuthorizationModes, (std::vector<std::string>{"Node", "RBAC"}));
  auto a = c.New();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.status().message(), "Authorization mode Node is not available in this build");
}

// Each case breaks one rule. The lower-case rbac shows that mode names are matched by case, and
// the last two cases that a file named without its mode is an error, not ignored.
TEST(AuthorizationConfigTest, ModeErrors) {
  t::TempDir dir;
  std::string hook = dir.Write("hook.yaml", "clusters: []\n");
  struct Case {
    std::vector<std::string> modes;
    std::string policy, webhook;
    std::string error;
  } cases[] = {
      {{}, "", "", "At least one authorization mode should be passed"},
      {{"AlwaysAllow", "AlwaysAllow"}, "", "", "Authorization mode AlwaysAllow specified more than once"},
      {{"rbac"}, "", "", "Unknown authorization mode rbac specified"},
      {{"ABAC"}, "", "", "ABAC's authorization policy file not passed"},
      {{"Webhook"}, "", "", "Webhook's configuration file not passed"},
      {{"AlwaysAllow"}, "policy.jsonl", "", "Cannot specify --authorization-policy-file without mode ABAC"},
      {{"AlwaysAllow"}, "", hook, "Cannot specify --authorization-webhook-config-file without mode Webhook"},
  };
  for (const Case& c : cases) {
    AuthorizationConfig cfg;
    cfg.AuthorizationModes = c.modes;
    cfg.PolicyFile = c.policy;
    cfg.WebhookConfigFile = c.webhook;
    auto a = cfg.New();
    ASSERT_FALSE(a.ok()) << c.error;
    EXPECT_EQ(a.status().message(), c.error);
  }
}

// RBAC is asked first and denies, yet AlwaysAllow after it still allows. The empty reason is that
// of the allowing decision; RBAC's "no binding" is dropped.
TEST(AuthorizationConfigTest, ModesAreAskedInOrderAndPluggedFactoriesAreUsed) {
  ModeRegistry reg;
  reg.Register("AlwaysAllow", [](const AuthorizationConfig&) {
    return base::Result<authz::AuthorizerPtr>(authz::MakeAuthorizerFunc(
        [](const server::endpoints::request::Context&, const authz::Attributes&) { return authz::Decision::Allow(); }));
  });
  int rbac_calls = 0;
  reg.Register("RBAC", [&](const AuthorizationConfig&) {
    return base::Result<authz::AuthorizerPtr>(authz::MakeAuthorizerFunc(
        [&](const server::endpoints::request::Context&, const authz::Attributes&) {
          ++rbac_calls;
          return authz::Decision::Deny("no binding");
        }));
  });
  AuthorizationConfig c;
  c.Modes = &reg;
  c.AuthorizationModes = {"RBAC", "AlwaysAllow"};
  auto a = c.New();
  ASSERT_TRUE(a.ok()) << a.status().message();
  authz::Decision d = Ask(*a);
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.reason, "");
  EXPECT_EQ(rbac_calls, 1);

  // reg has no AlwaysDeny, so Modes goes back to null to reach the built-in factories.
  c.AuthorizationModes = {"AlwaysDeny"};
  c.Modes = nullptr;
  auto deny = c.New();
  ASSERT_TRUE(deny.ok());
  EXPECT_FALSE(Ask(*deny).allowed);
}

TEST(AuthorizationConfigTest, ABACModeReadsItsPolicyFile) {
  t::TempDir dir;
  AuthorizationConfig c;
  c.AuthorizationModes = {"ABAC"};
  c.PolicyFile = dir.Write("policy.jsonl", R"({"user":"*","nonResourcePath":"*"})" "\n");
  auto a = c.New();
  ASSERT_TRUE(a.ok()) << a.status().message();
  authz::AttributesRecord r;
  r.User = server::authentication::user::MakeInfo("bob", "", std::vector<std::string>{"system:authenticated"});
  r.Verb = "get";
  r.Path = "/healthz";
  EXPECT_TRUE((*a)->Authorize(server::endpoints::request::Context(), r).allowed);
  // New reads the file while building, so a missing one fails here and not at the first request.
  c.PolicyFile = dir.path() + "/absent.jsonl";
  EXPECT_FALSE(c.New().ok());
}

TEST(AuthorizationConfigTest, WebhookModeBuildsFromItsFile) {
  t::FakeWebhook hook([](const base::http::ServerRequest&) {
    return t::JSONAnswer(200, R"({"apiVersion":"authorization.cvz.internal/v1beta1","kind":"SubjectAccessReview","status":{"allowed":true}})");
  });
  t::TempDir dir;
  AuthorizationConfig c;
  c.AuthorizationModes = {"Webhook"};
  c.WebhookConfigFile = dir.Write("hook.yaml", hook.ConfigYAML());
  auto a = c.New();
  ASSERT_TRUE(a.ok()) << a.status().message();
  EXPECT_TRUE(Ask(*a).allowed);
  // One question, one call: building the authorizer did not ask the webhook.
  EXPECT_EQ(hook.calls.load(), 1);
}

}  // namespace
}  // namespace unicorv::pkg::corvapiserver::authorizer
