// The v1beta1 role-based access control records are the internal ones; only
// the builders differ: they append values and leave subject groups empty for
// the binding defaults to fill.
#pragma once

#include <string>
#include <vector>

#include "pkg/apis/rbac/types.h"

namespace unicorv::pkg::apis::rbac::v1beta1 {

using rbac::ClusterRole;
using rbac::ClusterRoleBinding;
using rbac::ClusterRoleBindingList;
using rbac::ClusterRoleList;
using rbac::PolicyRule;
using rbac::Role;
using rbac::RoleBinding;
using rbac::RoleBindingList;
using rbac::RoleList;
using rbac::RoleRef;
using rbac::Subject;

// Differs from the v1alpha1 builder in the record it fills and the type name used in its check,
// not in how it is called.
struct PolicyRuleBuilder {
  // Setters and direct writes act on the same record, so they can be mixed; the check happens only
  // in Rule and RuleOrDie.
  rbac::PolicyRule PolicyRule;

  PolicyRuleBuilder& Groups(const std::vector<std::string>& groups);
  PolicyRuleBuilder& Resources(const std::vector<std::string>& resources);
  PolicyRuleBuilder& Names(const std::vector<std::string>& names);
  PolicyRuleBuilder& URLs(const std::vector<std::string>& urls);
  // Does not alter the builder, so more values can be appended and the rule taken again.
  base::Result<rbac::PolicyRule> Rule() const;
  rbac::PolicyRule RuleOrDie() const;
  bool operator==(const PolicyRuleBuilder&) const = default;
};
UNICORV_DECLARE_RECORD(PolicyRuleBuilder);

struct ClusterRoleBindingBuilder {
  // The setters fill Subjects alone; set RoleRef and ObjectMeta here by hand.
  rbac::ClusterRoleBinding ClusterRoleBinding;

  ClusterRoleBindingBuilder& Groups(const std::vector<std::string>& groups);
  ClusterRoleBindingBuilder& Users(const std::vector<std::string>& users);
  // The namespace comes first and applies to all the names. Validation requires it for service
  // accounts in a cluster role binding.
  ClusterRoleBindingBuilder& SAs(const std::string& ns, const std::vector<std::string>& names);
  base::Result<rbac::ClusterRoleBinding> Binding() const;
  rbac::ClusterRoleBinding BindingOrDie() const;
  bool operator==(const ClusterRoleBindingBuilder&) const = default;
};
UNICORV_DECLARE_RECORD(ClusterRoleBindingBuilder);

}  // namespace unicorv::pkg::apis::rbac::v1beta1
