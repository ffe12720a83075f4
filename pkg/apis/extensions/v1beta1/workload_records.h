// The deployment and scale records of the two workload versions with the
// same shapes (extensions v1beta1 and apps v1beta1), declared once. Each
// version instantiates them with a tag of its own, so that its records are
// types of their own: defaults are registered per type, and the two
// versions' defaults differ. UNICORV_WORKLOAD_TABLES writes the field tables
// into a version's records.cc, in its namespace.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/v1/types.h"
#include "pkg/apis/extensions/types.h"

namespace unicorv::pkg::apis::extensions::v1beta1::workload {

// Version appears in no member here. It only makes ScaleStatusOf<A> and ScaleStatusOf<B> unrelated
// types, so neither can be assigned to or compared with the other.
template <typename Version>
struct ScaleStatusOf {
  // Plain, not optional: both scale status conversions copy it straight across, so a zero count
  // stays zero.
  int32_t Replicas = 0;
  // Absent and empty differ: an empty map selects everything.
  std::optional<std::map<std::string, std::string>> Selector;
  // Selector in text form; empty means not given. ConvertScaleStatusFromVersioned reads it before
  // the map: with Selector {app: web} and the text "app=db", the internal selector is the one for
  // db and the map is ignored.
  std::string TargetSelector;
  // Compares member by member, so an absent Selector and an empty map are unequal. A new member
  // needs an equality operator of its own, or this one becomes deleted.
  bool operator==(const ScaleStatusOf&) const = default;
};

// The tag is passed on to Status, while Spec is the extensions type that both versions share. A
// change to ScaleSpec therefore changes both versions at once.
template <typename Version>
struct ScaleOf {
  // The type is written with its full namespace because the member takes the same name. An
  // unqualified TypeMeta would change meaning inside the struct, which C++ does not allow.
  machinery::apis::meta::v1::TypeMeta TypeMeta;
  machinery::apis::meta::v1::ObjectMeta ObjectMeta;
  extensions::ScaleSpec Spec;
  ScaleStatusOf<Version> Status;
  bool operator==(const ScaleOf&) const = default;
};

// Both limits are optional so that a default can tell a missing limit from an explicit 0. The
// registered conversion from a plain IntOrString always sets the optional, so absence does not
// come back from a plain internal value.
template <typename Version>
struct RollingUpdateDeploymentOf {
  std::optional<pkg::api::IntOrString> MaxUnavailable;
  std::optional<pkg::api::IntOrString> MaxSurge;
  bool operator==(const RollingUpdateDeploymentOf&) const = default;
};

template <typename Version>
struct DeploymentStrategyOf {
  // An empty string means no type was given. Nothing in the record ties Type to RollingUpdate, so
  // code that reads one has to check the other itself.
  std::string Type;
  std::optional<RollingUpdateDeploymentOf<Version>> RollingUpdate;
  bool operator==(const DeploymentStrategyOf&) const = default;
};

template <typename Version>
struct DeploymentSpecOf {
  // Absent and 0 differ here, but the registered conversion to a plain count turns both into 0. A
  // default for an absent count must be filled in before that conversion.
  std::optional<int32_t> Replicas;
  // DefaultSelectorAndLabelsFromTemplate fills this only when it is absent: template labels {app:
  // web} give MatchLabels {app: web}. A selector that is present but empty is left as it is.
  std::optional<machinery::apis::meta::v1::LabelSelector> Selector;
  pkg::api::v1::PodTemplateSpec Template;
  DeploymentStrategyOf<Version> Strategy;
  // Not optional, so a missing value and an explicit 0 cannot be told apart once read; the same
  // holds for Paused and false.
  int32_t MinReadySeconds = 0;
  std::optional<int32_t> RevisionHistoryLimit;
  bool Paused = false;
  std::optional<extensions::RollbackConfig> RollbackTo;
  std::optional<int32_t> ProgressDeadlineSeconds;
  bool operator==(const DeploymentSpecOf&) const = default;
};

// DefaultSelectorAndLabelsFromTemplate reaches into this shape by member name
// (Spec.Template.ObjectMeta.Labels, Spec.Selector, ObjectMeta.Labels). Renaming any of these
// breaks it when it is instantiated.
template <typename Version>
struct DeploymentOf {
  machinery::apis::meta::v1::TypeMeta TypeMeta;
  machinery::apis::meta::v1::ObjectMeta ObjectMeta;
  DeploymentSpecOf<Version> Spec;
  // The shared extensions type without a tag, so both versions carry the same status record.
  extensions::DeploymentStatus Status;
  bool operator==(const DeploymentOf&) const = default;
};

// The items carry the list's own tag, so a list cannot mix deployments of two versions. Equality
// depends on the order of Items.
template <typename Version>
struct DeploymentListOf {
  machinery::apis::meta::v1::TypeMeta TypeMeta;
  machinery::apis::meta::v1::ListMeta ListMeta;
  std::vector<DeploymentOf<Version>> Items;
  bool operator==(const DeploymentListOf&) const = default;
};

}  // namespace unicorv::pkg::apis::extensions::v1beta1::workload

// The names a version gives the records, with their declarations; in the
// version's namespace, after its tag is declared.
#define UNICORV_WORKLOAD_RECORDS(Version)                                                      \
  using ScaleStatus = ::unicorv::pkg::apis::extensions::v1beta1::workload::ScaleStatusOf<Version>; \
  using Scale = ::unicorv::pkg::apis::extensions::v1beta1::workload::ScaleOf<Version>;        \
  using RollingUpdateDeployment =                                                              \
      ::unicorv::pkg::apis::extensions::v1beta1::workload::RollingUpdateDeploymentOf<Version>; \
  using DeploymentStrategy = ::unicorv::pkg::apis::extensions::v1beta1::workload::DeploymentStrategyOf<Version>; \
  using DeploymentSpec = ::unicorv::pkg::apis::extensions::v1beta1::workload::DeploymentSpecOf<Version>; \
  using Deployment = ::unicorv::pkg::apis::extensions::v1beta1::workload::DeploymentOf<Version>; \
  using DeploymentList = ::unicorv::pkg::apis::extensions::v1beta1::workload::DeploymentListOf<Version>; \
  UNICORV_DECLARE_RECORD(ScaleStatus);                                                         \
  UNICORV_DECLARE_RECORD(Scale);                                                               \
  UNICORV_DECLARE_RECORD(RollingUpdateDeployment);                                             \
  UNICORV_DECLARE_RECORD(DeploymentStrategy);                                                  \
  UNICORV_DECLARE_RECORD(DeploymentSpec);                                                      \
  UNICORV_DECLARE_RECORD(Deployment);                                                          \
  UNICORV_DECLARE_RECORD(DeploymentList)

// Uses the short names that UNICORV_WORKLOAD_RECORDS declares, so that macro must be expanded
// first in the same namespace. Members are listed by hand: one added to a template above needs its
// entry here as well.
#define UNICORV_WORKLOAD_TABLES                                                                     \
  UNICORV_RECORD(ScaleStatus, UNICORV_FIELD(Replicas, "replicas"),                                  \
                 UNICORV_FIELD(Selector, "selector,omitempty"),                                     \
                 UNICORV_FIELD(TargetSelector, "targetSelector,omitempty"))                         \
  UNICORV_RECORD(Scale, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(ObjectMeta, "metadata,omitempty"),  \
                 UNICORV_FIELD(Spec, "spec,omitempty"), UNICORV_FIELD(Status, "status,omitempty"))  \
  UNICORV_RECORD(RollingUpdateDeployment, UNICORV_FIELD(MaxUnavailable, "maxUnavailable,omitempty"), \
                 UNICORV_FIELD(MaxSurge, "maxSurge,omitempty"))                                     \
  UNICORV_RECORD(DeploymentStrategy, UNICORV_FIELD(Type, "type,omitempty"),                         \
                 UNICORV_FIELD(RollingUpdate, "rollingUpdate,omitempty"))                           \
  UNICORV_RECORD(DeploymentSpec, UNICORV_FIELD(Replicas, "replicas,omitempty"),                     \
                 UNICORV_FIELD(Selector, "selector,omitempty"), UNICORV_FIELD(Template, "template"), \
                 UNICORV_FIELD(Strategy, "strategy,omitempty"),                                     \
                 UNICORV_FIELD(MinReadySeconds, "minReadySeconds,omitempty"),                       \
                 UNICORV_FIELD(RevisionHistoryLimit, "revisionHistoryLimit,omitempty"),             \
                 UNICORV_FIELD(Paused, "paused,omitempty"), UNICORV_FIELD(RollbackTo, "rollbackTo,omitempty"), \
                 UNICORV_FIELD(ProgressDeadlineSeconds, "progressDeadlineSeconds,omitempty"))       \
  UNICORV_RECORD(Deployment, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(ObjectMeta, "metadata,omitempty"), \
                 UNICORV_FIELD(Spec, "spec,omitempty"), UNICORV_FIELD(Status, "status,omitempty"))  \
  UNICORV_RECORD(DeploymentList, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(ListMeta, "metadata,omitempty"), \
                 UNICORV_FIELD(Items, "items"))
