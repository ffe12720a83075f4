/*
 * Decides the audit level of a request by trying the policy's rules in order and stopping at the
 * first match. RuleMatches checks user, groups and verb, then hands over to the resource or the
 * path matcher depending on which selectors the rule has. The checker holds a const copy of the
 * policy, so later changes to the caller's policy have no effect on it.
 */
#include "server/audit/policy/checker.h"

#include <algorithm>

namespace unicorv::server::audit::policy {

namespace auditinternal = apis::audit;
using authorization::authorizer::Attributes;

namespace {

bool HasString(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool PathMatches(const std::string& path, const std::string& pattern) {
  if (pattern == "*" || pattern == path) return true;
  if (!pattern.empty() && pattern.back() == '*') {
    // Strips all trailing stars, so "/healthz*" and "/healthz**" both match "/healthz/ping", and
    // also "/healthzz". A star elsewhere in the pattern is plain text.
    std::string_view prefix = pattern;
    while (!prefix.empty() && prefix.back() == '*') prefix.remove_suffix(1);
    return std::string_view(path).starts_with(prefix);
  }
  return false;
}

bool MatchesResource(const auditinternal::PolicyRule& r, const Attributes& a) {
  if (!a.IsResourceRequest()) return false;
  if (!r.Namespaces.empty() && !HasString(r.Namespaces, a.GetNamespace())) return false;
  if (r.Resources.empty()) return true;
  for (const auto& gr : r.Resources) {
    // An empty resource list selects the whole API group.
    if (gr.Group == a.GetAPIGroup() && (gr.Resources.empty() || HasString(gr.Resources, a.GetResource()))) {
      return true;
    }
  }
  return false;
}

bool MatchesNonResource(const auditinternal::PolicyRule& r, const Attributes& a) {
  if (a.IsResourceRequest()) return false;
  for (const auto& p : r.NonResourceURLs) {
    if (PathMatches(a.GetPath(), p)) return true;
  }
  return false;
}

bool RuleMatches(const auditinternal::PolicyRule& r, const Attributes& a) {
  // A request without a user is matched as an empty name with no groups, so it fails a rule that
  // lists UserGroups.
  static const std::string kNone;
  static const std::vector<std::string> kNoGroups;
  const auto& user = a.GetUser();
  const std::string& name = user ? user->GetName() : kNone;
  const std::vector<std::string>& groups = user ? user->GetGroups() : kNoGroups;
  if (!r.Users.empty() && !HasString(r.Users, name)) return false;
  if (!r.UserGroups.empty() &&
      std::none_of(groups.begin(), groups.end(), [&](const std::string& g) { return HasString(r.UserGroups, g); })) {
    return false;
  }
  if (!r.Verbs.empty() && !HasString(r.Verbs, a.GetVerb())) return false;
  // Namespaces or Resources bind the rule to resource requests, and its NonResourceURLs are then
  // not looked at. A rule with none of the three selectors reaches the end and matches both kinds
  // of request.
  if (!r.Namespaces.empty() || !r.Resources.empty()) return MatchesResource(r, a);
  if (!r.NonResourceURLs.empty()) return MatchesNonResource(r, a);
  return true;
}

class PolicyChecker final : public Checker {
 public:
  explicit PolicyChecker(auditinternal::Policy p) : policy_(std::move(p)) {}
  auditinternal::Level Level(const Attributes& a) const override {
    for (const auto& r : policy_.Rules) {
      if (RuleMatches(r, a)) return r.Level;
    }
    return std::string(auditinternal::kLevelNone);
  }

 private:
  const auditinternal::Policy policy_;
};

}  // namespace

CheckerPtr NewChecker(const auditinternal::Policy& policy) { return std::make_shared<const PolicyChecker>(policy); }

}  // namespace unicorv::server::audit::policy
