// The pure part of the cron job controller: which start times are due, the
// job made for one start time, which cron job a job belongs to, when a job is
// finished, the order old jobs are removed in, and the active list.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "pkg/api/types.h"
#include "pkg/apis/batch/v1/types.h"
#include "pkg/apis/batch/v2alpha1/types.h"

namespace unicorv::pkg::controller::cronjob {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace batchv1 = ::unicorv::pkg::apis::batch::v1;
namespace batch = ::unicorv::pkg::apis::batch::v2alpha1;

// More due start times than this is an error, not a list.
inline constexpr size_t kMaxMissedStarts = 100;

// The due start times not yet met, oldest first: after the last schedule
// time (else the creation time, or the starting deadline when later) up to
// `now` inclusive. A schedule that never fires runs into the too-many error.
base::Result<std::vector<metav1::Time>> GetRecentUnmetScheduleTimes(const batch::CronJob& cj, const metav1::Time& now);

// The job for `scheduled`: named "<cron job>-<unix seconds>", the template's
// labels and annotations plus the created-by reference, the controller
// reference, a copy of the template's spec. Namespace left empty.
base::Result<batchv1::Job> GetJobFromTemplate(const batch::CronJob& cj, const metav1::Time& scheduled);

// The cron job's controller reference.
metav1::OwnerReference ControllerRef(const batch::CronJob& cj);

// Copies of the job template's labels and annotations (empty when it has
// none): a job's own maps, never the cron job's.
std::map<std::string, std::string> CopyLabels(const batch::JobTemplateSpec& tmpl);
std::map<std::string, std::string> CopyAnnotations(const batch::JobTemplateSpec& tmpl);

// The reference the active list keeps for a job.
base::Result<api::ObjectReference> GetRef(const batchv1::Job& job);

// The uid of the cron job the job's created-by annotation names, when it is
// a cron job of the job's namespace.
std::pair<std::string, bool> GetParentUIDFromJob(const batchv1::Job& job);

// Jobs by parent uid, each list in input order; jobs without one left out.
std::map<std::string, std::vector<batchv1::Job>> GroupJobsByParent(const std::vector<batchv1::Job>& jobs);

// Finished and its condition type ("Complete" or "Failed"), from the first
// such condition that is "True".
std::pair<bool, std::string> GetFinishedStatus(const batchv1::Job& job);
bool IsJobFinished(const batchv1::Job& job);

// Oldest start time first, names breaking ties, jobs without one last.
bool JobStartTimeLess(const batchv1::Job& a, const batchv1::Job& b);

bool InActiveList(const batch::CronJob& cj, const std::string& uid);
void DeleteFromActiveList(batch::CronJob* cj, const std::string& uid);

}  // namespace unicorv::pkg::controller::cronjob
