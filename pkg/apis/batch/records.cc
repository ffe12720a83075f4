// Field tables of the batch records; the versions use the status records as
// they are, so these tags are wire names.
#include "pkg/apis/batch/types.h"

namespace unicorv::pkg::apis::batch {

// Short names for the long table below; they are undefined at the end so that they do not reach
// the next source in a combined build.
#define F UNICORV_FIELD
// Marks a member without a key of its own: the fields of TypeMeta appear directly in the enclosing
// object.
#define INL UNICORV_INLINE

// Ties each member to its wire key. With omitempty an absent optional is left out, but a set zero
// is kept: parallelism 0 is written as 0. Keys without it, such as template, schedule and items,
// are written even when empty, so an empty job spec still shows "template":{}. The merge tag on
// the status conditions makes a patch match entries by their type instead of replacing the whole
// list.
UNICORV_RECORD(JobSpec,
    F(Parallelism, "parallelism,omitempty"), F(Completions, "completions,omitempty"),
    F(ActiveDeadlineSeconds, "activeDeadlineSeconds,omitempty"),
    F(BackoffLimit, "backoffLimit,omitempty"), F(Selector, "selector,omitempty"),
    F(ManualSelector, "manualSelector,omitempty"), F(Template, "template"))
UNICORV_RECORD(JobCondition,
    F(Type, "type"), F(Status, "status"), F(LastProbeTime, "lastProbeTime,omitempty"),
    F(LastTransitionTime, "lastTransitionTime,omitempty"), F(Reason, "reason,omitempty"),
    F(Message, "message,omitempty"))
UNICORV_RECORD(JobStatus,
    F(Conditions, "conditions,omitempty").Patch("merge", "type"), F(StartTime, "startTime,omitempty"),
    F(CompletionTime, "completionTime,omitempty"), F(Active, "active,omitempty"),
    F(Succeeded, "succeeded,omitempty"), F(Failed, "failed,omitempty"))
UNICORV_RECORD(Job, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"),
    F(Status, "status,omitempty"))
UNICORV_RECORD(JobList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))
UNICORV_RECORD(JobTemplateSpec, F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"))
UNICORV_RECORD(JobTemplate, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Template, "template,omitempty"))
UNICORV_RECORD(CronJobSpec,
    F(Schedule, "schedule"), F(StartingDeadlineSeconds, "startingDeadlineSeconds,omitempty"),
    F(ConcurrencyPolicy, "concurrencyPolicy,omitempty"), F(Suspend, "suspend,omitempty"),
    F(JobTemplate, "jobTemplate"), F(SuccessfulJobsHistoryLimit, "successfulJobsHistoryLimit,omitempty"),
    F(FailedJobsHistoryLimit, "failedJobsHistoryLimit,omitempty"))
UNICORV_RECORD(CronJobStatus, F(Active, "active,omitempty"), F(LastScheduleTime, "lastScheduleTime,omitempty"))
UNICORV_RECORD(CronJob, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"),
    F(Status, "status,omitempty"))
UNICORV_RECORD(CronJobList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))

}  // namespace unicorv::pkg::apis::batch

// This file may be compiled in one batch with its neighbours.
#undef F
#undef INL
