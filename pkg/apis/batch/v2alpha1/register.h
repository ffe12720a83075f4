// Registration of the batch v2alpha1 kinds (JobTemplate, CronJob,
// CronJobList, and ScheduledJob/ScheduledJobList for the cron job records),
// their defaults and field-label conversions.
//
// Defaulting: a cron job's empty concurrency policy becomes "Allow" and an
// absent suspend false; cron jobs and job templates get the core pod spec
// walk on their pod template, but not the job rules. No rule fails.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "machinery/runtime/scheme.h"
#include "pkg/apis/batch/v2alpha1/types.h"

namespace unicorv::pkg::apis::batch::v2alpha1 {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion("batch", "v2alpha1");
}

void SetObjectDefaults_CronJob(CronJob* in);
void SetObjectDefaults_CronJobList(CronJobList* in);
void SetObjectDefaults_JobTemplate(JobTemplate* in);
base::Status RegisterDefaults(machinery::runtime::Scheme* scheme);
// The scheme builder's defaulting step: RegisterDefaults.
base::Status addDefaultingFuncs(machinery::runtime::Scheme* scheme);

// "Job", "JobTemplate" and "CronJob" accept metadata.name,
// metadata.namespace and status.successful.
base::Result<std::pair<std::string, std::string>> FieldLabel(std::string_view kind, std::string_view label,
                                                             std::string_view value);
base::Status AddConversionFuncs(machinery::runtime::Scheme* scheme);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::batch::v2alpha1
