/*
 * Reads nothing but the configuration: one blocking audit sink, one remote authenticator setting
 * or one webhook mode is enough for false.
 */
#include "cmd/corv-apiserver/app/loop_answers_policy.h"

#include <algorithm>

#include "pkg/corvapiserver/authorizer/config.h"

namespace unicorv::cmd::corv_apiserver::app {

bool ChecksAnswerFromMemory(const ::unicorv::pkg::corvapiserver::authenticator::AuthenticatorConfig& authn,
                            const std::vector<std::string>& authorization_modes, bool audit_waits) {
  if (audit_waits) return false;
  if (!authn.OIDCIssuerURL.empty() || !authn.KeystoneURL.empty() || !authn.WebhookTokenAuthnConfigFile.empty()) {
    return false;
  }
  // An empty mode list gives true; {"Node", "Webhook"} matches at its second entry and gives
  // false.
  return std::find(authorization_modes.begin(), authorization_modes.end(),
                   ::unicorv::pkg::corvapiserver::authorizer::kModeWebhook) == authorization_modes.end();
}

}  // namespace unicorv::cmd::corv_apiserver::app
