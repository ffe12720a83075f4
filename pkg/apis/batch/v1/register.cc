/*
 * Adds the batch v1 kinds to a scheme. AddToScheme runs a shared SchemeBuilder with three steps:
 * known types, defaulting functions and the field-label conversion. Defaulting then goes from a
 * list to its jobs, and for each job through the job rules before the core pod spec walk.
 */
#include "pkg/apis/batch/v1/register.h"

#include "fmt/format.h"
#include "machinery/apis/meta/v1/register.h"
#include "machinery/util/net/text.h"
#include "pkg/api/v1/defaults.h"

namespace unicorv::pkg::apis::batch::v1 {

using LabelValue = std::pair<std::string, std::string>;

void SetDefaults_Job(Job* obj) {
  auto& spec = obj->Spec;
  // Completions gets a default only when both are absent. An empty spec ends as 1 and 1;
  // parallelism 5 alone leaves completions absent; completions 4 alone gets parallelism 1 from the
  // next rule.
  if (!spec.Completions && !spec.Parallelism) {
    spec.Completions = 1;
    spec.Parallelism = 1;
  }
  if (!spec.Parallelism) spec.Parallelism = 1;
  if (!spec.BackoffLimit) spec.BackoffLimit = 6;
  // Label maps are plain maps: an empty template map has nothing to give.
  if (obj->ObjectMeta.Labels.empty()) obj->ObjectMeta.Labels = spec.Template.ObjectMeta.Labels;
}

void SetObjectDefaults_Job(Job* in) {
  SetDefaults_Job(in);
  corev1::SetDefaults_PodSpecWalk(&in->Spec.Template.Spec);
}

// Items are defaulted in place, by the same path as a single job.
void SetObjectDefaults_JobList(JobList* in) {
  for (auto& item : in->Items) SetObjectDefaults_Job(&item);
}

base::Status RegisterDefaults(machinery::runtime::Scheme* s) {
  s->AddTypeDefaultingFunc<Job>(SetObjectDefaults_Job);
  s->AddTypeDefaultingFunc<JobList>(SetObjectDefaults_JobList);
  return base::OkStatus();
}

base::Status addDefaultingFuncs(machinery::runtime::Scheme* scheme) { return RegisterDefaults(scheme); }

// Returns the pair unchanged for the three accepted labels; the value itself is not checked. Other
// labels give InvalidArgument with the label in quotes.
base::Result<LabelValue> JobFieldLabel(std::string_view label, std::string_view value) {
  if (label == "metadata.name" || label == "metadata.namespace" || label == "status.successful") {
    return LabelValue(label, value);
  }
  return base::InvalidArgument(
      fmt::format("field label {} not supported for Job", machinery::util::net::Quote(label)));
}

base::Status AddConversionFuncs(machinery::runtime::Scheme* s) {
  s->AddFieldLabelConversionFunc("batch/v1", "Job", JobFieldLabel);
  return base::OkStatus();
}

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme) {
  scheme->AddKnownTypes<Job, JobList>(SchemeGroupVersion());
  metav1::AddToGroupVersion(scheme, SchemeGroupVersion());
  return base::OkStatus();
}

machinery::runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new machinery::runtime::SchemeBuilder({AddKnownTypes, addDefaultingFuncs, AddConversionFuncs});
  return *b;
}

base::Status AddToScheme(machinery::runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::batch::v1
