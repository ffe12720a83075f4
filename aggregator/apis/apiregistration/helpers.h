// Ordering, naming and condition helpers over APIService objects.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aggregator/apis/apiregistration/types.h"

namespace unicorv::aggregator::apis::apiregistration {

// Higher spec.groupPriorityMinimum first; ties by name.
bool ByGroupPriorityMinimum(const APIService& a, const APIService& b);
// Higher spec.versionPriority first; ties by name.
bool ByVersionPriority(const APIService& a, const APIService& b);

// One list per group: groups in the order of their best-ranked object, each
// group's objects in version order.
std::vector<std::vector<APIService>> SortedByGroupAndVersion(std::vector<APIService> services);

// "v1beta1.example.com" -> {group "example.com", version "v1beta1"}; the
// name is split at its first dot.
struct GroupVersionName {
  std::string Group;
  std::string Version;
};
GroupVersionName APIServiceNameToGroupVersion(std::string_view name);

// Replaces the condition of the same type (status and transition time only
// when the status changes; reason and message always) or appends it.
void SetAPIServiceCondition(APIService* service, const APIServiceCondition& condition);
bool IsAPIServiceConditionTrue(const APIService& service, std::string_view type);

}  // namespace unicorv::aggregator::apis::apiregistration
