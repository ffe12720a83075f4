// The batch v1 records that differ from the internal form (their pod
// template is in the core v1 form). Field tables are in records.cc.
#pragma once

#include <optional>
#include <vector>

#include "pkg/api/v1/types.h"
#include "pkg/apis/batch/types.h"

namespace unicorv::pkg::apis::batch::v1 {

namespace corev1 = ::unicorv::pkg::api::v1;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

using batch::JobCondition;
using batch::JobStatus;

struct JobSpec {
  std::optional<int32_t> Parallelism;
  std::optional<int32_t> Completions;
  std::optional<int64_t> ActiveDeadlineSeconds;
  // Failed pods replaced before the job is marked Failed.
  std::optional<int32_t> BackoffLimit;
  std::optional<metav1::LabelSelector> Selector;
  std::optional<bool> ManualSelector;
  corev1::PodTemplateSpec Template;
  bool operator==(const JobSpec&) const = default;
};
UNICORV_DECLARE_RECORD(JobSpec);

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

}  // namespace unicorv::pkg::apis::batch::v1
