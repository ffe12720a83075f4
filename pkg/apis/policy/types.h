// The policy group's records: pod disruption budgets and evictions. The
// v1beta1 version uses these records as they are. Field tables are in
// records.cc.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/types.h"

namespace unicorv::pkg::apis::policy {

namespace api = ::unicorv::pkg::api;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using api::IntOrString;

inline constexpr char kGroupName[] = "policy";

struct PodDisruptionBudgetSpec {
  std::optional<IntOrString> MinAvailable;
  std::optional<metav1::LabelSelector> Selector;
  std::optional<IntOrString> MaxUnavailable;
  bool operator==(const PodDisruptionBudgetSpec&) const = default;
};
UNICORV_DECLARE_RECORD(PodDisruptionBudgetSpec);

struct PodDisruptionBudgetStatus {
  int64_t ObservedGeneration = 0;
  std::map<std::string, metav1::Time> DisruptedPods;
  int32_t PodDisruptionsAllowed = 0;
  int32_t CurrentHealthy = 0;
  int32_t DesiredHealthy = 0;
  int32_t ExpectedPods = 0;
  bool operator==(const PodDisruptionBudgetStatus&) const = default;
};
UNICORV_DECLARE_RECORD(PodDisruptionBudgetStatus);

struct PodDisruptionBudget {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  PodDisruptionBudgetSpec Spec;
  PodDisruptionBudgetStatus Status;
  bool operator==(const PodDisruptionBudget&) const = default;
};
UNICORV_DECLARE_RECORD(PodDisruptionBudget);

struct PodDisruptionBudgetList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<PodDisruptionBudget> Items;
  bool operator==(const PodDisruptionBudgetList&) const = default;
};
UNICORV_DECLARE_RECORD(PodDisruptionBudgetList);

// Names the pod to evict (name and namespace) and how to delete it.
struct Eviction {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  std::optional<metav1::DeleteOptions> DeleteOptions;
  bool operator==(const Eviction&) const = default;
};
UNICORV_DECLARE_RECORD(Eviction);

}  // namespace unicorv::pkg::apis::policy
