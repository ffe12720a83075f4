// The apps group's records in their internal form: stateful sets and
// controller revisions. The group's deployments and scale are the extensions
// group's internal records. Field tables are in records.cc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/types.h"
#include "pkg/apis/extensions/types.h"

namespace unicorv::pkg::apis::apps {

namespace api = ::unicorv::pkg::api;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

inline constexpr char kGroupName[] = "apps";

inline constexpr char kOrderedReadyPodManagement[] = "OrderedReady";
inline constexpr char kParallelPodManagement[] = "Parallel";
// The v1beta1 defaulting picks this for an empty strategy type, so a rolling update has to be
// asked for by name.
inline constexpr char kOnDeleteStatefulSetStrategyType[] = "OnDelete";
inline constexpr char kRollingUpdateStatefulSetStrategyType[] = "RollingUpdate";

struct RollingUpdateStatefulSetStrategy {
  // Not optional, unlike the v1beta1 field: an absent partition and an explicit 0 look the same
  // here.
  int32_t Partition = 0;
  bool operator==(const RollingUpdateStatefulSetStrategy&) const = default;
};
UNICORV_DECLARE_RECORD(RollingUpdateStatefulSetStrategy);

struct StatefulSetUpdateStrategy {
  std::string Type;
  // Presence does not depend on Type: an OnDelete strategy that carries this record keeps it
  // through conversion.
  std::optional<RollingUpdateStatefulSetStrategy> RollingUpdate;
  bool operator==(const StatefulSetUpdateStrategy&) const = default;
};
UNICORV_DECLARE_RECORD(StatefulSetUpdateStrategy);

struct StatefulSetSpec {
  // An unset count reads as 0 here, while v1beta1 holds an optional so that its defaulting can
  // turn absent into 1 and leave 0 alone.
  int32_t Replicas = 0;
  std::optional<metav1::LabelSelector> Selector;
  api::PodTemplateSpec Template;
  std::vector<api::PersistentVolumeClaim> VolumeClaimTemplates;
  std::string ServiceName;
  std::string PodManagementPolicy;
  StatefulSetUpdateStrategy UpdateStrategy;
  // Optional in both forms, so a limit of 0 is distinct from no limit given.
  std::optional<int32_t> RevisionHistoryLimit;
  bool operator==(const StatefulSetSpec&) const = default;
};
UNICORV_DECLARE_RECORD(StatefulSetSpec);

// v1beta1 uses this very type, so a member changed here and in its field table changes that
// version's form as well.
struct StatefulSetStatus {
  // Validated as nonnegative only when present.
  std::optional<int64_t> ObservedGeneration;
  int32_t Replicas = 0;
  int32_t ReadyReplicas = 0;
  int32_t CurrentReplicas = 0;
  int32_t UpdatedReplicas = 0;
  std::string CurrentRevision;
  std::string UpdateRevision;
  bool operator==(const StatefulSetStatus&) const = default;
};
UNICORV_DECLARE_RECORD(StatefulSetStatus);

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

struct ControllerRevision {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  // Content may sit in Object or in Raw; validation wants at least one of them filled and refuses
  // a change on update.
  machinery::runtime::RawExtension Data;
  // Signed, with negative values left for ValidateControllerRevision to reject.
  int64_t Revision = 0;
  bool operator==(const ControllerRevision&) const = default;
};
UNICORV_DECLARE_RECORD(ControllerRevision);

struct ControllerRevisionList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<ControllerRevision> Items;
  bool operator==(const ControllerRevisionList&) const = default;
};
UNICORV_DECLARE_RECORD(ControllerRevisionList);

}  // namespace unicorv::pkg::apis::apps
