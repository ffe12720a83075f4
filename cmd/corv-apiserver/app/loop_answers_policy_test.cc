/*
 * Tries the policy on a table of configurations. A row starts from a default AuthenticatorConfig,
 * lets its setter change at most one field and adds the authorization modes. The rows that expect
 * false carry one remote dependency each, so a failing row points at the condition that was
 * missed.
 */
#include "cmd/corv-apiserver/app/loop_answers_policy.h"

#include <gtest/gtest.h>

namespace unicorv::cmd::corv_apiserver::app {
namespace {

using ::unicorv::pkg::corvapiserver::authenticator::AuthenticatorConfig;

TEST(LoopAnswersPolicy, OnlyWhenNoCheckLeavesTheProcess) {
  struct Case {
    const char* name;
    // A plain function pointer will do because the setters capture nothing; a lambda with captures
    // would not convert to it.
    void (*set)(AuthenticatorConfig&);
    std::vector<std::string> modes;
    bool on_loop;
    // Defaulted so that rows without a blocking audit sink can leave it out.
    bool audit_waits = false;
  };
  const Case cases[] = {
      {"the launcher's own checks", [](AuthenticatorConfig&) {}, {"Node", "RBAC"}, true},
      {"token files and certificates", [](AuthenticatorConfig& a) { a.TokenAuthFile = "/t.csv"; }, {"ABAC", "AlwaysAllow"}, true},
      {"token webhook", [](AuthenticatorConfig& a) { a.WebhookTokenAuthnConfigFile = "/w.yaml"; }, {"RBAC"}, false},
      {"OIDC", [](AuthenticatorConfig& a) { a.OIDCIssuerURL = "https://issuer"; }, {"RBAC"}, false},
      {"Keystone", [](AuthenticatorConfig& a) { a.KeystoneURL = "https://keystone"; }, {"RBAC"}, false},
      {"authorization webhook", [](AuthenticatorConfig&) {}, {"Node", "Webhook"}, false},
      {"audit webhook that blocks", [](AuthenticatorConfig&) {}, {"Node", "RBAC"}, false, true},
  };
  for (const auto& c : cases) {
    AuthenticatorConfig a;
    c.set(a);
    EXPECT_EQ(ChecksAnswerFromMemory(a, c.modes, c.audit_waits), c.on_loop) << c.name;
  }
}

}  // namespace
}  // namespace unicorv::cmd::corv_apiserver::app
