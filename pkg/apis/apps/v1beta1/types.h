// The apps group's records in their v1beta1 (wire) form. The deployment and
// scale records are declared once with those of extensions v1beta1
// (workload_records.h) but are their own types, since their defaults
// differ. Field tables are in records.cc.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/v1/types.h"
#include "pkg/apis/apps/types.h"
#include "pkg/apis/extensions/v1beta1/workload_records.h"

namespace unicorv::pkg::apis::apps::v1beta1 {

namespace api = ::unicorv::pkg::api;
namespace corev1 = ::unicorv::pkg::api::v1;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using api::IntOrString;

using apps::ControllerRevision;
using apps::ControllerRevisionList;
using apps::StatefulSetStatus;
using extensions::DeploymentRollback;
using extensions::DeploymentStatus;
using extensions::RollbackConfig;
using extensions::ScaleSpec;


// This version's tag: its workload records are types of their own.
struct AppsV1beta1;
UNICORV_WORKLOAD_RECORDS(AppsV1beta1);

// --- stateful sets ---

struct RollingUpdateStatefulSetStrategy {
  std::optional<int32_t> Partition;
  bool operator==(const RollingUpdateStatefulSetStrategy&) const = default;
};
UNICORV_DECLARE_RECORD(RollingUpdateStatefulSetStrategy);

struct StatefulSetUpdateStrategy {
  std::string Type;
  std::optional<RollingUpdateStatefulSetStrategy> RollingUpdate;
  bool operator==(const StatefulSetUpdateStrategy&) const = default;
};
UNICORV_DECLARE_RECORD(StatefulSetUpdateStrategy);

struct StatefulSetSpec {
  std::optional<int32_t> Replicas;
  std::optional<metav1::LabelSelector> Selector;
  corev1::PodTemplateSpec Template;
  std::vector<api::PersistentVolumeClaim> VolumeClaimTemplates;
  std::string ServiceName;
  std::string PodManagementPolicy;
  StatefulSetUpdateStrategy UpdateStrategy;
  std::optional<int32_t> RevisionHistoryLimit;
  bool operator==(const StatefulSetSpec&) const = default;
};
UNICORV_DECLARE_RECORD(StatefulSetSpec);

struct StatefulSet {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  StatefulSetSpec Spec;
  StatefulSetStatus Status;
  bool operator==(const StatefulSet&) const = default;
};
UNICORV_DECLARE_RECORD(StatefulSet);

struct StatefulSetList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<StatefulSet> Items;
  bool operator==(const StatefulSetList&) const = default;
};
UNICORV_DECLARE_RECORD(StatefulSetList);

}  // namespace unicorv::pkg::apis::apps::v1beta1
