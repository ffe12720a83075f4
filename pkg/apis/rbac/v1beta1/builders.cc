/*
 * Implements the v1beta1 builders, which fill the internal records directly because v1beta1 has no
 * record types of its own. Setters add to the held record and return the builder for chaining. The
 * closing calls pass that record to the same builder_internal checks as v1alpha1 does, under the
 * v1beta1 type name.
 */
#include "pkg/apis/rbac/helpers.h"
#include "pkg/apis/rbac/v1beta1/types.h"

namespace unicorv::pkg::apis::rbac::v1beta1 {

namespace bi = builder_internal;

UNICORV_RECORD(PolicyRuleBuilder, UNICORV_FIELD(PolicyRule, "policyRule"))
UNICORV_RECORD(ClusterRoleBindingBuilder, UNICORV_FIELD(ClusterRoleBinding, "clusterRoleBinding"))

PolicyRuleBuilder& PolicyRuleBuilder::Groups(const std::vector<std::string>& v) {
  bi::Append(&PolicyRule.APIGroups, v);
  return *this;
}
PolicyRuleBuilder& PolicyRuleBuilder::Resources(const std::vector<std::string>& v) {
  bi::Append(&PolicyRule.Resources, v);
  return *this;
}
PolicyRuleBuilder& PolicyRuleBuilder::Names(const std::vector<std::string>& v) {
  bi::Append(&PolicyRule.ResourceNames, v);
  return *this;
}
PolicyRuleBuilder& PolicyRuleBuilder::URLs(const std::vector<std::string>& v) {
  bi::Append(&PolicyRule.NonResourceURLs, v);
  return *this;
}
// The result is an rbac::PolicyRule, so it can go to the internal validation functions without a
// conversion.
base::Result<rbac::PolicyRule> PolicyRuleBuilder::Rule() const {
  return bi::CheckRule(PolicyRule, "v1beta1.PolicyRule", /*names_check=*/false);
}
rbac::PolicyRule PolicyRuleBuilder::RuleOrDie() const { return bi::ValueOrDie(Rule()); }

ClusterRoleBindingBuilder& ClusterRoleBindingBuilder::Groups(const std::vector<std::string>& v) {
  // The second value is APIGroup. Validation demands the group's name there for users and groups,
  // so a built binding has to be defaulted before ValidateClusterRoleBinding accepts it.
  for (const auto& g : v) ClusterRoleBinding.Subjects.push_back({kGroupKind, "", g, ""});
  return *this;
}
ClusterRoleBindingBuilder& ClusterRoleBindingBuilder::Users(const std::vector<std::string>& v) {
  for (const auto& u : v) ClusterRoleBinding.Subjects.push_back({kUserKind, "", u, ""});
  return *this;
}
ClusterRoleBindingBuilder& ClusterRoleBindingBuilder::SAs(const std::string& ns, const std::vector<std::string>& v) {
  // Here the empty APIGroup is final: defaulting leaves it alone and validation refuses any group
  // on an account. An empty ns would be refused as well in a cluster role binding.
  for (const auto& n : v) ClusterRoleBinding.Subjects.push_back({kServiceAccountKind, "", n, ns});
  return *this;
}
base::Result<rbac::ClusterRoleBinding> ClusterRoleBindingBuilder::Binding() const {
  return bi::CheckBinding(ClusterRoleBinding, "v1beta1.ClusterRoleBinding");
}
rbac::ClusterRoleBinding ClusterRoleBindingBuilder::BindingOrDie() const { return bi::ValueOrDie(Binding()); }

}  // namespace unicorv::pkg::apis::rbac::v1beta1
