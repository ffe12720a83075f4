// Rule coverage: does one set of rules allow everything another allows?
// The servant rules are broken into single-permission rules, each tested
// against the owner rules; what no owner rule covers is reported.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "pkg/apis/rbac/types.h"

namespace unicorv::pkg::registry::rbac::validation {

namespace api = ::unicorv::pkg::apis::rbac;

// (covered, the uncovered single rules in breakdown order).
std::pair<bool, std::vector<api::PolicyRule>> Covers(const std::vector<api::PolicyRule>& owner,
                                                     const std::vector<api::PolicyRule>& servant);

// One rule per group x resource x verb (x name), then per URL x verb.
std::vector<api::PolicyRule> BreakdownRule(const api::PolicyRule& rule);

bool RuleCovers(const api::PolicyRule& owner, const api::PolicyRule& single);
bool NonResourceURLCovers(std::string_view owner, std::string_view wanted);

}  // namespace unicorv::pkg::registry::rbac::validation
