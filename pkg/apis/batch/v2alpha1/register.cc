/*
 * Adds the v2alpha1 batch kinds to a scheme through a shared SchemeBuilder that runs known types,
 * defaulting functions and field-label conversions in that order. Defaulting is registered per
 * top-level type, and each path ends in the core pod spec walk on the innermost template. Cron job
 * lists default their items one by one.
 */
#include "pkg/apis/batch/v2alpha1/register.h"

#include "fmt/format.h"
#include "machinery/apis/meta/v1/register.h"
#include "machinery/util/net/text.h"
#include "pkg/api/v1/defaults.h"

namespace unicorv::pkg::apis::batch::v2alpha1 {

using LabelValue = std::pair<std::string, std::string>;

void SetObjectDefaults_CronJob(CronJob* in) {
  auto& spec = in->Spec;
  // The policy is a plain string, so empty stands for absent; other text is left as it is.
  if (spec.ConcurrencyPolicy.empty()) spec.ConcurrencyPolicy = kAllowConcurrent;
  // Tests for presence, not for the value, so a set true is kept.
  if (!spec.Suspend) spec.Suspend = false;
  ::unicorv::pkg::api::v1::SetDefaults_PodSpecWalk(&spec.JobTemplate.Spec.Template.Spec);
}

void SetObjectDefaults_CronJobList(CronJobList* in) {
  for (auto& item : in->Items) SetObjectDefaults_CronJob(&item);
}

// The path passes two templates: the job template in this object, then the pod template in its job
// spec.
void SetObjectDefaults_JobTemplate(JobTemplate* in) {
  ::unicorv::pkg::api::v1::SetDefaults_PodSpecWalk(&in->Template.Spec.Template.Spec);
}

base::Status RegisterDefaults(machinery::runtime::Scheme* s) {
  s->AddTypeDefaultingFunc<CronJob>(SetObjectDefaults_CronJob);
  s->AddTypeDefaultingFunc<CronJobList>(SetObjectDefaults_CronJobList);
  s->AddTypeDefaultingFunc<JobTemplate>(SetObjectDefaults_JobTemplate);
  return base::OkStatus();
}

base::Status addDefaultingFuncs(machinery::runtime::Scheme* scheme) { return RegisterDefaults(scheme); }

// Serves several kinds, so the kind is a parameter that appears only in the error text; accepted
// pairs come back unchanged.
base::Result<LabelValue> FieldLabel(std::string_view kind, std::string_view label, std::string_view value) {
  if (label == "metadata.name" || label == "metadata.namespace" || label == "status.successful") {
    return LabelValue(label, value);
  }
  return base::InvalidArgument(fmt::format("field label {} not supported for {}", machinery::util::net::Quote(label),
                                           machinery::util::net::Quote(kind)));
}

base::Status AddConversionFuncs(machinery::runtime::Scheme* s) {
  for (const char* kind : {"Job", "JobTemplate", "CronJob"}) {
    // The lambda is kept by the scheme after this loop ends, so it captures its own copy of the
    // name; a reference to k would dangle.
    std::string k = kind;
    s->AddFieldLabelConversionFunc("batch/v2alpha1", k, [k](std::string_view label, std::string_view value) {
      return FieldLabel(k, label, value);
    });
  }
  return base::OkStatus();
}

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme) {
  const auto gv = SchemeGroupVersion();
  scheme->AddKnownTypes<JobTemplate, CronJob, CronJobList>(gv);
  // Both names lead to the same record, so defaulting registered for CronJob also covers objects
  // read as ScheduledJob.
  scheme->AddKnownTypeWithName<CronJob>(gv.WithKind("ScheduledJob"));
  scheme->AddKnownTypeWithName<CronJobList>(gv.WithKind("ScheduledJobList"));
  metav1::AddToGroupVersion(scheme, gv);
  return base::OkStatus();
}

machinery::runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new machinery::runtime::SchemeBuilder({AddKnownTypes, addDefaultingFuncs, AddConversionFuncs});
  return *b;
}

base::Status AddToScheme(machinery::runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::batch::v2alpha1
