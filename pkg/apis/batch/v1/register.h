// Registration of the batch v1 kinds (Job, JobList), their defaults and the
// field-label conversion of jobs. Job specs convert field by field; the pod
// template through the core conversions.
//
// Defaulting: both parallelism and completions absent become 1; parallelism
// alone absent becomes 1; an absent backoff limit becomes 6; a job without
// labels takes its template's labels. The pod template gets the core pod
// spec walk. No rule fails.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "machinery/runtime/scheme.h"
#include "pkg/apis/batch/v1/types.h"

namespace unicorv::pkg::apis::batch::v1 {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion("batch", "v1");
}

void SetDefaults_Job(Job* obj);
void SetObjectDefaults_Job(Job* in);
void SetObjectDefaults_JobList(JobList* in);
base::Status RegisterDefaults(machinery::runtime::Scheme* scheme);
// The scheme builder's defaulting step: RegisterDefaults.
base::Status addDefaultingFuncs(machinery::runtime::Scheme* scheme);

base::Result<std::pair<std::string, std::string>> JobFieldLabel(std::string_view label, std::string_view value);
base::Status AddConversionFuncs(machinery::runtime::Scheme* scheme);

// The builder, in order: AddKnownTypes, addDefaultingFuncs, AddConversionFuncs.
base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::batch::v1
