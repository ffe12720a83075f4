// Registration of the autoscaling v1 kinds, their defaults (an absent
// minimum of replicas becomes 1) and the conversions to and from the
// internal form.
//
// Internal to v1: the first CPU utilization target becomes the CPU target
// percentage; every other metric target, every current metric and every
// condition is written as a JSON array under its annotation (into a new
// annotation map, never the input's). v1 to internal reads them back and
// removes the annotations; with no target at all the autoscaler targets 80
// percent CPU. A malformed annotation fails the conversion.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include "machinery/runtime/scheme.h"
#include "pkg/apis/autoscaling/v1/types.h"

namespace unicorv::pkg::apis::autoscaling::v1 {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion("autoscaling", "v1");
}

void SetObjectDefaults_HorizontalPodAutoscaler(HorizontalPodAutoscaler* in);
void SetObjectDefaults_HorizontalPodAutoscalerList(HorizontalPodAutoscalerList* in);
base::Status RegisterDefaults(machinery::runtime::Scheme* scheme);

base::Status Convert_autoscaling_HorizontalPodAutoscalerSpec_To_v1_HorizontalPodAutoscalerSpec(
    const autoscaling::HorizontalPodAutoscalerSpec& in, HorizontalPodAutoscalerSpec* out);
base::Status Convert_v1_HorizontalPodAutoscalerSpec_To_autoscaling_HorizontalPodAutoscalerSpec(
    const HorizontalPodAutoscalerSpec& in, autoscaling::HorizontalPodAutoscalerSpec* out);
base::Status Convert_autoscaling_HorizontalPodAutoscalerStatus_To_v1_HorizontalPodAutoscalerStatus(
    const autoscaling::HorizontalPodAutoscalerStatus& in, HorizontalPodAutoscalerStatus* out);
base::Status Convert_v1_HorizontalPodAutoscalerStatus_To_autoscaling_HorizontalPodAutoscalerStatus(
    const HorizontalPodAutoscalerStatus& in, autoscaling::HorizontalPodAutoscalerStatus* out);
base::Status Convert_autoscaling_HorizontalPodAutoscaler_To_v1_HorizontalPodAutoscaler(
    const autoscaling::HorizontalPodAutoscaler& in, HorizontalPodAutoscaler* out);
base::Status Convert_v1_HorizontalPodAutoscaler_To_autoscaling_HorizontalPodAutoscaler(
    const HorizontalPodAutoscaler& in, autoscaling::HorizontalPodAutoscaler* out);
base::Status AddConversionFuncs(machinery::runtime::Scheme* scheme);

// The scheme builder's defaulting step: RegisterDefaults.
base::Status addDefaultingFuncs(machinery::runtime::Scheme* scheme);
// The builder, in order: AddKnownTypes, addDefaultingFuncs, AddConversionFuncs.
base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::autoscaling::v1
