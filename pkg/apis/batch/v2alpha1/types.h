// The batch v2alpha1 records: cron jobs and job templates whose job spec is
// the batch v1 one. Field tables are in records.cc.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/apis/batch/v1/types.h"

namespace unicorv::pkg::apis::batch::v2alpha1 {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;

using batch::CronJobStatus;
using batch::v1::Job;
using batch::v1::JobSpec;

// Pairs the metadata and the spec given to jobs made from a template. The spec is the batch v1
// type itself, not a copy, so a field added to v1 JobSpec appears here too.
struct JobTemplateSpec {
  metav1::ObjectMeta ObjectMeta;
  v1::JobSpec Spec;
  bool operator==(const JobTemplateSpec&) const = default;
};
UNICORV_DECLARE_RECORD(JobTemplateSpec);

struct JobTemplate {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  JobTemplateSpec Template;
  bool operator==(const JobTemplate&) const = default;
};
UNICORV_DECLARE_RECORD(JobTemplate);

// The optional members keep unset apart from zero or false, so a history limit of 0 stays distinct
// from no limit given.
struct CronJobSpec {
  std::string Schedule;
  std::optional<int64_t> StartingDeadlineSeconds;
  std::string ConcurrencyPolicy;
  std::optional<bool> Suspend;
  v2alpha1::JobTemplateSpec JobTemplate;
  std::optional<int32_t> SuccessfulJobsHistoryLimit;
  std::optional<int32_t> FailedJobsHistoryLimit;
  bool operator==(const CronJobSpec&) const = default;
};
UNICORV_DECLARE_RECORD(CronJobSpec);

struct CronJob {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  CronJobSpec Spec;
  // CronJobStatus comes from the enclosing batch namespace through the using line above, so a
  // change to it there also changes this version's record.
  CronJobStatus Status;
  bool operator==(const CronJob&) const = default;
};
UNICORV_DECLARE_RECORD(CronJob);

struct CronJobList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<CronJob> Items;
  bool operator==(const CronJobList&) const = default;
};
UNICORV_DECLARE_RECORD(CronJobList);

}  // namespace unicorv::pkg::apis::batch::v2alpha1
