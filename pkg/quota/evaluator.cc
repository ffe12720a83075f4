/*
 * Supplies the kind-independent half of quota accounting: matching a quota to an object, summing
 * usage over a namespace, and combining the sums of several evaluators. The kind-specific answers
 * come from virtual methods. The registry guards its map with a mutex and hands out shared
 * pointers, so evaluators are called without the lock held.
 */
#include "pkg/quota/evaluator.h"

namespace unicorv::pkg::quota {

// Unless overridden, no scope matches: a quota naming any scope then covers no object, and its
// usage stays at zero.
bool Evaluator::MatchesScope(const std::string&, const Object&) const { return false; }

bool Evaluator::Matches(const api::ResourceQuota& quota, const Object& obj) const {
  std::vector<std::string> names;
  for (const auto& [name, q] : quota.Spec.Hard) names.push_back(name);
  if (MatchingResources(names).empty()) return false;
  // Scopes are ANDed, so a quota without scopes covers the object once one hard name matches.
  for (const auto& scope : quota.Spec.Scopes) {
    if (!MatchesScope(scope, obj)) return false;
  }
  return true;
}

base::Status Evaluator::Constraints(const std::vector<std::string>&, const Object&) const { return {}; }

base::Result<ResourceList> Evaluator::UsageStats(const UsageStatsOptions& options) const {
  // Calling an empty std::function would throw, so a missing lister becomes an error here.
  if (!list_) return base::FailedPrecondition("no lister for " + GroupKind().String());
  auto objects = list_(options.Namespace);
  if (!objects.ok()) return objects.status();
  api::ResourceQuota scoped;
  scoped.Spec.Hard = options.Hard;
  scoped.Spec.Scopes = options.Scopes;
  std::vector<std::string> names;
  for (const auto& [name, q] : options.Hard) names.push_back(name);
  const auto matched = MatchingResources(names);
  const std::set<std::string> mask(matched.begin(), matched.end());
  ResourceList total;
  // Every matched name is reported, zero when nothing uses it.
  for (const auto& name : matched) total[name] = api::Quantity();
  for (const auto& obj : *objects) {
    if (!obj) continue;
    bool in_scope = true;
    for (const auto& scope : options.Scopes) in_scope = in_scope && MatchesScope(scope, *obj);
    if (!in_scope) continue;
    auto usage = Usage(*obj);
    // One object that cannot be costed fails the whole sum; no partial total is returned.
    if (!usage.ok()) return usage.status();
    total = Add(total, Mask(*usage, mask));
  }
  return total;
}

void Registry::Add(EvaluatorPtr e) {
  base::MutexLock l(mu_);
  // `e` must not be null. A second evaluator for the same kind replaces the first.
  evaluators_[e->GroupKind()] = std::move(e);
}

EvaluatorPtr Registry::Get(const schema::GroupKind& gk) const {
  base::MutexLock l(mu_);
  auto it = evaluators_.find(gk);
  return it == evaluators_.end() ? nullptr : it->second;
}

// Returns a copy, so callers can iterate while others add; the shared pointers keep replaced
// evaluators alive.
std::unordered_map<schema::GroupKind, EvaluatorPtr> Registry::Evaluators() const {
  base::MutexLock l(mu_);
  return evaluators_;
}

base::Result<ResourceList> CalculateUsage(const std::string& ns, const std::vector<std::string>& scopes,
                                          const ResourceList& hard, const Registry& registry) {
  std::vector<std::string> names;
  for (const auto& [name, q] : hard) names.push_back(name);
  ResourceList total;
  for (const auto& [gk, e] : registry.Evaluators()) {
    const auto matched = e->MatchingResources(names);
    // Skipping here also means an evaluator without a lister causes no error when none of its
    // names are asked for.
    if (matched.empty()) continue;
    const std::set<std::string> mask(matched.begin(), matched.end());
    auto stats = e->UsageStats({ns, scopes, Mask(hard, mask)});
    if (!stats.ok()) return stats.status();
    // A name matched by two evaluators gets both usages: 2 from one and 3 from the other give 5.
    total = Add(total, *stats);
  }
  return total;
}

}  // namespace unicorv::pkg::quota
