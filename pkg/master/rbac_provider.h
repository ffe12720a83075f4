// The RBAC group's storage provider: the role and binding stores behind the
// escalation checks, served in every enabled version, and the hook that
// reconciles the built-in roles once the server serves.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "client/rest/config.h"
#include "pkg/registry/groupkind/provider.h"
#include "pkg/registry/rbac/registry.h"
#include "server/authorization/authorizer/authorizer.h"
#include "server/server/genericapiserver.h"

namespace unicorv::pkg::master {

class RBACProvider final : public pkg::registry::groupkind::RESTStorageProvider,
                           public server::server::PostStartHookProvider {
 public:
  // `loopback` creates the reserved namespaces the built-in roles live in.
  RBACProvider(server::authorization::authorizer::AuthorizerPtr authorizer,
               std::shared_ptr<::unicorv::client::rest::Config> loopback)
      : authorizer_(std::move(authorizer)), loopback_(std::move(loopback)) {}
  std::string GroupName() const override;
  base::Result<std::pair<pkg::registry::groupkind::GroupStorage, bool>> NewRESTStorage(
      const pkg::registry::groupkind::ResourceConfig& config,
      std::shared_ptr<const server::registry::generic::RESTOptionsGetter> getter) const override;
  // "rbac/bootstrap-roles" over the storage built last. REQUIRES: built.
  base::Result<std::pair<std::string, server::server::PostStartHookFunc>> PostStartHook() const override;

 private:
  server::authorization::authorizer::AuthorizerPtr authorizer_;
  std::shared_ptr<::unicorv::client::rest::Config> loopback_;
  mutable base::Mutex mu_;
  mutable std::optional<pkg::registry::rbac::Storage> storage_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::master
