/*
 * Ranks APIService objects and groups them by API group, splits their names into version and
 * group, and updates or reads their conditions. Grouping relies on two sorts: the first, by group
 * priority, fixes the order of the groups, and the second, by version priority, orders the objects
 * inside each group.
 */
#include "aggregator/apis/apiregistration/helpers.h"

#include <algorithm>

namespace unicorv::aggregator::apis::apiregistration {

bool ByGroupPriorityMinimum(const APIService& a, const APIService& b) {
  if (a.Spec.GroupPriorityMinimum != b.Spec.GroupPriorityMinimum) {
    return a.Spec.GroupPriorityMinimum > b.Spec.GroupPriorityMinimum;
  }
  return a.ObjectMeta.Name < b.ObjectMeta.Name;
}

bool ByVersionPriority(const APIService& a, const APIService& b) {
  if (a.Spec.VersionPriority != b.Spec.VersionPriority) return a.Spec.VersionPriority > b.Spec.VersionPriority;
  return a.ObjectMeta.Name < b.ObjectMeta.Name;
}

std::vector<std::vector<APIService>> SortedByGroupAndVersion(std::vector<APIService> services) {
  // Must come before the grouping loop: a group takes its place in `out` when its first object is
  // met, so that object has to be the group's highest ranked.
  std::stable_sort(services.begin(), services.end(), ByGroupPriorityMinimum);
  std::vector<std::vector<APIService>> out;
  for (auto& s : services) {
    // Comparing with front() is enough, since a list holds objects of one group only, whichever of
    // them the re-sort below puts first.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& g) { return g.front().Spec.Group == s.Spec.Group; });
    if (it == out.end()) {
      out.push_back({std::move(s)});
      continue;
    }
    it->push_back(std::move(s));
    std::stable_sort(it->begin(), it->end(), ByVersionPriority);
  }
  return out;
}

GroupVersionName APIServiceNameToGroupVersion(std::string_view name) {
  size_t dot = name.find('.');
  // A name without a dot is taken as a bare version: "v1" gives the same empty group and version
  // "v1" as "v1." does.
  if (dot == std::string_view::npos) return {"", std::string(name)};
  return {std::string(name.substr(dot + 1)), std::string(name.substr(0, dot))};
}

void SetAPIServiceCondition(APIService* service, const APIServiceCondition& condition) {
  for (auto& c : service->Status.Conditions) {
    if (c.Type != condition.Type) continue;
    // An unchanged status keeps its old transition time, so the time tells since when the status
    // has held.
    if (c.Status != condition.Status) {
      c.Status = condition.Status;
      c.LastTransitionTime = condition.LastTransitionTime;
    }
    c.Reason = condition.Reason;
    c.Message = condition.Message;
    return;
  }
  service->Status.Conditions.push_back(condition);
}

bool IsAPIServiceConditionTrue(const APIService& service, std::string_view type) {
  return std::any_of(service.Status.Conditions.begin(), service.Status.Conditions.end(),
                     [&](const auto& c) { return c.Type == type && c.Status == kConditionTrue; });
}

}  // namespace unicorv::aggregator::apis::apiregistration
