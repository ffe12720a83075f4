// Builders of role-based access control rules and cluster role bindings,
// and the compact text form of a rule.
//
// The internal builders keep rule values as sorted sets, refuse the listing
// verbs on named objects and stamp the group on user and group subjects; the
// versioned builders (v1beta1, v1alpha1) append and leave subject groups to
// the version's defaults. A builder is a plain value used by one thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/status.h"
#include "fmt/format.h"
#include "machinery/reflect/print.h"
#include "pkg/apis/rbac/types.h"

namespace unicorv::pkg::apis::rbac {

// The members of both lists, each once, sorted by bytes.
std::vector<std::string> Combine(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The subjects by form, each in subject order: user names, group names,
// "namespace/name" of service accounts, "kind/namespace/name" of the rest.
struct SubjectStrings {
  std::vector<std::string> users, groups, service_accounts, others;
};
SubjectStrings SubjectsStrings(const std::vector<Subject>& subjects);

// "{Resources:["pods"], Verbs:["get"]}": the lists that are not empty, in
// the order resources, URLs, names, groups, verbs.
std::string CompactString(const PolicyRule& rule);
// "PolicyRule" followed by the compact text.
std::string String(const PolicyRule& rule);

struct PolicyRuleBuilder {
  rbac::PolicyRule PolicyRule;

  PolicyRuleBuilder& Groups(const std::vector<std::string>& groups);
  PolicyRuleBuilder& Resources(const std::vector<std::string>& resources);
  PolicyRuleBuilder& Names(const std::vector<std::string>& names);
  PolicyRuleBuilder& URLs(const std::vector<std::string>& urls);
  // A copy of the rule when it is complete; the builder is unchanged.
  base::Result<rbac::PolicyRule> Rule() const;
  // Rule, ending the process on an incomplete rule.
  rbac::PolicyRule RuleOrDie() const;
  bool operator==(const PolicyRuleBuilder&) const = default;
};
UNICORV_DECLARE_RECORD(PolicyRuleBuilder);

struct ClusterRoleBindingBuilder {
  rbac::ClusterRoleBinding ClusterRoleBinding;

  ClusterRoleBindingBuilder& Groups(const std::vector<std::string>& groups);
  ClusterRoleBindingBuilder& Users(const std::vector<std::string>& users);
  ClusterRoleBindingBuilder& SAs(const std::string& ns, const std::vector<std::string>& names);
  // A copy of the binding when it has subjects; the builder is unchanged.
  base::Result<rbac::ClusterRoleBinding> Binding() const;
  rbac::ClusterRoleBinding BindingOrDie() const;
  bool operator==(const ClusterRoleBindingBuilder&) const = default;
};
UNICORV_DECLARE_RECORD(ClusterRoleBindingBuilder);

namespace builder_internal {

// The record in messages: its package-qualified name, then every field by
// name in the source form (nested records carry their bare names).
template <typename T>
std::string Notation(std::string_view type_name, const T& v) {
  const std::string text = machinery::reflect::SourceText(v);
  const size_t brace = text.find('{');
  return std::string(type_name) + (brace == std::string::npos ? text : text.substr(brace));
}

// The checks every form shares; `names_check` adds the internal refusal of
// the listing verbs on named objects.
template <typename Rule>
base::Result<Rule> CheckRule(const Rule& r, std::string_view type_name, bool names_check) {
  auto fail = [&](std::string_view what) -> base::Result<Rule> {
    return base::InvalidArgument(fmt::format("{}: {}", what, Notation(type_name, r)));
  };
  if (r.Verbs.empty()) return fail("verbs are required");
  if (!r.NonResourceURLs.empty()) {
    if (!r.APIGroups.empty() || !r.Resources.empty() || !r.ResourceNames.empty()) {
      return fail("non-resource rule may not have apiGroups, resources, or resourceNames");
    }
    return r;
  }
  if (r.Resources.empty()) return fail("a rule must have either nonResourceURLs or resources");
  if (r.APIGroups.empty()) return fail("resource rule must have apiGroups");
  if (names_check && !r.ResourceNames.empty()) {
    std::vector<std::string> bad;
    for (const auto& v : r.Verbs) {
      if (v == "list" || v == "watch" || v == "create" || v == "deletecollection") bad.push_back(v);
    }
    if (!bad.empty()) return fail(fmt::format("verbs [{}] do not have names available", fmt::join(bad, " ")));
  }
  return r;
}

template <typename Binding>
base::Result<Binding> CheckBinding(const Binding& b, std::string_view type_name) {
  if (b.Subjects.empty()) {
    return base::InvalidArgument(fmt::format("subjects are required: {}", Notation(type_name, b)));
  }
  return b;
}

template <typename T>
T ValueOrDie(base::Result<T> r) {
  if (!r.ok()) base::LogFatal("{}", r.status().message());
  return std::move(r).value();
}

inline void Append(std::vector<std::string>* to, const std::vector<std::string>& more) {
  to->insert(to->end(), more.begin(), more.end());
}

}  // namespace builder_internal

}  // namespace unicorv::pkg::apis::rbac
