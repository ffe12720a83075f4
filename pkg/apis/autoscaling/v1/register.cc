/*
 * Moves horizontal autoscalers between the internal form and v1, fills in the v1 defaults and
 * registers all of it with a scheme. The object conversions call the spec and status conversions
 * first, then deal with the annotations, which only they can see. Converted alone, a spec or
 * status therefore keeps just what fits its v1 fields. Each object conversion builds its result in
 * a local and moves it to the output as the last step, so a failure leaves the output as it was.
 */
#include "pkg/apis/autoscaling/v1/register.h"

#include <string>
#include <utility>
#include <vector>

#include "machinery/apis/meta/v1/register.h"
#include "machinery/reflect/json.h"

namespace unicorv::pkg::apis::autoscaling::v1 {

namespace {

// Matches a CPU entry whatever kind of target it has, so callers must also test
// TargetAverageUtilization before reading a percentage. The m.Resource test comes before the
// dereference, so an entry that claims the type but has no source is simply no match.
bool IsCPUResource(const MetricSpec& m) {
  return m.Type == kResourceMetricSourceType && m.Resource && m.Resource->Name == api::kResourceCPU;
}

// Leaves TargetAverageValue unset, because validation accepts a resource metric with exactly one
// of the two targets.
MetricSpec CPUTarget(int32_t percent) {
  MetricSpec m;
  m.Type = kResourceMetricSourceType;
  m.Resource.emplace();
  m.Resource->Name = api::kResourceCPU;
  m.Resource->TargetAverageUtilization = percent;
  return m;
}

// Reads and removes one annotation; false when it is absent. An empty or
// malformed value is an error, "null" reads as no entries.
template <typename T>
base::Result<bool> TakeAnnotation(std::map<std::string, std::string>* annotations, const char* key,
                                  std::vector<T>* out) {
  auto it = annotations->find(key);
  // An absent key leaves *out alone. The status conversion's own CPU entry survives in
  // CurrentMetrics because of this.
  if (it == annotations->end()) return false;
  // Parsing goes into a local, so an error leaves both *out and the map unchanged.
  std::vector<T> list;
  UNICORV_RETURN_IF_ERROR(machinery::reflect::FromJson(it->second, &list));
  *out = std::move(list);
  // Comes after the parse, which still reads the string that the iterator points to.
  annotations->erase(it);
  return true;
}

}  // namespace

void SetObjectDefaults_HorizontalPodAutoscaler(HorizontalPodAutoscaler* in) {
  // Only an absent value is filled. An explicit 0 stays 0 and is left for validation to reject.
  if (!in->Spec.MinReplicas) in->Spec.MinReplicas = 1;
}

void SetObjectDefaults_HorizontalPodAutoscalerList(HorizontalPodAutoscalerList* in) {
  for (auto& item : in->Items) SetObjectDefaults_HorizontalPodAutoscaler(&item);
}

base::Status RegisterDefaults(machinery::runtime::Scheme* s) {
  s->AddTypeDefaultingFunc<HorizontalPodAutoscaler>(SetObjectDefaults_HorizontalPodAutoscaler);
  s->AddTypeDefaultingFunc<HorizontalPodAutoscalerList>(SetObjectDefaults_HorizontalPodAutoscalerList);
  return base::OkStatus();
}

base::Status Convert_autoscaling_HorizontalPodAutoscalerSpec_To_v1_HorizontalPodAutoscalerSpec(
    const autoscaling::HorizontalPodAutoscalerSpec& in, HorizontalPodAutoscalerSpec* out) {
  out->ScaleTargetRef = in.ScaleTargetRef;
  out->MinReplicas = in.MinReplicas;
  out->MaxReplicas = in.MaxReplicas;
  // The first CPU utilization target; the object conversion carries every
  // other metric in the annotation, so none is lost on the way.
  out->TargetCPUUtilizationPercentage.reset();
  // With {Pods, CPU 60} the result is 60. With {CPU value 500m, CPU 40, CPU 70} it is 40: the
  // value target has no percentage to give, and the break keeps 70 from replacing 40.
  for (const auto& m : in.Metrics) {
    if (IsCPUResource(m) && m.Resource->TargetAverageUtilization) {
      out->TargetCPUUtilizationPercentage = m.Resource->TargetAverageUtilization;
      break;
    }
  }
  return base::OkStatus();
}

base::Status Convert_v1_HorizontalPodAutoscalerSpec_To_autoscaling_HorizontalPodAutoscalerSpec(
    const HorizontalPodAutoscalerSpec& in, autoscaling::HorizontalPodAutoscalerSpec* out) {
  out->ScaleTargetRef = in.ScaleTargetRef;
  out->MinReplicas = in.MinReplicas;
  out->MaxReplicas = in.MaxReplicas;
  // No percentage adds no metric here. The fallback of 80 percent belongs to the object
  // conversion, which must read the annotation before it can tell that there is no target at all.
  if (in.TargetCPUUtilizationPercentage) out->Metrics = {CPUTarget(*in.TargetCPUUtilizationPercentage)};
  return base::OkStatus();
}

base::Status Convert_autoscaling_HorizontalPodAutoscalerStatus_To_v1_HorizontalPodAutoscalerStatus(
    const autoscaling::HorizontalPodAutoscalerStatus& in, HorizontalPodAutoscalerStatus* out) {
  out->ObservedGeneration = in.ObservedGeneration;
  out->LastScaleTime = in.LastScaleTime;
  out->CurrentReplicas = in.CurrentReplicas;
  out->DesiredReplicas = in.DesiredReplicas;
  // The last CPU utilization wins.
  for (const auto& m : in.CurrentMetrics) {
    // Unlike the spec loop this one has no break, so readings of 30 and then 70 leave 70.
    if (m.Type == kResourceMetricSourceType && m.Resource && m.Resource->Name == api::kResourceCPU &&
        m.Resource->CurrentAverageUtilization) {
      out->CurrentCPUUtilizationPercentage = m.Resource->CurrentAverageUtilization;
    }
  }
  return base::OkStatus();
}

base::Status Convert_v1_HorizontalPodAutoscalerStatus_To_autoscaling_HorizontalPodAutoscalerStatus(
    const HorizontalPodAutoscalerStatus& in, autoscaling::HorizontalPodAutoscalerStatus* out) {
  out->ObservedGeneration = in.ObservedGeneration;
  out->LastScaleTime = in.LastScaleTime;
  out->CurrentReplicas = in.CurrentReplicas;
  out->DesiredReplicas = in.DesiredReplicas;
  // Rebuilds at most one entry, holding only the percentage. In an object conversion the
  // annotation's full list, if there is one, replaces it.
  if (in.CurrentCPUUtilizationPercentage) {
    MetricStatus cpu;
    cpu.Type = kResourceMetricSourceType;
    cpu.Resource.emplace();
    cpu.Resource->Name = api::kResourceCPU;
    cpu.Resource->CurrentAverageUtilization = in.CurrentCPUUtilizationPercentage;
    out->CurrentMetrics = {std::move(cpu)};
  }
  return base::OkStatus();
}

base::Status Convert_autoscaling_HorizontalPodAutoscaler_To_v1_HorizontalPodAutoscaler(
    const autoscaling::HorizontalPodAutoscaler& in, HorizontalPodAutoscaler* out) {
  HorizontalPodAutoscaler res;
  // The type information is the destination's own, so it is kept from out and not taken from the
  // other version.
  res.TypeMeta = out->TypeMeta;
  // A copy, so the annotation writes below go into res and leave the input's map untouched.
  res.ObjectMeta = in.ObjectMeta;
  UNICORV_RETURN_IF_ERROR(Convert_autoscaling_HorizontalPodAutoscalerSpec_To_v1_HorizontalPodAutoscalerSpec(
      in.Spec, &res.Spec));
  UNICORV_RETURN_IF_ERROR(Convert_autoscaling_HorizontalPodAutoscalerStatus_To_v1_HorizontalPodAutoscalerStatus(
      in.Status, &res.Status));
  // Every metric but the one the v1 field carries.
  std::vector<MetricSpec> others;
  // This must pick the same entry as the loop in the spec conversion, the first CPU utilization
  // target. If the two tests drift apart, a metric is dropped or carried twice. For {Pods, CPU 60,
  // CPU 70} the field holds 60 and the annotation holds Pods and CPU 70.
  bool carried = false;
  for (const auto& m : in.Spec.Metrics) {
    if (!carried && IsCPUResource(m) && m.Resource->TargetAverageUtilization) {
      carried = true;
      continue;
    }
    others.push_back(m);
  }
  const auto& st = in.Status;
  auto& annotations = res.ObjectMeta.Annotations;
  // Written only when something is left over, so a spec with a single CPU utilization target gains
  // no metrics annotation.
  if (!others.empty()) {
    UNICORV_ASSIGN_OR_RETURN(annotations[kMetricsAnnotation], machinery::reflect::ToJson(others));
  }
  // The whole list is written, including the reading that also fills the v1 field. The way back
  // must therefore replace the entry made from that field, not add to it.
  if (!st.CurrentMetrics.empty()) {
    UNICORV_ASSIGN_OR_RETURN(annotations[kCurrentMetricsAnnotation], machinery::reflect::ToJson(st.CurrentMetrics));
  }
  if (!st.Conditions.empty()) {
    UNICORV_ASSIGN_OR_RETURN(annotations[kConditionsAnnotation], machinery::reflect::ToJson(st.Conditions));
  }
  *out = std::move(res);
  return base::OkStatus();
}

base::Status Convert_v1_HorizontalPodAutoscaler_To_autoscaling_HorizontalPodAutoscaler(
    const HorizontalPodAutoscaler& in, autoscaling::HorizontalPodAutoscaler* out) {
  autoscaling::HorizontalPodAutoscaler res;
  res.TypeMeta = out->TypeMeta;
  res.ObjectMeta = in.ObjectMeta;
  UNICORV_RETURN_IF_ERROR(Convert_v1_HorizontalPodAutoscalerSpec_To_autoscaling_HorizontalPodAutoscalerSpec(
      in.Spec, &res.Spec));
  UNICORV_RETURN_IF_ERROR(Convert_v1_HorizontalPodAutoscalerStatus_To_autoscaling_HorizontalPodAutoscalerStatus(
      in.Status, &res.Status));
  auto* annotations = &res.ObjectMeta.Annotations;
  // Read into a separate list because res.Spec.Metrics already holds the target made from the v1
  // field, and TakeAnnotation overwrites its output.
  std::vector<MetricSpec> metrics;
  UNICORV_ASSIGN_OR_RETURN(bool had_metrics, TakeAnnotation(annotations, kMetricsAnnotation, &metrics));
  (void)had_metrics;
  // The annotation's metrics first, then the CPU target of the v1 field.
  for (auto& m : res.Spec.Metrics) metrics.push_back(std::move(m));
  // The field's target ends up last, so {CPU 40, Pods} comes back as {Pods, CPU 40}.
  res.Spec.Metrics = std::move(metrics);
  // Replaces the single entry rebuilt from the v1 percentage, which is in the stored list already.
  // Without the annotation that entry stays.
  UNICORV_ASSIGN_OR_RETURN(bool had_current,
                           TakeAnnotation(annotations, kCurrentMetricsAnnotation, &res.Status.CurrentMetrics));
  (void)had_current;
  // Must follow the merge: only then is an empty list proof that neither the field nor the
  // annotation named a target. An annotation of "null" ends up here too.
  if (res.Spec.Metrics.empty()) res.Spec.Metrics.push_back(CPUTarget(80));
  UNICORV_ASSIGN_OR_RETURN(bool had_conditions,
                           TakeAnnotation(annotations, kConditionsAnnotation, &res.Status.Conditions));
  (void)had_conditions;
  *out = std::move(res);
  return base::OkStatus();
}

namespace {
// A hand-written conversion handed to the scheme as it is.
template <class In, class Out>
void AddConversion(machinery::runtime::Scheme* s, base::Status (*convert)(const In&, Out*)) {
  // The lambda copies the function pointer and turns the scheme's reference output into the
  // pointer these functions take. The scope goes unused, since they call each other directly.
  s->AddConversionFunc<In, Out>(
      [convert](const In& in, Out& out, machinery::conversion::Scope&) { return convert(in, &out); });
}
}  // namespace

base::Status AddConversionFuncs(machinery::runtime::Scheme* s) {
  AddConversion(s, &Convert_autoscaling_HorizontalPodAutoscaler_To_v1_HorizontalPodAutoscaler);
  AddConversion(s, &Convert_v1_HorizontalPodAutoscaler_To_autoscaling_HorizontalPodAutoscaler);
  // The spec and status pairs are registered as well, so that they can be converted through the
  // scheme without an enclosing object.
  AddConversion(s, &Convert_autoscaling_HorizontalPodAutoscalerSpec_To_v1_HorizontalPodAutoscalerSpec);
  AddConversion(s, &Convert_v1_HorizontalPodAutoscalerSpec_To_autoscaling_HorizontalPodAutoscalerSpec);
  AddConversion(s, &Convert_autoscaling_HorizontalPodAutoscalerStatus_To_v1_HorizontalPodAutoscalerStatus);
  AddConversion(s, &Convert_v1_HorizontalPodAutoscalerStatus_To_autoscaling_HorizontalPodAutoscalerStatus);
  return base::OkStatus();
}

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme) {
  scheme->AddKnownTypes<HorizontalPodAutoscaler, HorizontalPodAutoscalerList, Scale>(SchemeGroupVersion());
  metav1::AddToGroupVersion(scheme, SchemeGroupVersion());
  return base::OkStatus();
}

base::Status addDefaultingFuncs(machinery::runtime::Scheme* scheme) { return RegisterDefaults(scheme); }

machinery::runtime::SchemeBuilder& SchemeBuilder() {
  // Built on first use and never deleted, so it remains valid while other static objects are
  // destroyed at exit.
  static auto* b = new machinery::runtime::SchemeBuilder({AddKnownTypes, addDefaultingFuncs, AddConversionFuncs});
  return *b;
}

base::Status AddToScheme(machinery::runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::autoscaling::v1
