// The v1alpha1 role-based access control records that differ from the
// internal form: subjects name an API version instead of a group, and rule
// members keep their own protobuf numbers (2 is unused). Role references are
// the internal record. Field tables are in records.cc.
#pragma once

#include <string>
#include <vector>

#include "pkg/apis/rbac/types.h"

namespace unicorv::pkg::apis::rbac::v1alpha1 {

using rbac::RoleRef;

// A type apart from the internal rule, so that it can have its own field table. The scheme
// converts it by name, so its members must stay in step with those of rbac::PolicyRule.
struct PolicyRule {
  std::vector<std::string> Verbs;
  std::vector<std::string> APIGroups;
  std::vector<std::string> Resources;
  std::vector<std::string> ResourceNames;
  std::vector<std::string> NonResourceURLs;
  bool operator==(const PolicyRule&) const = default;
};
UNICORV_DECLARE_RECORD(PolicyRule);

// APIVersion sits where the internal Subject has APIGroup, and the two hold different text, for
// instance "robots.io/v1" against "robots.io". Conversion by name cannot bridge that, hence the
// hand-written functions in register.cc. Builders and tests fill the members by position, so their
// order matters.
struct Subject {
  std::string Kind;
  std::string APIVersion;
  std::string Name;
  std::string Namespace;
  bool operator==(const Subject&) const = default;
};
UNICORV_DECLARE_RECORD(Subject);

struct Role {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  // This is the v1alpha1 rule: the nearer namespace hides rbac::PolicyRule.
  std::vector<PolicyRule> Rules;
  bool operator==(const Role&) const = default;
};
UNICORV_DECLARE_RECORD(Role);

struct ClusterRole {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  std::vector<PolicyRule> Rules;
  bool operator==(const ClusterRole&) const = default;
};
UNICORV_DECLARE_RECORD(ClusterRole);

struct RoleBinding {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  std::vector<Subject> Subjects;
  // The same type as in the internal form, so a reference passes between the versions unchanged.
  rbac::RoleRef RoleRef;
  bool operator==(const RoleBinding&) const = default;
};
UNICORV_DECLARE_RECORD(RoleBinding);

struct ClusterRoleBinding {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  std::vector<Subject> Subjects;
  rbac::RoleRef RoleRef;
  bool operator==(const ClusterRoleBinding&) const = default;
};
UNICORV_DECLARE_RECORD(ClusterRoleBinding);

// The lists are declared again because Items must hold the v1alpha1 records; the item names below
// resolve to this namespace first.
#define UNICORV_RBAC_LIST(L, T)                  \
  struct L {                                     \
    metav1::TypeMeta TypeMeta;                   \
    metav1::ListMeta ListMeta;                   \
    std::vector<T> Items;                        \
    bool operator==(const L&) const = default;   \
  };                                             \
  UNICORV_DECLARE_RECORD(L)
UNICORV_RBAC_LIST(RoleList, Role);
UNICORV_RBAC_LIST(ClusterRoleList, ClusterRole);
UNICORV_RBAC_LIST(RoleBindingList, RoleBinding);
UNICORV_RBAC_LIST(ClusterRoleBindingList, ClusterRoleBinding);
#undef UNICORV_RBAC_LIST

// Versioned builders append values and leave subject versions empty (the
// binding defaults fill them).
struct PolicyRuleBuilder {
  // Public, so a caller can preset or read it directly, but reading it this way bypasses the check
  // that Rule makes.
  v1alpha1::PolicyRule PolicyRule;

  // The setters return a reference to this object, so a chain started on a temporary has to finish
  // within the same statement.
  PolicyRuleBuilder& Groups(const std::vector<std::string>& groups);
  PolicyRuleBuilder& Resources(const std::vector<std::string>& resources);
  PolicyRuleBuilder& Names(const std::vector<std::string>& names);
  PolicyRuleBuilder& URLs(const std::vector<std::string>& urls);
  // A refused rule comes back as an error in the Result; RuleOrDie returns a plain record and
  // leaves the caller no error to inspect.
  base::Result<v1alpha1::PolicyRule> Rule() const;
  v1alpha1::PolicyRule RuleOrDie() const;
  bool operator==(const PolicyRuleBuilder&) const = default;
};
UNICORV_DECLARE_RECORD(PolicyRuleBuilder);

struct ClusterRoleBindingBuilder {
  // The setters touch nothing but Subjects. The metadata and the role reference have to be set on
  // this member directly.
  v1alpha1::ClusterRoleBinding ClusterRoleBinding;

  ClusterRoleBindingBuilder& Groups(const std::vector<std::string>& groups);
  ClusterRoleBindingBuilder& Users(const std::vector<std::string>& users);
  ClusterRoleBindingBuilder& SAs(const std::string& ns, const std::vector<std::string>& names);
  base::Result<v1alpha1::ClusterRoleBinding> Binding() const;
  v1alpha1::ClusterRoleBinding BindingOrDie() const;
  bool operator==(const ClusterRoleBindingBuilder&) const = default;
};
UNICORV_DECLARE_RECORD(ClusterRoleBindingBuilder);

}  // namespace unicorv::pkg::apis::rbac::v1alpha1
