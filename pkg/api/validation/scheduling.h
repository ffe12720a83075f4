// Scheduling constraints: tolerations, taint effects, node selectors and
// node, pod and anti-pod affinity.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/api/types.h"
#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::api::validation {

ErrorList ValidateTolerations(const std::vector<Toleration>& tolerations, const Path& path);
// Old tolerations may only gain a changed tolerationSeconds; new ones may be
// added.
ErrorList validateOnlyAddedTolerations(const std::vector<Toleration>& now, const std::vector<Toleration>& before,
                                       const Path& path);
ErrorList validateTaintEffect(const std::string& effect, bool allow_empty, const Path& path);
ErrorList ValidateNodeSelector(const NodeSelector& selector, const Path& path);
ErrorList ValidateNodeSelectorTerm(const NodeSelectorTerm& term, const Path& path);
ErrorList ValidateNodeSelectorRequirement(const NodeSelectorRequirement& req, const Path& path);
ErrorList ValidatePreferredSchedulingTerms(const std::vector<PreferredSchedulingTerm>& terms, const Path& path);
ErrorList validateAffinity(const Box<Affinity>& affinity, const Path& path);

std::string TolerationLiteral(const Toleration& t);
std::string TaintLiteral(const Taint& t);

}  // namespace unicorv::pkg::api::validation
