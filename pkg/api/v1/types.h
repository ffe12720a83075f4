// The core API records in their v1 (wire) form.
//
// Records with the same members in both forms are the internal types
// themselves (converting them is a copy); the records below that differ are
// declared here: the pod spec keeps the host namespace flags and the
// deprecated "serviceAccount" member, the replication controller spec's
// replica count is optional, and secrets carry write-only string data.
// Field tables are in records.cc.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/types.h"

namespace unicorv::pkg::api::v1 {

using api::ObjectReference;
using api::LocalObjectReference;
using api::SerializedReference;
using api::HostPathVolumeSource;
using api::EmptyDirVolumeSource;
using api::GCEPersistentDiskVolumeSource;
using api::AWSElasticBlockStoreVolumeSource;
using api::GitRepoVolumeSource;
using api::KeyToPath;
using api::SecretVolumeSource;
using api::NFSVolumeSource;
using api::ISCSIVolumeSource;
using api::GlusterfsVolumeSource;
using api::PersistentVolumeClaimVolumeSource;
using api::RBDVolumeSource;
using api::FlexVolumeSource;
using api::CinderVolumeSource;
using api::CephFSVolumeSource;
using api::FlockerVolumeSource;
using api::ObjectFieldSelector;
using api::ResourceFieldSelector;
using api::DownwardAPIVolumeFile;
using api::DownwardAPIVolumeSource;
using api::FCVolumeSource;
using api::AzureFileVolumeSource;
using api::ConfigMapVolumeSource;
using api::VsphereVirtualDiskVolumeSource;
using api::QuobyteVolumeSource;
using api::AzureDiskVolumeSource;
using api::PhotonPersistentDiskVolumeSource;
using api::SecretProjection;
using api::DownwardAPIProjection;
using api::ConfigMapProjection;
using api::VolumeProjection;
using api::ProjectedVolumeSource;
using api::PortworxVolumeSource;
using api::ScaleIOVolumeSource;
using api::LocalVolumeSource;
using api::StorageOSVolumeSource;
using api::StorageOSPersistentVolumeSource;
using api::VolumeSource;
using api::PersistentVolumeSource;
using api::Volume;
using api::ContainerPort;
using api::ConfigMapKeySelector;
using api::SecretKeySelector;
using api::EnvVarSource;
using api::EnvVar;
using api::ConfigMapEnvSource;
using api::SecretEnvSource;
using api::EnvFromSource;
using api::ResourceRequirements;
using api::VolumeMount;
using api::ExecAction;
using api::HTTPHeader;
using api::HTTPGetAction;
using api::TCPSocketAction;
using api::Handler;
using api::Probe;
using api::Lifecycle;
using api::Capabilities;
using api::SELinuxOptions;
using api::SecurityContext;
using api::Container;
using api::NodeSelectorRequirement;
using api::NodeSelectorTerm;
using api::NodeSelector;
using api::PreferredSchedulingTerm;
using api::NodeAffinity;
using api::PodAffinityTerm;
using api::WeightedPodAffinityTerm;
using api::PodAffinity;
using api::PodAntiAffinity;
using api::Affinity;
using api::Taint;
using api::Toleration;
using api::HostAlias;
using api::Sysctl;
using api::PodSignature;
using api::PreferAvoidPodsEntry;
using api::AvoidPods;
using api::PodCondition;
using api::ContainerStateWaiting;
using api::ContainerStateRunning;
using api::ContainerStateTerminated;
using api::ContainerState;
using api::ContainerStatus;
using api::PodStatus;
using api::PodStatusResult;
using api::ReplicationControllerCondition;
using api::ReplicationControllerStatus;
using api::ServicePort;
using api::ServiceSpec;
using api::LoadBalancerIngress;
using api::LoadBalancerStatus;
using api::ServiceStatus;
using api::Service;
using api::ServiceList;
using api::EndpointAddress;
using api::EndpointPort;
using api::EndpointSubset;
using api::Endpoints;
using api::EndpointsList;
using api::NodeSpec;
using api::NodeCondition;
using api::NodeAddress;
using api::DaemonEndpoint;
using api::NodeDaemonEndpoints;
using api::NodeSystemInfo;
using api::ContainerImage;
using api::AttachedVolume;
using api::NodeStatus;
using api::Node;
using api::NodeList;
using api::NodeResources;
using api::NamespaceSpec;
using api::NamespaceStatus;
using api::Namespace;
using api::NamespaceList;
using api::Binding;
using api::EventSource;
using api::Event;
using api::EventList;
using api::List;
using api::LimitRangeItem;
using api::LimitRangeSpec;
using api::LimitRange;
using api::LimitRangeList;
using api::ResourceQuotaSpec;
using api::ResourceQuotaStatus;
using api::ResourceQuota;
using api::ResourceQuotaList;
using api::ConfigMap;
using api::ConfigMapList;
using api::ServiceAccount;
using api::ServiceAccountList;
using api::PersistentVolumeSpec;
using api::PersistentVolumeStatus;
using api::PersistentVolume;
using api::PersistentVolumeList;
using api::PersistentVolumeClaimSpec;
using api::PersistentVolumeClaimStatus;
using api::PersistentVolumeClaim;
using api::PersistentVolumeClaimList;
using api::PodLogOptions;
using api::PodAttachOptions;
using api::PodExecOptions;
using api::PodPortForwardOptions;
using api::PodProxyOptions;
using api::NodeProxyOptions;
using api::ServiceProxyOptions;
using api::ComponentCondition;
using api::ComponentStatus;
using api::ComponentStatusList;
using api::RangeAllocation;
using api::Bytes;
using api::IntOrString;
using api::Quantity;
using api::ResourceList;
using api::ResourceName;
using api::UniqueVolumeName;

// Security settings for the whole pod. HostNetwork, HostPID and HostIPC are not among them: in
// this form they sit on PodSpec below.
struct PodSecurityContext {
  // The type is written with its namespace because the member has the same name. Unqualified, the
  // name would change meaning inside the struct, which C++ does not allow.
  std::optional<api::SELinuxOptions> SELinuxOptions;
  // Optional so that user 0 can be told from no user given; a plain integer would merge the two.
  std::optional<int64_t> RunAsUser;
  std::optional<bool> RunAsNonRoot;
  // A list has no separate "not given" state: leaving it out and giving an empty one look the same
  // here.
  std::vector<int64_t> SupplementalGroups;
  std::optional<int64_t> FSGroup;
  bool operator==(const PodSecurityContext&) const = default;
};
UNICORV_DECLARE_RECORD(PodSecurityContext);

// The pod spec is the record whose differences spread outwards. Pod, PodTemplateSpec and the kinds
// built on them are declared again below because they hold this type by value.
struct PodSpec {
  std::vector<Volume> Volumes;
  std::vector<Container> InitContainers;
  std::vector<Container> Containers;
  std::string RestartPolicy;
  // This and the deadline below are optional, so a given 0 stays distinct from a value that was
  // left out.
  std::optional<int64_t> TerminationGracePeriodSeconds;
  std::optional<int64_t> ActiveDeadlineSeconds;
  std::string DNSPolicy;
  // A plain label map. Inside this struct the member hides the NodeSelector type brought in above,
  // so that type would need its namespace here.
  std::map<std::string, std::string> NodeSelector;
  std::string ServiceAccountName;
  // JSON "serviceAccount"; kept equal to ServiceAccountName on output.
  std::string DeprecatedServiceAccount;
  // Three states: not given, true and false. Reading it as a plain bool would lose the difference
  // between the first and the last.
  std::optional<bool> AutomountServiceAccountToken;
  std::string NodeName;
  // Plain flags, unlike the optional members around them: a flag that was left out reads as false.
  bool HostNetwork = false;
  bool HostPID = false;
  bool HostIPC = false;
  // Names the v1 record explicitly. The member hides the container-level SecurityContext type of
  // the same name within this struct.
  Box<v1::PodSecurityContext> SecurityContext;
  std::vector<LocalObjectReference> ImagePullSecrets;
  std::string Hostname;
  std::string Subdomain;
  Box<api::Affinity> Affinity;
  std::string SchedulerName;
  std::vector<Toleration> Tolerations;
  std::vector<HostAlias> HostAliases;
  // Equality compares both service account members. A spec that names an account through
  // DeprecatedServiceAccount alone differs from one that names the same account through
  // ServiceAccountName alone. List members compare in order, so the same tolerations in another
  // order are unequal.
  bool operator==(const PodSpec&) const = default;
};
UNICORV_DECLARE_RECORD(PodSpec);

// Differs from the internal pod through its Spec; the Status is the internal type itself and needs
// no field-by-field conversion.
struct Pod {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  PodSpec Spec;
  PodStatus Status;
  bool operator==(const Pod&) const = default;
};
UNICORV_DECLARE_RECORD(Pod);

// Declared here because Items holds v1 pods. Lists such as ServiceList, whose items are the same
// in both forms, are taken from the internal package.
struct PodList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<Pod> Items;
  bool operator==(const PodList&) const = default;
};
UNICORV_DECLARE_RECORD(PodList);

// Has metadata but no TypeMeta, as it is embedded in other records, such as PodTemplate and
// ReplicationControllerSpec, and does not stand alone as a kind.
struct PodTemplateSpec {
  metav1::ObjectMeta ObjectMeta;
  PodSpec Spec;
  bool operator==(const PodTemplateSpec&) const = default;
};
UNICORV_DECLARE_RECORD(PodTemplateSpec);

// The standalone kind around a template: its own ObjectMeta names this object, while the one
// inside Template belongs to the template.
struct PodTemplate {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  PodTemplateSpec Template;
  bool operator==(const PodTemplate&) const = default;
};
UNICORV_DECLARE_RECORD(PodTemplate);

struct PodTemplateList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<PodTemplate> Items;
  bool operator==(const PodTemplateList&) const = default;
};
UNICORV_DECLARE_RECORD(PodTemplateList);

// The conversions in replica_set_conversion.cc read and write this record member by member, so a
// member added here is not carried to or from a replica set until it is added there too.
struct ReplicationControllerSpec {
  // Empty means that no count was given, which differs from 0. The replica set conversion copies
  // the count only when it is present.
  std::optional<int32_t> Replicas;
  // Has no "not given" state: 0 is also the value when it was left out. It is carried from a
  // replica set but not to one.
  int32_t MinReadySeconds = 0;
  // Exact matches only, one value for each key, so a replica set's richer selector may not fit. An
  // empty map counts as no selector.
  std::map<std::string, std::string> Selector;
  // May be absent; check it before use, as the conversion to a replica set does.
  std::optional<PodTemplateSpec> Template;
  bool operator==(const ReplicationControllerSpec&) const = default;
};
UNICORV_DECLARE_RECORD(ReplicationControllerSpec);

struct ReplicationController {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  ReplicationControllerSpec Spec;
  // This is the internal status type under its v1 name, which is why the status conversions can
  // spell it with the api namespace.
  ReplicationControllerStatus Status;
  bool operator==(const ReplicationController&) const = default;
};
UNICORV_DECLARE_RECORD(ReplicationController);

struct ReplicationControllerList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<ReplicationController> Items;
  bool operator==(const ReplicationControllerList&) const = default;
};
UNICORV_DECLARE_RECORD(ReplicationControllerList);

// Values can arrive in two maps, raw bytes in Data and plain text in StringData; code that looks
// only at Data before conversion misses the text entries.
struct Secret {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  std::map<std::string, Bytes> Data;
  // Write-only: folded into Data when converted, never read back.
  std::map<std::string, std::string> StringData;
  std::string Type;
  // StringData takes part in equality, so a secret with an entry there is unequal to one holding
  // the same value in Data until it has been converted.
  bool operator==(const Secret&) const = default;
};
UNICORV_DECLARE_RECORD(Secret);

struct SecretList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<Secret> Items;
  bool operator==(const SecretList&) const = default;
};
UNICORV_DECLARE_RECORD(SecretList);

}  // namespace unicorv::pkg::api::v1
