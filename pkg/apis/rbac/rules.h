// Rule matchers and the builders the built-in policy is written with:
// NewRule, a cluster role binding started for a role, and the namespaced
// role binding builder.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apis/rbac/helpers.h"
#include "pkg/apis/rbac/types.h"

namespace unicorv::pkg::apis::rbac {

bool VerbMatches(const PolicyRule& rule, std::string_view verb);
bool APIGroupMatches(const PolicyRule& rule, std::string_view group);
bool ResourceMatches(const PolicyRule& rule, std::string_view resource);
bool ResourceNameMatches(const PolicyRule& rule, std::string_view name);
// "*", the path itself, or a prefix entry ending in "*".
bool NonResourceURLMatches(const PolicyRule& rule, std::string_view path);

// A builder whose verbs are `verbs`, sorted and de-duplicated.
PolicyRuleBuilder NewRule(const std::vector<std::string>& verbs);

// A builder of the binding of the cluster role `role`, named like it.
ClusterRoleBindingBuilder NewClusterBinding(const std::string& role);

struct RoleBindingBuilder {
  rbac::RoleBinding RoleBinding;

  RoleBindingBuilder& SAs(const std::string& ns, const std::vector<std::string>& names);
  base::Result<rbac::RoleBinding> Binding() const;
  rbac::RoleBinding BindingOrDie() const;
};

// A builder of the binding `name` in `ns` of the role of the same name there.
RoleBindingBuilder NewRoleBinding(const std::string& name, const std::string& ns);

}  // namespace unicorv::pkg::apis::rbac
