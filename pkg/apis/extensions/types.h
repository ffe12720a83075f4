// The extensions group's records in their internal form: deployments, daemon
// sets, replica sets, the scale subresource, ingresses, pod security
// policies, network policies and third-party resources. The apps group's
// internal form reuses the deployment and scale records declared here.
// Field tables are in records.cc.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/types.h"

namespace unicorv::pkg::apis::extensions {

namespace api = ::unicorv::pkg::api;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using api::IntOrString;

// Used as the group name when installing. SchemeGroupVersion in register.h spells the same text
// itself, so the two must stay equal.
inline constexpr char kGroupName[] = "extensions";

// The strategy names are the texts found in the JSON. The Type members that hold them are plain
// strings, so the records themselves accept other texts as well.
inline constexpr char kRecreateDeploymentStrategyType[] = "Recreate";
inline constexpr char kRollingUpdateDeploymentStrategyType[] = "RollingUpdate";
inline constexpr char kOnDeleteDaemonSetStrategyType[] = "OnDelete";
// Same text as the deployment constant above, but meant for the Type of a DaemonSetUpdateStrategy.
inline constexpr char kRollingUpdateDaemonSetStrategyType[] = "RollingUpdate";

// A count of 0 is left out when written, and a missing count is read as 0, so the round trip still
// holds.
struct ScaleSpec {
  int32_t Replicas = 0;
  bool operator==(const ScaleSpec&) const = default;
};
// Goes with the UNICORV_RECORD table of the same name in records.cc; a new record needs both.
UNICORV_DECLARE_RECORD(ScaleSpec);

struct ScaleStatus {
  int32_t Replicas = 0;
  // Optional so that a missing selector stays distinct from one that is present but has no terms.
  std::optional<metav1::LabelSelector> Selector;
  bool operator==(const ScaleStatus&) const = default;
};
UNICORV_DECLARE_RECORD(ScaleStatus);

// The members carry the names of their types. The metav1 qualifier keeps the type reachable,
// because the plain name means the member inside the struct.
struct Scale {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  ScaleSpec Spec;
  ScaleStatus Status;
  bool operator==(const Scale&) const = default;
};
UNICORV_DECLARE_RECORD(Scale);

// Kept only so that replication controllers answer the scale subresource.
struct ReplicationControllerDummy {
  metav1::TypeMeta TypeMeta;
  bool operator==(const ReplicationControllerDummy&) const = default;
};
UNICORV_DECLARE_RECORD(ReplicationControllerDummy);

struct RollbackConfig {
  int64_t Revision = 0;  // 0 means the last revision
  bool operator==(const RollbackConfig&) const = default;
};
UNICORV_DECLARE_RECORD(RollbackConfig);

// Each limit is either a plain number or a percentage text; the install test sees a surge of 1
// from one API group and of "25%" from another.
struct RollingUpdateDeployment {
  IntOrString MaxUnavailable;
  IntOrString MaxSurge;
  bool operator==(const RollingUpdateDeployment&) const = default;
};
UNICORV_DECLARE_RECORD(RollingUpdateDeployment);

struct DeploymentStrategy {
  std::string Type;
  // Parameters for the "RollingUpdate" type. Check that it is present before reading it, since a
  // record built in code starts without it.
  std::optional<RollingUpdateDeployment> RollingUpdate;
  bool operator==(const DeploymentStrategy&) const = default;
};
UNICORV_DECLARE_RECORD(DeploymentStrategy);

struct DeploymentSpec {
  // A record built in code starts at 0, while a decoded extensions/v1beta1 Deployment that names
  // no count gets 1 from defaulting. Code that creates the internal form directly has to set the
  // count itself.
  int32_t Replicas = 0;
  std::optional<metav1::LabelSelector> Selector;
  api::PodTemplateSpec Template;
  DeploymentStrategy Strategy;
  int32_t MinReadySeconds = 0;
  // Absent means that no limit was given, which differs from a limit of 0.
  std::optional<int32_t> RevisionHistoryLimit;
  bool Paused = false;
  // Its presence is the request to roll back. A plain member would not do, because Revision 0
  // already has a meaning of its own.
  std::optional<RollbackConfig> RollbackTo;
  // Absent when no deadline was given; apps/v1beta1 decoding fills in 600.
  std::optional<int32_t> ProgressDeadlineSeconds;
  bool operator==(const DeploymentSpec&) const = default;
};
UNICORV_DECLARE_RECORD(DeploymentSpec);

// Patches match conditions by Type, so a list should hold at most one entry for each Type.
struct DeploymentCondition {
  std::string Type;
  std::string Status;
  metav1::Time LastUpdateTime;
  // Belongs to the last change of Status, while LastUpdateTime also moves when only the other
  // details are refreshed.
  metav1::Time LastTransitionTime;
  std::string Reason;
  std::string Message;
  bool operator==(const DeploymentCondition&) const = default;
};
UNICORV_DECLARE_RECORD(DeploymentCondition);

struct DeploymentStatus {
  // The generation of the object that these counts were worked out from. A lower number than the
  // object's current generation means that the counts are out of date.
  int64_t ObservedGeneration = 0;
  int32_t Replicas = 0;
  int32_t UpdatedReplicas = 0;
  int32_t ReadyReplicas = 0;
  int32_t AvailableReplicas = 0;
  int32_t UnavailableReplicas = 0;
  std::vector<DeploymentCondition> Conditions;
  std::optional<int64_t> CollisionCount;
  bool operator==(const DeploymentStatus&) const = default;
};
UNICORV_DECLARE_RECORD(DeploymentStatus);

// The defaulted comparison covers every member, including metadata and status. Two deployments
// with equal specs but different counts are therefore unequal; compare Spec alone to ask whether
// the wanted state changed.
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
  // Written even when there are no items, because its tag has no omitempty.
  std::vector<Deployment> Items;
  bool operator==(const DeploymentList&) const = default;
};
UNICORV_DECLARE_RECORD(DeploymentList);

// A request and not a stored object: it names its deployment through Name and has no ObjectMeta.
// RollbackTo is not optional here, because sending the record is itself the request, and a default
// one asks for the last revision.
struct DeploymentRollback {
  metav1::TypeMeta TypeMeta;
  std::string Name;
  std::map<std::string, std::string> UpdatedAnnotations;
  RollbackConfig RollbackTo;
  bool operator==(const DeploymentRollback&) const = default;
};
UNICORV_DECLARE_RECORD(DeploymentRollback);

// Has no surge limit, unlike the deployment's counterpart.
struct RollingUpdateDaemonSet {
  IntOrString MaxUnavailable;
  bool operator==(const RollingUpdateDaemonSet&) const = default;
};
UNICORV_DECLARE_RECORD(RollingUpdateDaemonSet);

struct DaemonSetUpdateStrategy {
  std::string Type;
  // Empty until a rolling update is configured, so test it before use; "OnDelete" needs no
  // parameters.
  std::optional<RollingUpdateDaemonSet> RollingUpdate;
  bool operator==(const DaemonSetUpdateStrategy&) const = default;
};
UNICORV_DECLARE_RECORD(DaemonSetUpdateStrategy);

struct DaemonSetSpec {
  std::optional<metav1::LabelSelector> Selector;
  api::PodTemplateSpec Template;
  DaemonSetUpdateStrategy UpdateStrategy;
  int32_t MinReadySeconds = 0;
  int64_t TemplateGeneration = 0;
  std::optional<int32_t> RevisionHistoryLimit;
  bool operator==(const DaemonSetSpec&) const = default;
};
UNICORV_DECLARE_RECORD(DaemonSetSpec);

// The first four counts are written even at 0, while the remaining members are left out when
// empty. A missing numberUnavailable therefore reads back as 0.
struct DaemonSetStatus {
  int32_t CurrentNumberScheduled = 0;
  int32_t NumberMisscheduled = 0;
  int32_t DesiredNumberScheduled = 0;
  int32_t NumberReady = 0;
  int64_t ObservedGeneration = 0;
  int32_t UpdatedNumberScheduled = 0;
  int32_t NumberAvailable = 0;
  int32_t NumberUnavailable = 0;
  std::optional<int64_t> CollisionCount;
  bool operator==(const DaemonSetStatus&) const = default;
};
UNICORV_DECLARE_RECORD(DaemonSetStatus);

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

// Close to DeploymentSpec but without strategy, pause, history or rollback settings.
struct ReplicaSetSpec {
  int32_t Replicas = 0;
  int32_t MinReadySeconds = 0;
  std::optional<metav1::LabelSelector> Selector;
  api::PodTemplateSpec Template;
  bool operator==(const ReplicaSetSpec&) const = default;
};
UNICORV_DECLARE_RECORD(ReplicaSetSpec);

// Carries a transition time only; there is no separate update time as in DeploymentCondition.
struct ReplicaSetCondition {
  std::string Type;
  std::string Status;
  metav1::Time LastTransitionTime;
  std::string Reason;
  std::string Message;
  bool operator==(const ReplicaSetCondition&) const = default;
};
UNICORV_DECLARE_RECORD(ReplicaSetCondition);

// Replicas is written even at 0; the other members are left out when empty. There is no count of
// unavailable replicas here.
struct ReplicaSetStatus {
  int32_t Replicas = 0;
  int32_t FullyLabeledReplicas = 0;
  int32_t ReadyReplicas = 0;
  int32_t AvailableReplicas = 0;
  int64_t ObservedGeneration = 0;
  std::vector<ReplicaSetCondition> Conditions;
  bool operator==(const ReplicaSetStatus&) const = default;
};
UNICORV_DECLARE_RECORD(ReplicaSetStatus);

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

// A struct around one text, so an entry in the versions list is an object such as {"name":"v1"}
// and not a bare string.
struct APIVersion {
  std::string Name;
  bool operator==(const APIVersion&) const = default;
};
UNICORV_DECLARE_RECORD(APIVersion);

// Description and Versions sit directly on the object, with no spec or status around them. The
// installer registers this kind as root scoped.
struct ThirdPartyResource {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  std::string Description;
  std::vector<APIVersion> Versions;
  bool operator==(const ThirdPartyResource&) const = default;
};
UNICORV_DECLARE_RECORD(ThirdPartyResource);

struct ThirdPartyResourceList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<ThirdPartyResource> Items;
  bool operator==(const ThirdPartyResourceList&) const = default;
};
UNICORV_DECLARE_RECORD(ThirdPartyResourceList);

struct ThirdPartyResourceData {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  // Held as raw bytes, so this record says nothing about the structure of the content.
  api::Bytes Data;
  bool operator==(const ThirdPartyResourceData&) const = default;
};
UNICORV_DECLARE_RECORD(ThirdPartyResourceData);

struct ThirdPartyResourceDataList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<ThirdPartyResourceData> Items;
  bool operator==(const ThirdPartyResourceDataList&) const = default;
};
UNICORV_DECLARE_RECORD(ThirdPartyResourceDataList);

// The port is given either by number or by name. Both members are written even when empty.
struct IngressBackend {
  std::string ServiceName;
  IntOrString ServicePort;
  bool operator==(const IngressBackend&) const = default;
};
UNICORV_DECLARE_RECORD(IngressBackend);

struct IngressTLS {
  std::vector<std::string> Hosts;
  std::string SecretName;
  bool operator==(const IngressTLS&) const = default;
};
UNICORV_DECLARE_RECORD(IngressTLS);

struct HTTPIngressPath {
  std::string Path;
  IngressBackend Backend;
  bool operator==(const HTTPIngressPath&) const = default;
};
UNICORV_DECLARE_RECORD(HTTPIngressPath);

struct HTTPIngressRuleValue {
  std::vector<HTTPIngressPath> Paths;
  bool operator==(const HTTPIngressRuleValue&) const = default;
};
UNICORV_DECLARE_RECORD(HTTPIngressRuleValue);

struct IngressRuleValue {
  // Absent for a rule that names only a host. A present value with no paths is a different state,
  // and its "paths" key is still written.
  std::optional<HTTPIngressRuleValue> HTTP;
  bool operator==(const IngressRuleValue&) const = default;
};
UNICORV_DECLARE_RECORD(IngressRuleValue);

struct IngressRule {
  std::string Host;
  // The extensions qualifier is needed because the member has the same name as its type.
  extensions::IngressRuleValue IngressRuleValue;  // inline
  bool operator==(const IngressRule&) const = default;
};
UNICORV_DECLARE_RECORD(IngressRule);

struct IngressSpec {
  // The backend for requests that no rule matches. It is optional here, while each HTTPIngressPath
  // must have its own.
  std::optional<IngressBackend> Backend;
  std::vector<IngressTLS> TLS;
  std::vector<IngressRule> Rules;
  bool operator==(const IngressSpec&) const = default;
};
UNICORV_DECLARE_RECORD(IngressSpec);

struct IngressStatus {
  api::LoadBalancerStatus LoadBalancer;
  bool operator==(const IngressStatus&) const = default;
};
UNICORV_DECLARE_RECORD(IngressStatus);

struct Ingress {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  IngressSpec Spec;
  IngressStatus Status;
  bool operator==(const Ingress&) const = default;
};
UNICORV_DECLARE_RECORD(Ingress);

struct IngressList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<Ingress> Items;
  bool operator==(const IngressList&) const = default;
};
UNICORV_DECLARE_RECORD(IngressList);

// Both ends belong to the range, so Min 80 and Max 80 cover one port. The record does not check
// that Min is at most Max.
struct HostPortRange {
  int32_t Min = 0;
  int32_t Max = 0;
  bool operator==(const HostPortRange&) const = default;
};
UNICORV_DECLARE_RECORD(HostPortRange);

// Same shape as HostPortRange but with 64-bit ends, because user and group IDs can exceed the
// 32-bit signed range.
struct IDRange {
  int64_t Min = 0;
  int64_t Max = 0;
  bool operator==(const IDRange&) const = default;
};
UNICORV_DECLARE_RECORD(IDRange);

struct SELinuxStrategyOptions {
  std::string Rule;
  // Uses the api type of the same name; the qualifier keeps the type apart from the member.
  std::optional<api::SELinuxOptions> SELinuxOptions;
  bool operator==(const SELinuxStrategyOptions&) const = default;
};
UNICORV_DECLARE_RECORD(SELinuxStrategyOptions);

// The same members as the two group records below, but an empty Rule is written here and left out
// there. Keep the types separate for that reason.
struct RunAsUserStrategyOptions {
  std::string Rule;
  std::vector<IDRange> Ranges;
  bool operator==(const RunAsUserStrategyOptions&) const = default;
};
UNICORV_DECLARE_RECORD(RunAsUserStrategyOptions);

struct FSGroupStrategyOptions {
  std::string Rule;
  std::vector<IDRange> Ranges;
  bool operator==(const FSGroupStrategyOptions&) const = default;
};
UNICORV_DECLARE_RECORD(FSGroupStrategyOptions);

struct SupplementalGroupsStrategyOptions {
  std::string Rule;
  std::vector<IDRange> Ranges;
  bool operator==(const SupplementalGroupsStrategyOptions&) const = default;
};
UNICORV_DECLARE_RECORD(SupplementalGroupsStrategyOptions);

// A default policy grants nothing through its flags: privileged mode and the three host settings
// start false. The four strategy members are plain values and always written, so their Rule texts
// have to be filled in by whoever builds the policy.
struct PodSecurityPolicySpec {
  bool Privileged = false;
  std::vector<std::string> DefaultAddCapabilities;
  std::vector<std::string> RequiredDropCapabilities;
  std::vector<std::string> AllowedCapabilities;
  std::vector<std::string> Volumes;
  bool HostNetwork = false;
  std::vector<HostPortRange> HostPorts;
  bool HostPID = false;
  bool HostIPC = false;
  SELinuxStrategyOptions SELinux;
  RunAsUserStrategyOptions RunAsUser;
  SupplementalGroupsStrategyOptions SupplementalGroups;
  FSGroupStrategyOptions FSGroup;
  // Works the other way round from the flags above: true adds a restriction instead of lifting
  // one.
  bool ReadOnlyRootFilesystem = false;
  bool operator==(const PodSecurityPolicySpec&) const = default;
};
UNICORV_DECLARE_RECORD(PodSecurityPolicySpec);

// Has no status, and is registered as root scoped, so it belongs to no namespace.
struct PodSecurityPolicy {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  PodSecurityPolicySpec Spec;
  bool operator==(const PodSecurityPolicy&) const = default;
};
UNICORV_DECLARE_RECORD(PodSecurityPolicy);

struct PodSecurityPolicyList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<PodSecurityPolicy> Items;
  bool operator==(const PodSecurityPolicyList&) const = default;
};
UNICORV_DECLARE_RECORD(PodSecurityPolicyList);

// Both parts are optional, so a missing protocol or port differs from an empty text or a port 0.
// The port may be a number or a name.
struct NetworkPolicyPort {
  std::optional<std::string> Protocol;
  std::optional<IntOrString> Port;
  bool operator==(const NetworkPolicyPort&) const = default;
};
UNICORV_DECLARE_RECORD(NetworkPolicyPort);

// Two optional selectors, so code can tell which kind of peer was given; a present selector
// without terms still counts as given.
struct NetworkPolicyPeer {
  std::optional<metav1::LabelSelector> PodSelector;
  std::optional<metav1::LabelSelector> NamespaceSelector;
  bool operator==(const NetworkPolicyPeer&) const = default;
};
UNICORV_DECLARE_RECORD(NetworkPolicyPeer);

// An empty Ports list does not limit ports, and an empty From list does not limit sources. The
// vectors cannot tell a missing list from an empty one, so both read the same way.
struct NetworkPolicyIngressRule {
  std::vector<NetworkPolicyPort> Ports;
  std::vector<NetworkPolicyPeer> From;
  bool operator==(const NetworkPolicyIngressRule&) const = default;
};
UNICORV_DECLARE_RECORD(NetworkPolicyIngressRule);

struct NetworkPolicySpec {
  // Not optional, unlike the selectors of a peer: a policy always has one, and a selector without
  // terms picks every pod in the namespace.
  metav1::LabelSelector PodSelector;
  std::vector<NetworkPolicyIngressRule> Ingress;
  bool operator==(const NetworkPolicySpec&) const = default;
};
UNICORV_DECLARE_RECORD(NetworkPolicySpec);

struct NetworkPolicy {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  NetworkPolicySpec Spec;
  bool operator==(const NetworkPolicy&) const = default;
};
UNICORV_DECLARE_RECORD(NetworkPolicy);

// Follows the same pattern as the other lists: ListMeta takes the "metadata" key that ObjectMeta
// has in the single object.
struct NetworkPolicyList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<NetworkPolicy> Items;
  bool operator==(const NetworkPolicyList&) const = default;
};
UNICORV_DECLARE_RECORD(NetworkPolicyList);

}  // namespace unicorv::pkg::apis::extensions
