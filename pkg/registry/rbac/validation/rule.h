// Rule resolution: which rules the bindings grant a user in a namespace.
//
// Cluster role bindings are walked first, then (for a namespaced request)
// the namespace's role bindings; every rule and every error met on the way
// goes to a visitor that decides whether the walk goes on. A broken binding
// never hides the rules of the others.
//
// Thread safety: the resolver holds only its four sources and is called from
// every request thread at once; the objects the sources return are shared
// and only read.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "machinery/util/errors/errors.h"
#include "pkg/apis/rbac/types.h"
#include "server/authentication/user/user.h"

namespace unicorv::pkg::registry::rbac::validation {

namespace api = ::unicorv::pkg::apis::rbac;
using Error = ::unicorv::machinery::util::errors::Error;
using UserPtr = ::unicorv::server::authentication::user::InfoPtr;

template <typename T>
using Ref = std::shared_ptr<const T>;

inline constexpr char kServiceAccountUserPrefix[] = "system:serviceaccount:";

class RoleGetter {
 public:
  virtual ~RoleGetter() = default;
  virtual std::pair<Ref<api::Role>, Error> GetRole(const std::string& ns, const std::string& name) const = 0;
};
class RoleBindingLister {
 public:
  virtual ~RoleBindingLister() = default;
  virtual std::pair<std::vector<Ref<api::RoleBinding>>, Error> ListRoleBindings(const std::string& ns) const = 0;
};
class ClusterRoleGetter {
 public:
  virtual ~ClusterRoleGetter() = default;
  virtual std::pair<Ref<api::ClusterRole>, Error> GetClusterRole(const std::string& name) const = 0;
};
class ClusterRoleBindingLister {
 public:
  virtual ~ClusterRoleBindingLister() = default;
  virtual std::pair<std::vector<Ref<api::ClusterRoleBinding>>, Error> ListClusterRoleBindings() const = 0;
};

// Exactly one of rule and err is given. Returns false to stop the walk.
using RuleVisitor = std::function<bool(const api::PolicyRule* rule, const Error& err)>;

class RequestToRuleMapper {
 public:
  virtual ~RequestToRuleMapper() = default;
  // Every rule the walk visits, duplicates kept, and the errors met as one
  // aggregate (null when none). The rules may be incomplete on an error.
  virtual std::pair<std::vector<api::PolicyRule>, Error> RulesFor(const UserPtr& user,
                                                                   const std::string& ns) const = 0;
  virtual void VisitRulesFor(const UserPtr& user, const std::string& ns, const RuleVisitor& visitor) const = 0;
};

class AuthorizationRuleResolver : public RequestToRuleMapper {
 public:
  // The rules of the role a binding in `binding_ns` refers to.
  virtual std::pair<std::vector<api::PolicyRule>, Error> GetRoleReferenceRules(
      const api::RoleRef& ref, const std::string& binding_ns) const = 0;
};

class DefaultRuleResolver final : public AuthorizationRuleResolver {
 public:
  DefaultRuleResolver(std::shared_ptr<const RoleGetter> roles, std::shared_ptr<const RoleBindingLister> role_bindings,
                      std::shared_ptr<const ClusterRoleGetter> cluster_roles,
                      std::shared_ptr<const ClusterRoleBindingLister> cluster_role_bindings);

  std::pair<std::vector<api::PolicyRule>, Error> RulesFor(const UserPtr& user, const std::string& ns) const override;
  void VisitRulesFor(const UserPtr& user, const std::string& ns, const RuleVisitor& visitor) const override;
  std::pair<std::vector<api::PolicyRule>, Error> GetRoleReferenceRules(const api::RoleRef& ref,
                                                                       const std::string& binding_ns) const override;

 private:
  const std::shared_ptr<const RoleGetter> role_getter_;
  const std::shared_ptr<const RoleBindingLister> role_binding_lister_;
  const std::shared_ptr<const ClusterRoleGetter> cluster_role_getter_;
  const std::shared_ptr<const ClusterRoleBindingLister> cluster_role_binding_lister_;
};

// Whether a binding's subjects (of a binding in `ns`; empty for a cluster
// role binding) name the user.
bool AppliesTo(const server::authentication::user::Info& user, const std::vector<api::Subject>& subjects,
               const std::string& ns);
bool AppliesToUser(const server::authentication::user::Info& user, const api::Subject& subject,
                   const std::string& ns);

// Fixed objects, for callers that hold the policy in memory (tests, tools).
struct StaticRoles final : RoleGetter, RoleBindingLister, ClusterRoleGetter, ClusterRoleBindingLister {
  std::vector<api::Role> roles;
  std::vector<api::RoleBinding> role_bindings;
  std::vector<api::ClusterRole> cluster_roles;
  std::vector<api::ClusterRoleBinding> cluster_role_bindings;

  std::pair<Ref<api::Role>, Error> GetRole(const std::string& ns, const std::string& name) const override;
  std::pair<std::vector<Ref<api::RoleBinding>>, Error> ListRoleBindings(const std::string& ns) const override;
  std::pair<Ref<api::ClusterRole>, Error> GetClusterRole(const std::string& name) const override;
  std::pair<std::vector<Ref<api::ClusterRoleBinding>>, Error> ListClusterRoleBindings() const override;
};

// A resolver over one StaticRoles value (shared by the four sources).
std::shared_ptr<const DefaultRuleResolver> NewStaticResolver(std::shared_ptr<const StaticRoles> s);

}  // namespace unicorv::pkg::registry::rbac::validation
