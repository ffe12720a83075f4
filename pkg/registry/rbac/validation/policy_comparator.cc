/*
 * Tests whether owner rules grant everything that servant rules grant. Covers splits each servant
 * rule with BreakdownRule into rules holding one verb and one target, then looks for a single
 * owner rule that passes RuleCovers for each piece. Different pieces of one servant rule may be
 * covered by different owner rules, which is why the split comes first.
 */
#include "pkg/registry/rbac/validation/policy_comparator.h"

#include <algorithm>
#include <set>
#include <string>

namespace unicorv::pkg::registry::rbac::validation {

namespace {

bool Has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool HasAll(const std::vector<std::string>& set, const std::vector<std::string>& wanted) {
  // The views borrow the strings of the set argument, which outlives this local.
  const std::set<std::string_view> have(set.begin(), set.end());
  for (const auto& w : wanted) {
    if (!have.contains(w)) return false;
  }
  return true;
}

bool NonResourceURLsCoversAll(const std::vector<std::string>& owner, const std::vector<std::string>& wanted) {
  for (const auto& w : wanted) {
    bool covered = false;
    for (const auto& o : owner) {
      if (NonResourceURLCovers(o, w)) {
        covered = true;
        break;
      }
    }
    if (!covered) return false;
  }
  return true;
}

}  // namespace

bool NonResourceURLCovers(std::string_view owner, std::string_view wanted) {
  if (owner == wanted) return true;
  if (owner.empty() || owner.back() != '*') return false;
  while (!owner.empty() && owner.back() == '*') owner.remove_suffix(1);
  return wanted.starts_with(owner);
}

bool RuleCovers(const api::PolicyRule& owner, const api::PolicyRule& single) {
  const bool verbs = Has(owner.Verbs, "*") || HasAll(owner.Verbs, single.Verbs);
  const bool groups = Has(owner.APIGroups, "*") || HasAll(owner.APIGroups, single.APIGroups);
  const bool resources = Has(owner.Resources, "*") || HasAll(owner.Resources, single.Resources);
  // An owner rule without names applies to every name, so it covers both cases. A piece without
  // names asks for all of them, which an owner limited to names can't give.
  const bool names = single.ResourceNames.empty() ? owner.ResourceNames.empty()
                                                  : owner.ResourceNames.empty() ||
                                                        HasAll(owner.ResourceNames, single.ResourceNames);
  // A resource piece has no URLs and passes here; a URL piece has no groups or resources and
  // passes those tests instead.
  const bool urls = NonResourceURLsCoversAll(owner.NonResourceURLs, single.NonResourceURLs);
  return verbs && groups && resources && names && urls;
}

std::vector<api::PolicyRule> BreakdownRule(const api::PolicyRule& rule) {
  std::vector<api::PolicyRule> out;
  for (const auto& group : rule.APIGroups) {
    for (const auto& resource : rule.Resources) {
      for (const auto& verb : rule.Verbs) {
        if (rule.ResourceNames.empty()) {
          out.push_back({.Verbs = {verb}, .APIGroups = {group}, .Resources = {resource}});
        } else {
          for (const auto& name : rule.ResourceNames) {
            out.push_back({.Verbs = {verb}, .APIGroups = {group}, .Resources = {resource}, .ResourceNames = {name}});
          }
        }
      }
    }
  }
  for (const auto& url : rule.NonResourceURLs) {
    for (const auto& verb : rule.Verbs) out.push_back({.Verbs = {verb}, .NonResourceURLs = {url}});
  }
  return out;
}

std::pair<bool, std::vector<api::PolicyRule>> Covers(const std::vector<api::PolicyRule>& owner,
                                                     const std::vector<api::PolicyRule>& servant) {
  std::vector<api::PolicyRule> uncovered;
  for (const auto& rule : servant) {
    for (auto& single : BreakdownRule(rule)) {
      bool covered = false;
      for (const auto& o : owner) {
        if (RuleCovers(o, single)) {
          covered = true;
          break;
        }
      }
      if (!covered) uncovered.push_back(std::move(single));
    }
  }
  // The braces evaluate left to right, so emptiness is read before the list is moved.
  return {uncovered.empty(), std::move(uncovered)};
}

}  // namespace unicorv::pkg::registry::rbac::validation
