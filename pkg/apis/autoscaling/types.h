// The autoscaling group's records in their internal form: horizontal pod
// autoscalers with metric targets and the scale subresource. The v2alpha1
// version uses these records as they are. Field tables are in records.cc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/types.h"

namespace unicorv::pkg::apis::autoscaling {

namespace api = ::unicorv::pkg::api;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using api::Quantity;

// The installer registers the group and its versions under this name.
inline constexpr char kGroupName[] = "autoscaling";

// The values of Type in MetricSpec and MetricStatus. Each equals the name of the member that holds
// the details, so "Pods" goes with Pods.
inline constexpr char kObjectMetricSourceType[] = "Object";
inline constexpr char kPodsMetricSourceType[] = "Pods";
inline constexpr char kResourceMetricSourceType[] = "Resource";

// Points to another object by kind and name, with an optional API version. It has no namespace
// member. It serves both as the autoscaler's scale target and as the object a metric is read from.
struct CrossVersionObjectReference {
  std::string Kind;
  std::string Name;
  std::string APIVersion;
  bool operator==(const CrossVersionObjectReference&) const = default;
};
// Each record declared in this header has its field table in records.cc. A new member needs an
// entry there too, or it has no wire name.
UNICORV_DECLARE_RECORD(CrossVersionObjectReference);

struct ScaleSpec {
  // The wanted count; the one in ScaleStatus is the observed count.
  int32_t Replicas = 0;
  bool operator==(const ScaleSpec&) const = default;
};
UNICORV_DECLARE_RECORD(ScaleSpec);

struct ScaleStatus {
  int32_t Replicas = 0;
  std::string Selector;  // selector text
  bool operator==(const ScaleStatus&) const = default;
};
UNICORV_DECLARE_RECORD(ScaleStatus);

struct Scale {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  ScaleSpec Spec;
  ScaleStatus Status;
  bool operator==(const Scale&) const = default;
};
UNICORV_DECLARE_RECORD(Scale);

// A metric that describes one object, compared with a single target value.
struct ObjectMetricSource {
  CrossVersionObjectReference Target;
  std::string MetricName;
  Quantity TargetValue;
  bool operator==(const ObjectMetricSource&) const = default;
};
UNICORV_DECLARE_RECORD(ObjectMetricSource);

// A metric averaged over the pods, hence a target for the average and no reference to an object.
struct PodsMetricSource {
  std::string MetricName;
  Quantity TargetAverageValue;
  bool operator==(const PodsMetricSource&) const = default;
};
UNICORV_DECLARE_RECORD(PodsMetricSource);

struct ResourceMetricSource {
  std::string Name;
  // Absent and 0 are different: an empty optional means no utilization target was given. The same
  // holds for the average value below.
  std::optional<int32_t> TargetAverageUtilization;
  std::optional<Quantity> TargetAverageValue;
  bool operator==(const ResourceMetricSource&) const = default;
};
UNICORV_DECLARE_RECORD(ResourceMetricSource);

// A choice between metric sources: Type says which of the optional members applies. The struct
// does not enforce this, so code that reads a member must test that it is present.
struct MetricSpec {
  std::string Type;
  std::optional<ObjectMetricSource> Object;
  std::optional<PodsMetricSource> Pods;
  std::optional<ResourceMetricSource> Resource;
  bool operator==(const MetricSpec&) const = default;
};
UNICORV_DECLARE_RECORD(MetricSpec);

struct ObjectMetricStatus {
  CrossVersionObjectReference Target;
  std::string MetricName;
  Quantity CurrentValue;
  bool operator==(const ObjectMetricStatus&) const = default;
};
UNICORV_DECLARE_RECORD(ObjectMetricStatus);

struct PodsMetricStatus {
  std::string MetricName;
  Quantity CurrentAverageValue;
  bool operator==(const PodsMetricStatus&) const = default;
};
UNICORV_DECLARE_RECORD(PodsMetricStatus);

// The utilization may be missing, but the average value is a plain member and has a value in every
// status.
struct ResourceMetricStatus {
  std::string Name;
  std::optional<int32_t> CurrentAverageUtilization;
  Quantity CurrentAverageValue;
  bool operator==(const ResourceMetricStatus&) const = default;
};
UNICORV_DECLARE_RECORD(ResourceMetricStatus);

// Mirrors MetricSpec with current values in place of targets, and uses the same Type strings.
struct MetricStatus {
  std::string Type;
  std::optional<ObjectMetricStatus> Object;
  std::optional<PodsMetricStatus> Pods;
  std::optional<ResourceMetricStatus> Resource;
  bool operator==(const MetricStatus&) const = default;
};
UNICORV_DECLARE_RECORD(MetricStatus);

// One observed aspect of the autoscaler. Type names it, Status is its state as text, and the time
// tells when that state last changed.
struct HorizontalPodAutoscalerCondition {
  std::string Type;
  std::string Status;
  metav1::Time LastTransitionTime;
  std::string Reason;
  std::string Message;
  bool operator==(const HorizontalPodAutoscalerCondition&) const = default;
};
UNICORV_DECLARE_RECORD(HorizontalPodAutoscalerCondition);

struct HorizontalPodAutoscalerSpec {
  CrossVersionObjectReference ScaleTargetRef;
  // Optional, so an unset minimum can be told from 0. The maximum has no such state: left unset,
  // it reads as 0.
  std::optional<int32_t> MinReplicas;
  int32_t MaxReplicas = 0;
  std::vector<MetricSpec> Metrics;
  bool operator==(const HorizontalPodAutoscalerSpec&) const = default;
};
UNICORV_DECLARE_RECORD(HorizontalPodAutoscalerSpec);

struct HorizontalPodAutoscalerStatus {
  // Absent until a generation has been recorded; the scale time below likewise stays absent until
  // it is set.
  std::optional<int64_t> ObservedGeneration;
  std::optional<metav1::Time> LastScaleTime;
  int32_t CurrentReplicas = 0;
  int32_t DesiredReplicas = 0;
  std::vector<MetricStatus> CurrentMetrics;
  std::vector<HorizontalPodAutoscalerCondition> Conditions;
  bool operator==(const HorizontalPodAutoscalerStatus&) const = default;
};
UNICORV_DECLARE_RECORD(HorizontalPodAutoscalerStatus);

struct HorizontalPodAutoscaler {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  HorizontalPodAutoscalerSpec Spec;
  HorizontalPodAutoscalerStatus Status;
  // Compares member by member, so an absent MinReplicas does not equal one that holds 0.
  bool operator==(const HorizontalPodAutoscaler&) const = default;
};
UNICORV_DECLARE_RECORD(HorizontalPodAutoscaler);

struct HorizontalPodAutoscalerList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<HorizontalPodAutoscaler> Items;
  bool operator==(const HorizontalPodAutoscalerList&) const = default;
};
UNICORV_DECLARE_RECORD(HorizontalPodAutoscalerList);

}  // namespace unicorv::pkg::apis::autoscaling
