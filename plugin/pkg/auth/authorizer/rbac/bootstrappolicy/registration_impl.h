// How the built-in controller and namespaced roles are registered while
// their tables are built. The checks guard those tables only (no request or
// setting reaches them): a bad entry ends the process with a fatal log.
// Included by the policy's own files and their tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "plugin/pkg/auth/authorizer/rbac/bootstrappolicy/policy.h"

namespace unicorv::plugin::pkg::auth::authorizer::rbac::bootstrappolicy {

inline constexpr char kControllerRolePrefix[] = "system:controller:";

struct ControllerRoleRegistry {
  std::vector<api::ClusterRole> roles;
  std::vector<api::ClusterRoleBinding> bindings;

  // Registers `role`, whose name must start with "system:controller:" and
  // be new, with the default metadata, and its binding to the service
  // account in corv-system named like the role without the prefix.
  void Add(api::ClusterRole role);
};

struct NamespaceRoleRegistry {
  std::map<std::string, std::vector<api::Role>> roles;
  std::map<std::string, std::vector<api::RoleBinding>> bindings;

  // The namespace must start with "corv-" and the name be new there.
  void AddRole(const std::string& ns, std::string name, std::vector<api::PolicyRule> rules);
  // A binding to the role `name` of `ns` for the account of corv-system.
  void AddBinding(const std::string& ns, const std::string& name, const std::string& account);
};

}  // namespace unicorv::plugin::pkg::auth::authorizer::rbac::bootstrappolicy
