/*
 * Tells whether a policy rule covers a verb, API group, resource, object name or URL path, and
 * starts builders with their fixed parts filled in. Each matcher looks at one list of the rule, so
 * a full decision combines several. The New functions set verbs, or names and role references; the
 * caller then adds the rest and takes the checked result from the builder.
 */
#include "pkg/apis/rbac/rules.h"

#include <algorithm>

namespace unicorv::pkg::apis::rbac {

namespace {
// An empty list matches nothing. "*" counts as a whole entry alone, so "pods*" is plain text.
bool HasOrStar(const std::vector<std::string>& list, std::string_view v) {
  for (const auto& e : list) {
    if (e == "*" || e == v) return true;
  }
  return false;
}
}  // namespace

bool VerbMatches(const PolicyRule& rule, std::string_view verb) { return HasOrStar(rule.Verbs, verb); }
bool APIGroupMatches(const PolicyRule& rule, std::string_view group) { return HasOrStar(rule.APIGroups, group); }
bool ResourceMatches(const PolicyRule& rule, std::string_view resource) {
  return HasOrStar(rule.Resources, resource);
}
bool ResourceNameMatches(const PolicyRule& rule, std::string_view name) {
  // Unlike the lists above, no names means no limit. "*" has no special meaning among names.
  if (rule.ResourceNames.empty()) return true;
  return std::find(rule.ResourceNames.begin(), rule.ResourceNames.end(), name) != rule.ResourceNames.end();
}

bool NonResourceURLMatches(const PolicyRule& rule, std::string_view path) {
  for (const std::string& spec : rule.NonResourceURLs) {
    if (spec == "*" || spec == path) return true;
    if (!spec.empty() && spec.back() == '*') {
      // All trailing stars go, so "/api**" tests for "/api", and "**" leaves an empty prefix that
      // fits every path.
      std::string_view prefix(spec);
      while (!prefix.empty() && prefix.back() == '*') prefix.remove_suffix(1);
      if (path.starts_with(prefix)) return true;
    }
  }
  return false;
}

PolicyRuleBuilder NewRule(const std::vector<std::string>& verbs) {
  PolicyRuleBuilder b;
  // The builder has no setter for verbs; combining with an empty list turns "list", "get", "list"
  // into "get", "list".
  b.PolicyRule.Verbs = Combine({}, verbs);
  return b;
}

ClusterRoleBindingBuilder NewClusterBinding(const std::string& role) {
  ClusterRoleBindingBuilder b;
  b.ClusterRoleBinding.ObjectMeta.Name = role;
  b.ClusterRoleBinding.RoleRef = {kGroupName, "ClusterRole", role};
  return b;
}

RoleBindingBuilder& RoleBindingBuilder::SAs(const std::string& ns, const std::vector<std::string>& names) {
  for (const auto& n : names) RoleBinding.Subjects.push_back({kServiceAccountKind, "", n, ns});
  return *this;
}
base::Result<rbac::RoleBinding> RoleBindingBuilder::Binding() const {
  return builder_internal::CheckBinding(RoleBinding, "rbac.RoleBinding");
}
rbac::RoleBinding RoleBindingBuilder::BindingOrDie() const { return builder_internal::ValueOrDie(Binding()); }

RoleBindingBuilder NewRoleBinding(const std::string& name, const std::string& ns) {
  RoleBindingBuilder b;
  b.RoleBinding.ObjectMeta.Name = name;
  b.RoleBinding.ObjectMeta.Namespace = ns;
  // The reference has no namespace field; ns is held in the binding's metadata alone.
  b.RoleBinding.RoleRef = {kGroupName, "Role", name};
  return b;
}

}  // namespace unicorv::pkg::apis::rbac
