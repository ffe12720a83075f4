// The apps group's records in their v1beta1 (wire) form. The deployment and
// scale records have the shapes of extensions v1beta1 but are their own
// types, since their defaults differ. Field tables are in records.cc.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/v1/types.h"
#include "pkg/apis/apps/types.h"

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


struct ScaleStatus {
  int32_t Replicas = 0;
  // Absent and empty differ: an empty map selects everything.
  std::optional<std::map<std::string, std::string>> Selector;
  std::string TargetSelector;
  bool operator==(const ScaleStatus&) const = default;
};
UNICORV_DECLARE_RECORD(ScaleStatus);

struct Scale {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  ScaleSpec Spec;
  ScaleStatus Status;
  bool operator==(const Scale&) const = default;
};
UNICORV_DECLARE_RECORD(Scale);

struct RollingUpdateDeployment {
  std::optional<IntOrString> MaxUnavailable;
  std::optional<IntOrString> MaxSurge;
  bool operator==(const RollingUpdateDeployment&) const = default;
};
UNICORV_DECLARE_RECORD(RollingUpdateDeployment);

struct DeploymentStrategy {
  std::string Type;
  std::optional<RollingUpdateDeployment> RollingUpdate;
  bool operator==(const DeploymentStrategy&) const = default;
};
UNICORV_DECLARE_RECORD(DeploymentStrategy);

struct DeploymentSpec {
  std::optional<int32_t> Replicas;
  std::optional<metav1::LabelSelector> Selector;
  corev1::PodTemplateSpec Template;
  DeploymentStrategy Strategy;
  int32_t MinReadySeconds = 0;
  std::optional<int32_t> RevisionHistoryLimit;
  bool Paused = false;
  std::optional<RollbackConfig> RollbackTo;
  std::optional<int32_t> ProgressDeadlineSeconds;
  bool operator==(const DeploymentSpec&) const = default;
};
UNICORV_DECLARE_RECORD(DeploymentSpec);

struct Deployment {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  DeploymentSpec Spec;
  DeploymentStatus Status;
  bool operator==(const Deployment&) const = default;
};
UNICORV_DECLARE_RECORD(Deployment);

struct DeploymentList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<Deployment> Items;
  bool operator==(const DeploymentList&) const = default;
};
UNICORV_DECLARE_RECORD(DeploymentList);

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
