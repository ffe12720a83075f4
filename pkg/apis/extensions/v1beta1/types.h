// The extensions group's records in their v1beta1 (wire) form.
//
// Records with the same members in both forms are the internal records
// themselves. Those declared here differ: replica counts and rolling-update
// values are optional, pod templates are in the core v1 form, and the scale
// status carries its selector as a label map and as selector text.
// Field tables are in records.cc.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/v1/types.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/apis/extensions/v1beta1/workload_records.h"

namespace unicorv::pkg::apis::extensions::v1beta1 {

namespace api = ::unicorv::pkg::api;
namespace corev1 = ::unicorv::pkg::api::v1;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using api::IntOrString;

using extensions::APIVersion;
using extensions::DaemonSetStatus;
using extensions::DeploymentCondition;
using extensions::DeploymentRollback;
using extensions::DeploymentStatus;
using extensions::FSGroupStrategyOptions;
using extensions::HostPortRange;
using extensions::HTTPIngressPath;
using extensions::HTTPIngressRuleValue;
using extensions::IDRange;
using extensions::Ingress;
using extensions::IngressBackend;
using extensions::IngressList;
using extensions::IngressRule;
using extensions::IngressRuleValue;
using extensions::IngressSpec;
using extensions::IngressStatus;
using extensions::IngressTLS;
using extensions::NetworkPolicy;
using extensions::NetworkPolicyIngressRule;
using extensions::NetworkPolicyList;
using extensions::NetworkPolicyPeer;
using extensions::NetworkPolicyPort;
using extensions::NetworkPolicySpec;
using extensions::PodSecurityPolicy;
using extensions::PodSecurityPolicyList;
using extensions::PodSecurityPolicySpec;
using extensions::ReplicaSetCondition;
using extensions::ReplicaSetStatus;
using extensions::ReplicationControllerDummy;
using extensions::RollbackConfig;
using extensions::RunAsUserStrategyOptions;
using extensions::ScaleSpec;
using extensions::SELinuxStrategyOptions;
using extensions::SupplementalGroupsStrategyOptions;
using extensions::ThirdPartyResource;
using extensions::ThirdPartyResourceData;
using extensions::ThirdPartyResourceDataList;
using extensions::ThirdPartyResourceList;

// --- deployments and scale (apps v1beta1 has records of the same shape) ---

// This version's tag: its workload records are types of their own.
struct ExtensionsV1beta1;
UNICORV_WORKLOAD_RECORDS(ExtensionsV1beta1);

// --- daemon sets and replica sets ---

struct RollingUpdateDaemonSet {
  std::optional<IntOrString> MaxUnavailable;
  bool operator==(const RollingUpdateDaemonSet&) const = default;
};
UNICORV_DECLARE_RECORD(RollingUpdateDaemonSet);

struct DaemonSetUpdateStrategy {
  std::string Type;
  std::optional<RollingUpdateDaemonSet> RollingUpdate;
  bool operator==(const DaemonSetUpdateStrategy&) const = default;
};
UNICORV_DECLARE_RECORD(DaemonSetUpdateStrategy);

struct DaemonSetSpec {
  std::optional<metav1::LabelSelector> Selector;
  corev1::PodTemplateSpec Template;
  DaemonSetUpdateStrategy UpdateStrategy;
  int32_t MinReadySeconds = 0;
  int64_t TemplateGeneration = 0;
  std::optional<int32_t> RevisionHistoryLimit;
  bool operator==(const DaemonSetSpec&) const = default;
};
UNICORV_DECLARE_RECORD(DaemonSetSpec);

struct DaemonSet {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  DaemonSetSpec Spec;
  DaemonSetStatus Status;
  bool operator==(const DaemonSet&) const = default;
};
UNICORV_DECLARE_RECORD(DaemonSet);

struct DaemonSetList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<DaemonSet> Items;
  bool operator==(const DaemonSetList&) const = default;
};
UNICORV_DECLARE_RECORD(DaemonSetList);

struct ReplicaSetSpec {
  std::optional<int32_t> Replicas;
  int32_t MinReadySeconds = 0;
  std::optional<metav1::LabelSelector> Selector;
  corev1::PodTemplateSpec Template;
  bool operator==(const ReplicaSetSpec&) const = default;
};
UNICORV_DECLARE_RECORD(ReplicaSetSpec);

struct ReplicaSet {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  ReplicaSetSpec Spec;
  ReplicaSetStatus Status;
  bool operator==(const ReplicaSet&) const = default;
};
UNICORV_DECLARE_RECORD(ReplicaSet);

struct ReplicaSetList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<ReplicaSet> Items;
  bool operator==(const ReplicaSetList&) const = default;
};
UNICORV_DECLARE_RECORD(ReplicaSetList);

}  // namespace unicorv::pkg::apis::extensions::v1beta1
