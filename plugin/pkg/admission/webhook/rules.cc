/*
 * Covers a request only when the operation, group, version and resource all match, with one
 * fitting entry per list being enough. AnyOf compares plain lists and ResourceMatches splits
 * "name/sub" entries. An empty list matches nothing.
 */
#include "plugin/pkg/admission/webhook/rules.h"

#include <algorithm>

namespace unicorv::plugin::pkg::admission::webhook {

namespace {

bool AnyOf(const std::vector<std::string>& list, std::string_view v) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& x) { return x == "*" || x == v; });
}

bool ResourceMatches(const std::vector<std::string>& list, const std::string& resource, const std::string& sub) {
  for (const auto& r : list) {
    const auto slash = r.find('/');
    const std::string_view name = std::string_view(r).substr(0, slash);
    const std::string_view want_sub = slash == std::string::npos ? std::string_view() : std::string_view(r).substr(slash + 1);
    if ((name == "*" || name == resource) && (want_sub == "*" || want_sub == sub)) return true;
  }
  return false;
}

}  // namespace

bool RuleMatches(const ::unicorv::pkg::apis::admissionregistration::RuleWithOperations& rule,
                 const server::admission::Attributes& a) {
  const auto& r = a.GetResource();
  return AnyOf(rule.Operations, server::admission::OperationName(a.GetOperation())) &&
         AnyOf(rule.Rule.APIGroups, r.Group) && AnyOf(rule.Rule.APIVersions, r.Version) &&
         ResourceMatches(rule.Rule.Resources, r.Resource, a.GetSubresource());
}

}  // namespace unicorv::plugin::pkg::admission::webhook
