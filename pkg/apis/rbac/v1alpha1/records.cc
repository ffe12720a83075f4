/*
 * Ties the v1alpha1 records to their serialized field names and implements the two builders. The
 * UNICORV_RECORD tables pair struct members with their keys. The builder setters collect values
 * into the record the builder holds and return the builder, so calls can be chained. A chain ends
 * in Rule or Binding, which hand the collected record to the shared checks in builder_internal, or
 * in the OrDie forms, which take that same result through ValueOrDie.
 */
#include "pkg/apis/rbac/helpers.h"
#include "pkg/apis/rbac/v1alpha1/types.h"

namespace unicorv::pkg::apis::rbac::v1alpha1 {

namespace bi = builder_internal;

// Defined after the includes, so that no header text is rewritten by a macro name as short as F.
#define F UNICORV_FIELD
#define INL UNICORV_INLINE

// The numbers are part of the binary format, so changing one would make existing encoded rules
// decode differently. APIGroups at 3 gives the tag byte 3 * 8 + 2 = 0x1a, which the wire test
// expects.
UNICORV_RECORD(PolicyRule,
    F(Verbs, "verbs").Proto(1),
    F(APIGroups, "apiGroups,omitempty").Proto(3),
    F(Resources, "resources,omitempty").Proto(4),
    F(ResourceNames, "resourceNames,omitempty").Proto(5),
    F(NonResourceURLs, "nonResourceURLs,omitempty").Proto(6))
UNICORV_RECORD(Subject,
    F(Kind, "kind"),
    F(APIVersion, "apiVersion,omitempty"),
    F(Name, "name"),
    F(Namespace, "namespace,omitempty"))
UNICORV_RECORD(Role, INL(TypeMeta), F(ObjectMeta, "metadata"), F(Rules, "rules"))
UNICORV_RECORD(ClusterRole, INL(TypeMeta), F(ObjectMeta, "metadata"), F(Rules, "rules"))
UNICORV_RECORD(RoleBinding, INL(TypeMeta), F(ObjectMeta, "metadata"), F(Subjects, "subjects"),
    F(RoleRef, "roleRef"))
UNICORV_RECORD(ClusterRoleBinding, INL(TypeMeta), F(ObjectMeta, "metadata"), F(Subjects, "subjects"),
    F(RoleRef, "roleRef"))
UNICORV_RECORD(RoleList, INL(TypeMeta), F(ListMeta, "metadata"), F(Items, "items"))
UNICORV_RECORD(ClusterRoleList, INL(TypeMeta), F(ListMeta, "metadata"), F(Items, "items"))
UNICORV_RECORD(RoleBindingList, INL(TypeMeta), F(ListMeta, "metadata"), F(Items, "items"))
UNICORV_RECORD(ClusterRoleBindingList, INL(TypeMeta), F(ListMeta, "metadata"), F(Items, "items"))
UNICORV_RECORD(PolicyRuleBuilder, F(PolicyRule, "policyRule"))
UNICORV_RECORD(ClusterRoleBindingBuilder, F(ClusterRoleBinding, "clusterRoleBinding"))

PolicyRuleBuilder& PolicyRuleBuilder::Groups(const std::vector<std::string>& v) {
  // PolicyRule here is the builder's member, which hides the type; that is why the return types
  // below are spelled v1alpha1::PolicyRule.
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
// Being const, this leaves the collected values in place: the builder can be extended afterwards
// and checked again.
base::Result<v1alpha1::PolicyRule> PolicyRuleBuilder::Rule() const {
  return bi::CheckRule(PolicyRule, "v1alpha1.PolicyRule", /*names_check=*/false);
}
v1alpha1::PolicyRule PolicyRuleBuilder::RuleOrDie() const { return bi::ValueOrDie(Rule()); }

ClusterRoleBindingBuilder& ClusterRoleBindingBuilder::Groups(const std::vector<std::string>& v) {
  // The values go by position: Kind, APIVersion, Name, Namespace. Groups({"a"}).Users({"b"}) gives
  // group a, then user b. Repeated names are added again, and an empty list adds nothing.
  for (const auto& g : v) ClusterRoleBinding.Subjects.push_back({kGroupKind, "", g, ""});
  return *this;
}
ClusterRoleBindingBuilder& ClusterRoleBindingBuilder::Users(const std::vector<std::string>& v) {
  for (const auto& u : v) ClusterRoleBinding.Subjects.push_back({kUserKind, "", u, ""});
  return *this;
}
ClusterRoleBindingBuilder& ClusterRoleBindingBuilder::SAs(const std::string& ns, const std::vector<std::string>& v) {
  // All accounts of one call share ns, so accounts from another namespace need a further call.
  for (const auto& n : v) ClusterRoleBinding.Subjects.push_back({kServiceAccountKind, "", n, ns});
  return *this;
}
base::Result<v1alpha1::ClusterRoleBinding> ClusterRoleBindingBuilder::Binding() const {
  return bi::CheckBinding(ClusterRoleBinding, "v1alpha1.ClusterRoleBinding");
}
v1alpha1::ClusterRoleBinding ClusterRoleBindingBuilder::BindingOrDie() const { return bi::ValueOrDie(Binding()); }

}  // namespace unicorv::pkg::apis::rbac::v1alpha1

// This file may be compiled in one batch with its neighbours.
#undef F
#undef INL
