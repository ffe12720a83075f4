/*
 * Gives wire keys to the three v1 records that have their own types because their pod template is
 * in the core v1 form.
 */
#include "pkg/apis/batch/v1/types.h"

namespace unicorv::pkg::apis::batch::v1 {

#define F UNICORV_FIELD
#define INL UNICORV_INLINE

// JobStatus and JobCondition have no table here: v1 reuses the internal types together with their
// tables.
UNICORV_RECORD(JobSpec,
    F(Parallelism, "parallelism,omitempty"), F(Completions, "completions,omitempty"),
    F(ActiveDeadlineSeconds, "activeDeadlineSeconds,omitempty"),
    F(BackoffLimit, "backoffLimit,omitempty"), F(Selector, "selector,omitempty"),
    F(ManualSelector, "manualSelector,omitempty"), F(Template, "template"))
UNICORV_RECORD(Job, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec,omitempty"),
    F(Status, "status,omitempty"))
UNICORV_RECORD(JobList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))

}  // namespace unicorv::pkg::apis::batch::v1

// This file may be compiled in one batch with its neighbours.
#undef F
#undef INL
