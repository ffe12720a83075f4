// The RBAC group's storage and its start-up hook: once the server serves,
// every built-in cluster role, binding and namespaced role and binding is
// reconciled into the store through the role and binding registries.
//
// A pass first reads the cluster role and binding "cluster-admin" (the
// store must answer; not found is an answer), then reconciles each object,
// retrying conflicts. The first pass
// runs at once; a pass with any object not reconciled is repeated every
// second; when the store still refuses after 30 s the hook fails ("unable
// to initialize roles: ..."), and the server is not healthy without it.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/clock/clock.h"
#include "pkg/registry/rbac/reconciliation/reconcile.h"
#include "pkg/registry/rbac/registry.h"
#include "server/server/genericapiserver.h"

namespace unicorv::pkg::registry::rbac::rest {

namespace reconciliation = ::unicorv::pkg::registry::rbac::reconciliation;
using Error = ::unicorv::machinery::util::errors::Error;

inline constexpr char kPostStartHookName[] = "rbac/bootstrap-roles";

// Creates a namespace when it does not exist (an existing one is no error).
using EnsureNamespaceFunc = std::function<Error(const std::string& ns)>;

// Writers over the registries, acting as the server itself (a member of
// "system:masters"); namespaced writes first ensure their namespace.
std::shared_ptr<const reconciliation::RuleOwnerModifier> NewClusterRoleModifier(std::shared_ptr<Store> store);
std::shared_ptr<const reconciliation::RuleOwnerModifier> NewRoleModifier(std::shared_ptr<Store> store,
                                                                          EnsureNamespaceFunc ensure_namespace);
std::shared_ptr<const reconciliation::RoleBindingModifier> NewClusterRoleBindingModifier(std::shared_ptr<Store> store);
std::shared_ptr<const reconciliation::RoleBindingModifier> NewRoleBindingModifier(
    std::shared_ptr<Store> store, EnsureNamespaceFunc ensure_namespace);

struct BootstrapOptions {
  std::shared_ptr<const reconciliation::RuleOwnerModifier> cluster_roles, roles;
  std::shared_ptr<const reconciliation::RoleBindingModifier> cluster_role_bindings, role_bindings;
  base::clock::Duration interval = std::chrono::seconds(1);
  base::clock::Duration timeout = std::chrono::seconds(30);
  base::clock::Clock* clock = nullptr;  // null: the real one
};

// One pass: OK when every built-in object is reconciled; else the errors.
Error ReconcileBootstrapPolicy(const BootstrapOptions& o);
// The hook: passes until one succeeds, the time-out passes or `stop`.
base::Status BootstrapRoles(const BootstrapOptions& o, std::stop_token stop = {});
// The same as the server's post-start hook (register it under
// kPostStartHookName when the authorization modes name RBAC).
server::server::PostStartHookFunc PostStartHook(BootstrapOptions o);

// The hook over the RBAC storage, with `ensure_namespace` for the reserved
// namespaces.
BootstrapOptions OptionsFor(const Storage& s, EnsureNamespaceFunc ensure_namespace);

}  // namespace unicorv::pkg::registry::rbac::rest
