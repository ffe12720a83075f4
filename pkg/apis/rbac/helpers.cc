/*
 * Builds access rules and cluster role bindings through chained calls, and renders rules and
 * subjects as text. Setters for rule lists merge into the builder's record through Combine, while
 * subject setters append, so a repeated subject stays twice. Nothing is checked during the chain:
 * Rule and Binding run the shared checks at the end and return a value or an error, and the OrDie
 * forms build on them.
 */
#include "pkg/apis/rbac/helpers.h"

#include <set>

#include "machinery/util/net/text.h"

namespace unicorv::pkg::apis::rbac {

namespace bi = builder_internal;

UNICORV_RECORD(PolicyRuleBuilder, UNICORV_FIELD(PolicyRule, "policyRule"))
UNICORV_RECORD(ClusterRoleBindingBuilder, UNICORV_FIELD(ClusterRoleBinding, "clusterRoleBinding"))

std::vector<std::string> Combine(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Repeats within one argument vanish too: {"b", "a", "b"} combined with {} gives {"a", "b"}.
  std::set<std::string> s(a.begin(), a.end());
  s.insert(b.begin(), b.end());
  return {s.begin(), s.end()};
}

SubjectStrings SubjectsStrings(const std::vector<Subject>& subjects) {
  SubjectStrings out;
  for (const Subject& s : subjects) {
    // Kinds are compared exactly, so "user" lands in others. An empty namespace keeps its slash
    // there: kind "Robot" named "r2" becomes "Robot//r2".
    if (s.Kind == "User") {
      out.users.push_back(s.Name);
    } else if (s.Kind == "Group") {
      out.groups.push_back(s.Name);
    } else if (s.Kind == "ServiceAccount") {
      out.service_accounts.push_back(s.Namespace + "/" + s.Name);
    } else {
      out.others.push_back(s.Kind + "/" + s.Namespace + "/" + s.Name);
    }
  }
  return out;
}

namespace {

// Quoting keeps an empty string visible: {"", "apps"} becomes ["" "apps"].
std::string QuotedList(const std::vector<std::string>& l) {
  std::vector<std::string> q;
  q.reserve(l.size());
  for (const auto& s : l) q.push_back(machinery::util::net::Quote(s));
  return fmt::format("[{}]", fmt::join(q, " "));
}

}  // namespace

std::string CompactString(const PolicyRule& rule) {
  std::vector<std::string> parts;
  auto add = [&](const char* label, const std::vector<std::string>& l) {
    if (!l.empty()) parts.push_back(fmt::format("{}:{}", label, QuotedList(l)));
  };
  add("Resources", rule.Resources);
  add("NonResourceURLs", rule.NonResourceURLs);
  add("ResourceNames", rule.ResourceNames);
  add("APIGroups", rule.APIGroups);
  add("Verbs", rule.Verbs);
  // Each doubled brace prints one brace and the inner pair takes the joined parts, so a rule with
  // no lists gives "{}".
  return fmt::format("{{{}}}", fmt::join(parts, ", "));
}

std::string String(const PolicyRule& rule) { return "PolicyRule" + CompactString(rule); }

PolicyRuleBuilder& PolicyRuleBuilder::Groups(const std::vector<std::string>& groups) {
  // Inside the builder PolicyRule names the member, not the type. The whole list is rewritten, so
  // values assigned directly before are sorted as well, even when groups is empty.
  PolicyRule.APIGroups = Combine(PolicyRule.APIGroups, groups);
  return *this;
}
PolicyRuleBuilder& PolicyRuleBuilder::Resources(const std::vector<std::string>& resources) {
  PolicyRule.Resources = Combine(PolicyRule.Resources, resources);
  return *this;
}
PolicyRuleBuilder& PolicyRuleBuilder::Names(const std::vector<std::string>& names) {
  PolicyRule.ResourceNames = Combine(PolicyRule.ResourceNames, names);
  return *this;
}
PolicyRuleBuilder& PolicyRuleBuilder::URLs(const std::vector<std::string>& urls) {
  PolicyRule.NonResourceURLs = Combine(PolicyRule.NonResourceURLs, urls);
  return *this;
}
base::Result<rbac::PolicyRule> PolicyRuleBuilder::Rule() const {
  // With names_check on, verb "list" together with resource name "p" is an error.
  return bi::CheckRule(PolicyRule, "rbac.PolicyRule", /*names_check=*/true);
}
rbac::PolicyRule PolicyRuleBuilder::RuleOrDie() const { return bi::ValueOrDie(Rule()); }

ClusterRoleBindingBuilder& ClusterRoleBindingBuilder::Groups(const std::vector<std::string>& groups) {
  // The values are kind, API group, name and namespace; users and groups have no namespace.
  for (const auto& g : groups) ClusterRoleBinding.Subjects.push_back({kGroupKind, kGroupName, g, ""});
  return *this;
}
ClusterRoleBindingBuilder& ClusterRoleBindingBuilder::Users(const std::vector<std::string>& users) {
  for (const auto& u : users) ClusterRoleBinding.Subjects.push_back({kUserKind, kGroupName, u, ""});
  return *this;
}
ClusterRoleBindingBuilder& ClusterRoleBindingBuilder::SAs(const std::string& ns,
                                                          const std::vector<std::string>& names) {
  // Service accounts carry a namespace and an empty API group. An empty names list adds nothing,
  // so Binding can still fail after this call.
  for (const auto& n : names) ClusterRoleBinding.Subjects.push_back({kServiceAccountKind, "", n, ns});
  return *this;
}
base::Result<rbac::ClusterRoleBinding> ClusterRoleBindingBuilder::Binding() const {
  // Subjects are the one thing checked; an empty role reference passes.
  return bi::CheckBinding(ClusterRoleBinding, "rbac.ClusterRoleBinding");
}
rbac::ClusterRoleBinding ClusterRoleBindingBuilder::BindingOrDie() const { return bi::ValueOrDie(Binding()); }

}  // namespace unicorv::pkg::apis::rbac
