// The batch group's records in their internal form: jobs, job templates and
// cron jobs. Field tables are in records.cc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/types.h"

namespace unicorv::pkg::apis::batch {

namespace api = ::unicorv::pkg::api;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

inline constexpr char kGroupName[] = "batch";

// Values for CronJobSpec::ConcurrencyPolicy; v2alpha1 defaulting replaces an empty policy with the
// first.
inline constexpr char kAllowConcurrent[] = "Allow";
inline constexpr char kForbidConcurrent[] = "Forbid";
inline constexpr char kReplaceConcurrent[] = "Replace";

// The optional members keep "absent" apart from zero, which defaulting depends on: in v1 an absent
// Parallelism becomes 1, while a set 0 stays 0.
struct JobSpec {
  std::optional<int32_t> Parallelism;
  std::optional<int32_t> Completions;
  std::optional<int64_t> ActiveDeadlineSeconds;
  // Failed pods replaced before the job is marked Failed.
  std::optional<int32_t> BackoffLimit;
  std::optional<metav1::LabelSelector> Selector;
  std::optional<bool> ManualSelector;
  // Holds the internal core form of the pod template. The v1 JobSpec holds the core v1 form
  // instead, so a member added here has to be added there and in both field tables as well.
  api::PodTemplateSpec Template;
  bool operator==(const JobSpec&) const = default;
};
UNICORV_DECLARE_RECORD(JobSpec);

// v1 uses this same type through a using declaration, so a changed member or key also changes the
// v1 wire form.
struct JobCondition {
  std::string Type;
  std::string Status;
  metav1::Time LastProbeTime;
  metav1::Time LastTransitionTime;
  std::string Reason;
  std::string Message;
  bool operator==(const JobCondition&) const = default;
};
UNICORV_DECLARE_RECORD(JobCondition);

// Also shared with v1. The two times are optional because a job may not have started or completed
// yet.
struct JobStatus {
  std::vector<JobCondition> Conditions;
  std::optional<metav1::Time> StartTime;
  std::optional<metav1::Time> CompletionTime;
  // The counts are plain integers, so here an absent count and zero are the same.
  int32_t Active = 0;
  int32_t Succeeded = 0;
  int32_t Failed = 0;
  bool operator==(const JobStatus&) const = default;
};
UNICORV_DECLARE_RECORD(JobStatus);

struct Job {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  JobSpec Spec;
  JobStatus Status;
  bool operator==(const Job&) const = default;
};
UNICORV_DECLARE_RECORD(Job);

struct JobList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<Job> Items;
  bool operator==(const JobList&) const = default;
};
UNICORV_DECLARE_RECORD(JobList);

// Carries no TypeMeta because it is only a part of JobTemplate and CronJobSpec and is not
// registered as a kind.
struct JobTemplateSpec {
  metav1::ObjectMeta ObjectMeta;
  JobSpec Spec;
  bool operator==(const JobTemplateSpec&) const = default;
};
UNICORV_DECLARE_RECORD(JobTemplateSpec);

// Has two sets of metadata: ObjectMeta belongs to this object, Template.ObjectMeta to the job
// template inside it.
struct JobTemplate {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  JobTemplateSpec Template;
  bool operator==(const JobTemplate&) const = default;
};
UNICORV_DECLARE_RECORD(JobTemplate);

struct CronJobSpec {
  std::string Schedule;
  std::optional<int64_t> StartingDeadlineSeconds;
  std::string ConcurrencyPolicy;
  // Absent becomes false in v2alpha1 defaulting; a set value is kept.
  std::optional<bool> Suspend;
  batch::JobTemplateSpec JobTemplate;
  std::optional<int32_t> SuccessfulJobsHistoryLimit;
  std::optional<int32_t> FailedJobsHistoryLimit;
  bool operator==(const CronJobSpec&) const = default;
};
UNICORV_DECLARE_RECORD(CronJobSpec);

struct CronJobStatus {
  // References to objects, unlike JobStatus::Active, which is a count.
  std::vector<api::ObjectReference> Active;
  std::optional<metav1::Time> LastScheduleTime;
  bool operator==(const CronJobStatus&) const = default;
};
UNICORV_DECLARE_RECORD(CronJobStatus);

struct CronJob {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  CronJobSpec Spec;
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

}  // namespace unicorv::pkg::apis::batch
