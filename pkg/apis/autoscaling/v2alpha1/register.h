// The autoscaling v2alpha1 version: the internal records as they are, their
// registration and defaults (an absent minimum of replicas becomes 1, an
// empty metric list one CPU utilization target of 80 percent).
#pragma once

#include "machinery/runtime/scheme.h"
#include "pkg/apis/autoscaling/types.h"

namespace unicorv::pkg::apis::autoscaling::v2alpha1 {

using autoscaling::HorizontalPodAutoscaler;
using autoscaling::HorizontalPodAutoscalerList;
using autoscaling::MetricSpec;
using autoscaling::MetricStatus;

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion("autoscaling", "v2alpha1");
}

void SetDefaults_HorizontalPodAutoscaler(HorizontalPodAutoscaler* obj);
void SetObjectDefaults_HorizontalPodAutoscaler(HorizontalPodAutoscaler* in);
void SetObjectDefaults_HorizontalPodAutoscalerList(HorizontalPodAutoscalerList* in);
base::Status RegisterDefaults(machinery::runtime::Scheme* scheme);

// The scheme builder's defaulting step: RegisterDefaults.
base::Status addDefaultingFuncs(machinery::runtime::Scheme* scheme);
// The builder, in order: AddKnownTypes, addDefaultingFuncs.
base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::autoscaling::v2alpha1
