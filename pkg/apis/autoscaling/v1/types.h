// The autoscaling v1 records that differ from the internal form: the spec
// holds one CPU utilization target and the status one current CPU
// utilization. The other metric targets, the current metrics and the
// conditions travel as JSON in annotations. Field tables are in records.cc.
#pragma once

#include <optional>
#include <vector>

#include "pkg/apis/autoscaling/types.h"

namespace unicorv::pkg::apis::autoscaling::v1 {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;

using autoscaling::CrossVersionObjectReference;
using autoscaling::HorizontalPodAutoscalerCondition;
using autoscaling::MetricSpec;
using autoscaling::MetricStatus;
using autoscaling::Scale;
using autoscaling::ScaleSpec;
using autoscaling::ScaleStatus;

inline constexpr char kMetricsAnnotation[] = "autoscaling.alpha.corvane.internal/metrics";
inline constexpr char kCurrentMetricsAnnotation[] = "autoscaling.alpha.corvane.internal/current-metrics";
inline constexpr char kConditionsAnnotation[] = "autoscaling.alpha.corvane.internal/conditions";

struct HorizontalPodAutoscalerSpec {
  CrossVersionObjectReference ScaleTargetRef;
  std::optional<int32_t> MinReplicas;
  int32_t MaxReplicas = 0;
  std::optional<int32_t> TargetCPUUtilizationPercentage;
  bool operator==(const HorizontalPodAutoscalerSpec&) const = default;
};
UNICORV_DECLARE_RECORD(HorizontalPodAutoscalerSpec);

struct HorizontalPodAutoscalerStatus {
  std::optional<int64_t> ObservedGeneration;
  std::optional<metav1::Time> LastScaleTime;
  int32_t CurrentReplicas = 0;
  int32_t DesiredReplicas = 0;
  std::optional<int32_t> CurrentCPUUtilizationPercentage;
  bool operator==(const HorizontalPodAutoscalerStatus&) const = default;
};
UNICORV_DECLARE_RECORD(HorizontalPodAutoscalerStatus);

struct HorizontalPodAutoscaler {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  HorizontalPodAutoscalerSpec Spec;
  HorizontalPodAutoscalerStatus Status;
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

}  // namespace unicorv::pkg::apis::autoscaling::v1
