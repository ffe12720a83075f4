/*
 * Gives wire keys to the v2alpha1 job template and cron job records, with the same keys as their
 * internal counterparts.
 */
#include "pkg/apis/batch/v2alpha1/types.h"

namespace unicorv::pkg::apis::batch::v2alpha1 {

#define F UNICORV_FIELD
#define INL UNICORV_INLINE

// The status in CronJob needs no table here, as the versions use the internal status records
// unchanged. A member added to one of these records needs its key here as well as in the internal
// table.
UNICORV_RECORD(JobTemplateSpec, F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"))
UNICORV_RECORD(JobTemplate, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Template, "template,omitempty"))
UNICORV_RECORD(CronJobSpec,
    F(Schedule, "schedule"), F(StartingDeadlineSeconds, "startingDeadlineSeconds,omitempty"),
    F(ConcurrencyPolicy, "concurrencyPolicy,omitempty"), F(Suspend, "suspend,omitempty"),
    F(JobTemplate, "jobTemplate"), F(SuccessfulJobsHistoryLimit, "successfulJobsHistoryLimit,omitempty"),
    F(FailedJobsHistoryLimit, "failedJobsHistoryLimit,omitempty"))
UNICORV_RECORD(CronJob, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"),
    F(Status, "status,omitempty"))
UNICORV_RECORD(CronJobList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))

}  // namespace unicorv::pkg::apis::batch::v2alpha1

// This file may be compiled in one batch with its neighbours.
#undef F
#undef INL
