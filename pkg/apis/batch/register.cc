/*
 * Registers the internal batch kinds through one shared SchemeBuilder, created at first use and
 * never destroyed, whose single step is AddKnownTypes.
 */
#include "pkg/apis/batch/register.h"

#include "pkg/apis/batch/types.h"

namespace unicorv::pkg::apis::batch {

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme) {
  const auto gv = SchemeGroupVersion();
  scheme->AddKnownTypes<Job, JobList, JobTemplate, CronJob, CronJobList>(gv);
  // A second kind name for the same C++ type: a ScheduledJob is held as a CronJob.
  scheme->AddKnownTypeWithName<CronJob>(gv.WithKind("ScheduledJob"));
  scheme->AddKnownTypeWithName<CronJobList>(gv.WithKind("ScheduledJobList"));
  return base::OkStatus();
}

machinery::runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new machinery::runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

base::Status AddToScheme(machinery::runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::batch
