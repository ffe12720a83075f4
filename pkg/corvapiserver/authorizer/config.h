// The cluster API server's authorizer: one authorizer per named mode, asked
// in the order the modes were given (a union, also for one mode).
//
// Modes are built by factories in a registry: AlwaysAllow, AlwaysDeny, ABAC
// and Webhook are built in; Node and RBAC are registered by their own code. A mode named but not registered, like an unknown name, stops the
// server from starting. The default modes are "Node,RBAC": a server allows
// everything only when told so.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "server/authorization/authorizer/authorizer.h"

namespace unicorv::pkg::corvapiserver::authorizer {

namespace authz = server::authorization::authorizer;

inline constexpr char kModeAlwaysAllow[] = "AlwaysAllow";
inline constexpr char kModeAlwaysDeny[] = "AlwaysDeny";
inline constexpr char kModeABAC[] = "ABAC";
inline constexpr char kModeWebhook[] = "Webhook";
inline constexpr char kModeRBAC[] = "RBAC";
inline constexpr char kModeNode[] = "Node";

// "Node", "RBAC".
std::vector<std::string> DefaultAuthorizationModes();
// Every mode name the server knows, registered or not.
std::vector<std::string> AuthorizationModeChoices();

struct AuthorizationConfig;
using ModeFactory = std::function<base::Result<authz::AuthorizerPtr>(const AuthorizationConfig&)>;

// Factories by mode name. Thread-safe.
class ModeRegistry {
 public:
  // Replaces an earlier factory of the same name.
  void Register(const std::string& mode, ModeFactory f);
  ModeFactory Find(const std::string& mode) const;

 private:
  mutable base::Mutex mu_;
  std::map<std::string, ModeFactory> factories_ GUARDED_BY(mu_);
};

// The process's registry, with the built-in modes.
ModeRegistry& DefaultModeRegistry();

struct AuthorizationConfig {
  std::vector<std::string> AuthorizationModes = DefaultAuthorizationModes();
  std::string PolicyFile;         // ABAC only
  std::string WebhookConfigFile;  // Webhook only
  base::clock::Duration WebhookCacheAuthorizedTTL = std::chrono::minutes(5);
  base::clock::Duration WebhookCacheUnauthorizedTTL = std::chrono::seconds(30);
  // What the Node and RBAC factories read their objects from (the shared
  // informer factory); opaque here.
  std::shared_ptr<void> InformerFactory;
  const ModeRegistry* Modes = nullptr;  // null: DefaultModeRegistry()
  base::clock::Clock* Clock = nullptr;

  base::Result<authz::AuthorizerPtr> New() const;
};

}  // namespace unicorv::pkg::corvapiserver::authorizer
