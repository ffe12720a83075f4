// Registration of the batch group's internal kinds.
#pragma once

#include "machinery/runtime/interfaces.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::pkg::apis::batch {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion("batch", machinery::runtime::kAPIVersionInternal);
}

// Job, JobList, JobTemplate, CronJob, CronJobList; the cron job records also
// answer to ScheduledJob and ScheduledJobList.
base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::batch
