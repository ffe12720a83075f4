/*
 * Registers the v2alpha1 autoscaler kinds and fills in their defaults, for single objects and for
 * lists item by item. The kinds are aliases of the internal records, so no conversion functions
 * are added here. AddToScheme runs the builder's two steps, types and then defaults.
 */
#include "pkg/apis/autoscaling/v2alpha1/register.h"

#include "machinery/apis/meta/v1/register.h"

namespace unicorv::pkg::apis::autoscaling::v2alpha1 {

void SetDefaults_HorizontalPodAutoscaler(HorizontalPodAutoscaler* obj) {
  auto& spec = obj->Spec;
  // An explicit 0 counts as set and is kept.
  if (!spec.MinReplicas) spec.MinReplicas = 1;
  // Looks at the list as a whole: a single Pods metric is enough to leave it alone, and no CPU
  // target is added beside it.
  if (spec.Metrics.empty()) {
    MetricSpec cpu;
    cpu.Type = kResourceMetricSourceType;
    cpu.Resource.emplace();
    cpu.Resource->Name = api::kResourceCPU;
    cpu.Resource->TargetAverageUtilization = 80;
    spec.Metrics.push_back(std::move(cpu));
  }
}

void SetObjectDefaults_HorizontalPodAutoscaler(HorizontalPodAutoscaler* in) {
  SetDefaults_HorizontalPodAutoscaler(in);
}

void SetObjectDefaults_HorizontalPodAutoscalerList(HorizontalPodAutoscalerList* in) {
  for (auto& item : in->Items) SetObjectDefaults_HorizontalPodAutoscaler(&item);
}

base::Status RegisterDefaults(machinery::runtime::Scheme* s) {
  s->AddTypeDefaultingFunc<HorizontalPodAutoscaler>(SetObjectDefaults_HorizontalPodAutoscaler);
  s->AddTypeDefaultingFunc<HorizontalPodAutoscalerList>(SetObjectDefaults_HorizontalPodAutoscalerList);
  return base::OkStatus();
}

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme) {
  scheme->AddKnownTypes<HorizontalPodAutoscaler, HorizontalPodAutoscalerList>(SchemeGroupVersion());
  metav1::AddToGroupVersion(scheme, SchemeGroupVersion());
  return base::OkStatus();
}

base::Status addDefaultingFuncs(machinery::runtime::Scheme* scheme) { return RegisterDefaults(scheme); }

machinery::runtime::SchemeBuilder& SchemeBuilder() {
  // Created once on first use and never deleted.
  static auto* b = new machinery::runtime::SchemeBuilder({AddKnownTypes, addDefaultingFuncs});
  return *b;
}

base::Status AddToScheme(machinery::runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::autoscaling::v2alpha1
