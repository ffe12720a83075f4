/*
 * Collects the policy rules that bindings grant a user. VisitRulesFor is the core: it lists
 * bindings, keeps those whose subjects pass AppliesTo, resolves each role reference through
 * GetRoleReferenceRules and feeds rules and errors to the visitor. RulesFor is a visitor that
 * gathers everything. StaticRoles implements all four sources over in-memory vectors, and
 * NewStaticResolver plugs one such value into each slot.
 */
#include "pkg/registry/rbac/validation/rule.h"

#include <algorithm>

#include "base/strings/quote.h"
#include "fmt/format.h"
#include "machinery/api/errors/errors.h"

namespace unicorv::pkg::registry::rbac::validation {

namespace apierrors = ::unicorv::machinery::api::errors;

// The sources are dereferenced without a null test, so each one that a call reaches must be set.
DefaultRuleResolver::DefaultRuleResolver(std::shared_ptr<const RoleGetter> roles,
                                         std::shared_ptr<const RoleBindingLister> role_bindings,
                                         std::shared_ptr<const ClusterRoleGetter> cluster_roles,
                                         std::shared_ptr<const ClusterRoleBindingLister> cluster_role_bindings)
    : role_getter_(std::move(roles)),
      role_binding_lister_(std::move(role_bindings)),
      cluster_role_getter_(std::move(cluster_roles)),
      cluster_role_binding_lister_(std::move(cluster_role_bindings)) {}

std::pair<std::vector<api::PolicyRule>, Error> DefaultRuleResolver::RulesFor(const UserPtr& user,
                                                                             const std::string& ns) const {
  std::vector<api::PolicyRule> rules;
  std::vector<Error> errors;
  // Returning true even on an error keeps the walk going, so one failing binding adds an error and
  // the later bindings still add their rules.
  VisitRulesFor(user, ns, [&](const api::PolicyRule* rule, const Error& err) {
    if (rule) rules.push_back(*rule);
    if (err) errors.push_back(err);
    return true;
  });
  return {std::move(rules), machinery::util::errors::NewAggregate(errors)};
}

void DefaultRuleResolver::VisitRulesFor(const UserPtr& user, const std::string& ns,
                                        const RuleVisitor& visitor) const {
  // Visits the rules of one binding; false when the visitor stopped the walk.
  auto visit_binding = [&](const api::RoleRef& ref, const std::string& binding_ns) {
    auto [rules, err] = GetRoleReferenceRules(ref, binding_ns);
    // The visitor's answer to the error decides: true moves on to the next binding, false ends the
    // whole walk.
    if (err) return visitor(nullptr, err);
    for (const auto& r : rules) {
      if (!visitor(&r, Error())) return false;
    }
    return true;
  };

  auto [crbs, crb_err] = cluster_role_binding_lister_->ListClusterRoleBindings();
  if (crb_err) {
    if (!visitor(nullptr, crb_err)) return;
  } else {
    for (const auto& b : crbs) {
      // A null user matches no binding, yet list errors still reach the visitor. The empty
      // namespace means a service account subject must carry its own namespace to match here.
      if (!user || !AppliesTo(*user, b->Subjects, "")) continue;
      if (!visit_binding(b->RoleRef, "")) return;
    }
  }
  // Role bindings count only inside a namespace, so a cluster-wide walk ends here.
  if (ns.empty()) return;

  auto [rbs, rb_err] = role_binding_lister_->ListRoleBindings(ns);
  if (rb_err) {
    visitor(nullptr, rb_err);
    return;
  }
  for (const auto& b : rbs) {
    if (!user || !AppliesTo(*user, b->Subjects, ns)) continue;
    if (!visit_binding(b->RoleRef, ns)) return;
  }
}

std::pair<std::vector<api::PolicyRule>, Error> DefaultRuleResolver::GetRoleReferenceRules(
    const api::RoleRef& ref, const std::string& binding_ns) const {
  // A Role is looked up in the binding's own namespace, so a role binding can't reach a Role of
  // another one.
  if (ref.APIGroup == api::kGroupName && ref.Kind == "Role") {
    auto [role, err] = role_getter_->GetRole(binding_ns, ref.Name);
    if (err) return {{}, err};
    return {role->Rules, Error()};
  }
  // A ClusterRole has no namespace. Reached through a role binding, its rules are visited only in
  // walks of that binding's namespace.
  if (ref.APIGroup == api::kGroupName && ref.Kind == "ClusterRole") {
    auto [role, err] = cluster_role_getter_->GetClusterRole(ref.Name);
    if (err) return {{}, err};
    return {role->Rules, Error()};
  }
  return {{},
          base::InvalidArgument(fmt::format("unsupported role reference kind: {{{} {}}}",
                                            base::strings::Quote(ref.APIGroup), base::strings::Quote(ref.Kind)))};
}

bool AppliesTo(const server::authentication::user::Info& user, const std::vector<api::Subject>& subjects,
               const std::string& ns) {
  for (const auto& s : subjects) {
    if (AppliesToUser(user, s, ns)) return true;
  }
  return false;
}

bool AppliesToUser(const server::authentication::user::Info& user, const api::Subject& subject,
                   const std::string& ns) {
  if (subject.Kind == api::kUserKind) return user.GetName() == subject.Name;
  if (subject.Kind == api::kGroupKind) {
    const auto& groups = user.GetGroups();
    return std::find(groups.begin(), groups.end(), subject.Name) != groups.end();
  }
  if (subject.Kind == api::kServiceAccountKind) {
    // A subject without a namespace takes the binding's. In a role binding of "ns", the service
    // account "bot" therefore matches the user name "system:serviceaccount:ns:bot". With both
    // empty there is no such name to build, so nothing matches.
    const std::string& sa_ns = subject.Namespace.empty() ? ns : subject.Namespace;
    if (sa_ns.empty()) return false;
    return user.GetName() == kServiceAccountUserPrefix + sa_ns + ":" + subject.Name;
  }
  // An unknown subject kind matches nobody.
  return false;
}

namespace {
// Copies the object, so the returned reference stays valid apart from the vector it came from.
template <typename T>
Ref<T> Share(const T& v) {
  return std::make_shared<const T>(v);
}
}  // namespace

// A linear search in which the first match wins if a name occurs twice in a namespace.
std::pair<Ref<api::Role>, Error> StaticRoles::GetRole(const std::string& ns, const std::string& name) const {
  for (const auto& r : roles) {
    if (r.ObjectMeta.Namespace == ns && r.ObjectMeta.Name == name) return {Share(r), Error()};
  }
  return {nullptr, apierrors::ToError(apierrors::NewNotFound({api::kGroupName, "role"}, name))};
}
// A namespace without bindings gives an empty list and no error, unlike the lookups by name, which
// answer not found.
std::pair<std::vector<Ref<api::RoleBinding>>, Error> StaticRoles::ListRoleBindings(const std::string& ns) const {
  std::vector<Ref<api::RoleBinding>> out;
  for (const auto& b : role_bindings) {
    if (b.ObjectMeta.Namespace == ns) out.push_back(Share(b));
  }
  return {std::move(out), Error()};
}
std::pair<Ref<api::ClusterRole>, Error> StaticRoles::GetClusterRole(const std::string& name) const {
  for (const auto& r : cluster_roles) {
    if (r.ObjectMeta.Name == name) return {Share(r), Error()};
  }
  return {nullptr, apierrors::ToError(apierrors::NewNotFound({api::kGroupName, "clusterrole"}, name))};
}
std::pair<std::vector<Ref<api::ClusterRoleBinding>>, Error> StaticRoles::ListClusterRoleBindings() const {
  std::vector<Ref<api::ClusterRoleBinding>> out;
  for (const auto& b : cluster_role_bindings) out.push_back(Share(b));
  return {std::move(out), Error()};
}

std::shared_ptr<const DefaultRuleResolver> NewStaticResolver(std::shared_ptr<const StaticRoles> s) {
  // The one pointer converts to each of the four interfaces, and the resolver's copies keep the
  // value alive.
  return std::make_shared<const DefaultRuleResolver>(s, s, s, s);
}

}  // namespace unicorv::pkg::registry::rbac::validation
