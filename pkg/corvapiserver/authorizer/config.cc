/*
 * Builds one authorizer from an ordered list of mode names. A locked registry maps each mode to a
 * factory, and New validates the list, calls the factories in turn and joins the results in a
 * union. The default registry holds the four modes that can be built from the configuration alone;
 * further ones are added through Register.
 */
#include "pkg/corvapiserver/authorizer/config.h"

#include <set>

#include "pkg/auth/authorizer/abac/abac.h"
#include "server/authorization/authorizerfactory/builtin.h"
#include "server/authorization/unionauthz/union.h"
#include "server/plugin/pkg/authorizer/webhook/webhook.h"

namespace unicorv::pkg::corvapiserver::authorizer {

std::vector<std::string> DefaultAuthorizationModes() { return {kModeNode, kModeRBAC}; }

// This list decides which names count as known, separately from the registry: a name outside it is
// refused even if a factory is registered for it.
std::vector<std::string> AuthorizationModeChoices() {
  return {kModeAlwaysAllow, kModeAlwaysDeny, kModeABAC, kModeWebhook, kModeRBAC, kModeNode};
}

void ModeRegistry::Register(const std::string& mode, ModeFactory f) {
  base::MutexLock l(mu_);
  // Registering a mode again replaces its earlier factory.
  factories_[mode] = std::move(f);
}

ModeFactory ModeRegistry::Find(const std::string& mode) const {
  base::MutexLock l(mu_);
  auto it = factories_.find(mode);
  // Returns a copy, so the caller runs the factory after the lock is released. An empty function
  // stands for a mode that isn't registered.
  return it == factories_.end() ? ModeFactory() : it->second;
}

ModeRegistry& DefaultModeRegistry() {
  // Built once, on first use, and never destroyed, so the reference stays valid even while other
  // static objects are torn down. kModeRBAC and kModeNode get no factory here; until one is
  // registered, New answers Unimplemented for them, the default modes included.
  static ModeRegistry& r = *[] {
    auto* reg = new ModeRegistry();
    reg->Register(kModeAlwaysAllow, [](const AuthorizationConfig&) {
      return base::Result<authz::AuthorizerPtr>(server::authorization::authorizerfactory::NewAlwaysAllowAuthorizer());
    });
    reg->Register(kModeAlwaysDeny, [](const AuthorizationConfig&) {
      return base::Result<authz::AuthorizerPtr>(server::authorization::authorizerfactory::NewAlwaysDenyAuthorizer());
    });
    reg->Register(kModeABAC, [](const AuthorizationConfig& c) -> base::Result<authz::AuthorizerPtr> {
      UNICORV_ASSIGN_OR_RETURN(auto a, auth::authorizer::abac::NewFromFile(c.PolicyFile));
      return authz::AuthorizerPtr(std::move(a));
    });
    reg->Register(kModeWebhook, [](const AuthorizationConfig& c) -> base::Result<authz::AuthorizerPtr> {
      UNICORV_ASSIGN_OR_RETURN(auto w, server::plugin::pkg::authorizer::webhook::New(
                                           c.WebhookConfigFile, c.WebhookCacheAuthorizedTTL,
                                           c.WebhookCacheUnauthorizedTTL, c.Clock));
      return authz::AuthorizerPtr(std::move(w));
    });
    return reg;
  }();
  return r;
}

base::Result<authz::AuthorizerPtr> AuthorizationConfig::New() const {
  if (AuthorizationModes.empty()) return base::InvalidArgument("At least one authorization mode should be passed");
  const ModeRegistry& modes = Modes ? *Modes : DefaultModeRegistry();
  const std::vector<std::string> choices = AuthorizationModeChoices();
  const std::set<std::string> known(choices.begin(), choices.end());
  std::vector<authz::AuthorizerPtr> list;
  std::set<std::string> built;
  for (const std::string& mode : AuthorizationModes) {
    // Duplicates are caught by comparing with the modes already built, so a mode listed twice
    // fails at its second mention, after its first authorizer was made.
    if (built.contains(mode)) {
      return base::InvalidArgument("Authorization mode " + mode + " specified more than once");
    }
    if (!known.contains(mode)) return base::InvalidArgument("Unknown authorization mode " + mode + " specified");
    // Checked before the factory runs, so an empty path gives this message and not a file error.
    if (mode == kModeABAC && PolicyFile.empty()) {
      return base::InvalidArgument("ABAC's authorization policy file not passed");
    }
    if (mode == kModeWebhook && WebhookConfigFile.empty()) {
      return base::InvalidArgument("Webhook's configuration file not passed");
    }
    ModeFactory f = modes.Find(mode);
    if (!f) return base::Unimplemented("Authorization mode " + mode + " is not available in this build");
    UNICORV_ASSIGN_OR_RETURN(authz::AuthorizerPtr a, f(*this));
    list.push_back(std::move(a));
    built.insert(mode);
  }
  // Leftover files can be judged only once the whole list is seen: kModeWebhook alone with a
  // policy file set builds its authorizer first and is then refused here.
  if (!built.contains(kModeABAC) && !PolicyFile.empty()) {
    return base::InvalidArgument("Cannot specify --authorization-policy-file without mode ABAC");
  }
  if (!built.contains(kModeWebhook) && !WebhookConfigFile.empty()) {
    return base::InvalidArgument("Cannot specify --authorization-webhook-config-file without mode Webhook");
  }
  // The list keeps the order in which the modes were given.
  return server::authorization::unionauthz::New(std::move(list));
}

}  // namespace unicorv::pkg::corvapiserver::authorizer
