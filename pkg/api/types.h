// The core API records in their internal form: pods, nodes, services,
// volumes, endpoints, namespaces, secrets, config maps, events, limit ranges,
// quotas, persistent volumes and claims, service accounts, replication
// controllers, pod templates, bindings, component statuses and their lists.
//
// Most records have the same members in the internal and the v1 form; those
// are declared once here and pkg/api/v1 names the same types. The records
// that differ (pod spec and its security context, pods and templates that
// hold them, replication controller specs, secrets) are declared in both
// packages. Field tables (JSON names, protobuf numbers, merge keys) are in
// records.cc; docs/core-records.md says where each record's members come
// from.
//
// Lists and maps follow the object model's wire rules: a plain std::vector or
// std::map cannot be null (absent and empty are one value); members that must
// keep absent apart from empty are std::optional.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "machinery/api/resource/quantity.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/leaves/leaves.h"
#include "machinery/reflect/type.h"
#include "machinery/runtime/types.h"
#include "machinery/util/intstr/intstr.h"

namespace unicorv::pkg::api {

namespace metav1 = machinery::apis::meta::v1;
using machinery::api::resource::Quantity;
using machinery::util::intstr::IntOrString;
using Bytes = machinery::reflect::Bytes;
// Large members that are mostly absent are held out of line.
template <typename T>
using Box = machinery::reflect::Box<T>;

// ---------------------------------------------------------------------------
// Names and values.

using ResourceName = std::string;
using ResourceList = std::map<std::string, Quantity>;
using UniqueVolumeName = std::string;

// Keys for ResourceList maps. Keys are plain text, so a misspelt name becomes a separate resource
// and raises no error. Reading an absent key with operator[] inserts a default Quantity and so
// changes the map and its equality; use find to look.
inline constexpr char kResourceCPU[] = "cpu";
inline constexpr char kResourceMemory[] = "memory";
inline constexpr char kResourceStorage[] = "storage";
inline constexpr char kResourcePods[] = "pods";
inline constexpr char kResourceNvidiaGPU[] = "alpha.corvane.internal/nvidia-gpu";
inline constexpr char kResourceStorageScratch[] = "storage.corvane.internal/scratch";
inline constexpr char kResourceStorageOverlay[] = "storage.corvane.internal/overlay";
// Ends in a hyphen because more text is to follow; it is not a complete resource key.
inline constexpr char kResourceOpaqueIntPrefix[] = "pod.alpha.corvane.internal/opaque-int-resource-";

// These constants are char arrays. Comparing one with a std::string compares text, but comparing
// two of the arrays with == compares addresses.
inline constexpr char kProtocolTCP[] = "TCP";
inline constexpr char kProtocolUDP[] = "UDP";

inline constexpr char kPullAlways[] = "Always";
inline constexpr char kPullNever[] = "Never";
inline constexpr char kPullIfNotPresent[] = "IfNotPresent";

inline constexpr char kTerminationMessageReadFile[] = "File";
inline constexpr char kTerminationMessageFallbackToLogsOnError[] = "FallbackToLogsOnError";
inline constexpr char kTerminationMessagePathDefault[] = "/dev/termination-log";

inline constexpr char kURISchemeHTTP[] = "HTTP";
inline constexpr char kURISchemeHTTPS[] = "HTTPS";

// Always and Never are also pull policy texts, so such a value means something only together with
// the member that holds it.
inline constexpr char kRestartPolicyAlways[] = "Always";
inline constexpr char kRestartPolicyOnFailure[] = "OnFailure";
inline constexpr char kRestartPolicyNever[] = "Never";

inline constexpr char kDNSClusterFirst[] = "ClusterFirst";
inline constexpr char kDNSClusterFirstWithHostNet[] = "ClusterFirstWithHostNet";
inline constexpr char kDNSDefault[] = "Default";
inline constexpr char kDefaultSchedulerName[] = "default-scheduler";

inline constexpr char kPodPending[] = "Pending";
inline constexpr char kPodRunning[] = "Running";
inline constexpr char kPodSucceeded[] = "Succeeded";
inline constexpr char kPodFailed[] = "Failed";
inline constexpr char kPodUnknown[] = "Unknown";

inline constexpr char kPodScheduled[] = "PodScheduled";
// The same text as kNodeReady; pods and nodes keep their conditions in separate lists, so the two
// do not meet.
inline constexpr char kPodReady[] = "Ready";
inline constexpr char kPodInitialized[] = "Initialized";

// Condition status is one of three texts and not a bool, because Unknown must stay apart from
// False.
inline constexpr char kConditionTrue[] = "True";
inline constexpr char kConditionFalse[] = "False";
inline constexpr char kConditionUnknown[] = "Unknown";

inline constexpr char kQOSGuaranteed[] = "Guaranteed";
inline constexpr char kQOSBurstable[] = "Burstable";
inline constexpr char kQOSBestEffort[] = "BestEffort";

inline constexpr char kServiceTypeClusterIP[] = "ClusterIP";
inline constexpr char kServiceTypeNodePort[] = "NodePort";
inline constexpr char kServiceTypeLoadBalancer[] = "LoadBalancer";
inline constexpr char kServiceTypeExternalName[] = "ExternalName";
inline constexpr char kServiceAffinityClientIP[] = "ClientIP";
// The same text as kClusterIPNone below, but for a different ServiceSpec member; use the constant
// that fits the member.
inline constexpr char kServiceAffinityNone[] = "None";
inline constexpr char kClusterIPNone[] = "None";
inline constexpr char kExternalTrafficPolicyCluster[] = "Cluster";
inline constexpr char kExternalTrafficPolicyLocal[] = "Local";

inline constexpr char kNodeHostName[] = "Hostname";
inline constexpr char kNodeInternalIP[] = "InternalIP";
inline constexpr char kNodeExternalIP[] = "ExternalIP";
inline constexpr char kNodeInternalDNS[] = "InternalDNS";
inline constexpr char kNodeExternalDNS[] = "ExternalDNS";

inline constexpr char kNodeReady[] = "Ready";
inline constexpr char kNodeOutOfDisk[] = "OutOfDisk";
inline constexpr char kNodeMemoryPressure[] = "MemoryPressure";
inline constexpr char kNodeDiskPressure[] = "DiskPressure";
inline constexpr char kNodeNetworkUnavailable[] = "NetworkUnavailable";

// ToleratesTaint compares effects as exact text, so case matters and "noschedule" would match none
// of these.
inline constexpr char kTaintEffectNoSchedule[] = "NoSchedule";
inline constexpr char kTaintEffectPreferNoSchedule[] = "PreferNoSchedule";
inline constexpr char kTaintEffectNoExecute[] = "NoExecute";
inline constexpr char kTolerationOpExists[] = "Exists";
// ToleratesTaint reads an empty operator as this one.
inline constexpr char kTolerationOpEqual[] = "Equal";

// A separate set from the toleration operators, although both contain the text Exists.
inline constexpr char kNodeSelectorOpIn[] = "In";
inline constexpr char kNodeSelectorOpNotIn[] = "NotIn";
inline constexpr char kNodeSelectorOpExists[] = "Exists";
inline constexpr char kNodeSelectorOpDoesNotExist[] = "DoesNotExist";
inline constexpr char kNodeSelectorOpGt[] = "Gt";
inline constexpr char kNodeSelectorOpLt[] = "Lt";

inline constexpr char kNamespaceActive[] = "Active";
inline constexpr char kNamespaceTerminating[] = "Terminating";
inline constexpr char kFinalizerCorvane[] = "corvane";
inline constexpr char kFinalizerOrphan[] = "orphan";
inline constexpr char kFinalizerForegroundDeletion[] = "foregroundDeletion";
inline constexpr char kNamespaceDefault[] = "default";
inline constexpr char kNamespaceAll[] = "";
inline constexpr char kNamespaceSystem[] = "corv-system";

inline constexpr char kSecretTypeOpaque[] = "Opaque";
inline constexpr char kSecretTypeServiceAccountToken[] = "corvane.internal/service-account-token";
inline constexpr char kSecretTypeDockercfg[] = "corvane.internal/dockercfg";
inline constexpr char kSecretTypeDockerConfigJSON[] = "corvane.internal/dockerconfigjson";
inline constexpr char kDockerConfigKey[] = ".dockercfg";
inline constexpr char kDockerConfigJSONKey[] = ".dockerconfigjson";
inline constexpr char kServiceAccountNameKey[] = "corvane.internal/service-account.name";
inline constexpr char kServiceAccountUIDKey[] = "corvane.internal/service-account.uid";
inline constexpr char kServiceAccountTokenKey[] = "token";

inline constexpr char kEventTypeNormal[] = "Normal";
inline constexpr char kEventTypeWarning[] = "Warning";

inline constexpr char kLimitTypePod[] = "Pod";
inline constexpr char kLimitTypeContainer[] = "Container";
inline constexpr char kLimitTypePersistentVolumeClaim[] = "PersistentVolumeClaim";

inline constexpr char kReadWriteOnce[] = "ReadWriteOnce";
inline constexpr char kReadOnlyMany[] = "ReadOnlyMany";
inline constexpr char kReadWriteMany[] = "ReadWriteMany";
inline constexpr char kReclaimRecycle[] = "Recycle";
inline constexpr char kReclaimDelete[] = "Delete";
inline constexpr char kReclaimRetain[] = "Retain";
// Pending and Bound appear in both the volume and the claim phases, and Pending is a pod phase
// too.
inline constexpr char kVolumePending[] = "Pending";
inline constexpr char kVolumeAvailable[] = "Available";
inline constexpr char kVolumeBound[] = "Bound";
inline constexpr char kVolumeReleased[] = "Released";
inline constexpr char kVolumeFailed[] = "Failed";
inline constexpr char kClaimPending[] = "Pending";
inline constexpr char kClaimBound[] = "Bound";
inline constexpr char kClaimLost[] = "Lost";

inline constexpr char kStorageMediumDefault[] = "";
inline constexpr char kStorageMediumMemory[] = "Memory";

inline constexpr char kAzureDataDiskCachingNone[] = "None";
inline constexpr char kAzureDataDiskCachingReadOnly[] = "ReadOnly";
inline constexpr char kAzureDataDiskCachingReadWrite[] = "ReadWrite";
inline constexpr char kAzureSharedBlobDisk[] = "Shared";
inline constexpr char kAzureDedicatedBlobDisk[] = "Dedicated";
inline constexpr char kAzureManagedDisk[] = "Managed";

// The scopes come in opposite pairs: each of the two properties has a text for having it and one
// for lacking it.
inline constexpr char kResourceQuotaScopeTerminating[] = "Terminating";
inline constexpr char kResourceQuotaScopeNotTerminating[] = "NotTerminating";
inline constexpr char kResourceQuotaScopeBestEffort[] = "BestEffort";
inline constexpr char kResourceQuotaScopeNotBestEffort[] = "NotBestEffort";

inline constexpr char kComponentHealthy[] = "Healthy";

// Well-known labels and annotations.
inline constexpr char kLabelHostname[] = "corvane.internal/hostname";
inline constexpr char kLabelZoneFailureDomain[] = "failure-domain.beta.corvane.internal/zone";
inline constexpr char kLabelZoneRegion[] = "failure-domain.beta.corvane.internal/region";
// The annotation keys here are looked up as exact text, so changing one would orphan data already
// stored under the old key.
inline constexpr char kTolerationsAnnotationKey[] = "scheduler.alpha.corvane.internal/tolerations";
inline constexpr char kAffinityAnnotationKey[] = "scheduler.alpha.corvane.internal/affinity";
inline constexpr char kTaintsAnnotationKey[] = "scheduler.alpha.corvane.internal/taints";
inline constexpr char kPreferAvoidPodsAnnotationKey[] = "scheduler.alpha.corvane.internal/preferAvoidPods";
inline constexpr char kAlphaStorageNodeAffinityAnnotation[] = "volume.alpha.corvane.internal/node-affinity";
inline constexpr char kSysctlsPodAnnotationKey[] = "security.alpha.corvane.internal/sysctls";
inline constexpr char kUnsafeSysctlsPodAnnotationKey[] = "security.alpha.corvane.internal/unsafe-sysctls";
inline constexpr char kCreatedByAnnotation[] = "corvane.internal/created-by";
inline constexpr char kNonConvertibleAnnotationPrefix[] = "non-convertible.corvane.internal";
inline constexpr char kAnnotationLoadBalancerSourceRanges[] =
    "service.beta.corvane.internal/load-balancer-source-ranges";
inline constexpr char kBetaAnnotationExternalTraffic[] = "service.beta.corvane.internal/external-traffic";
inline constexpr char kBetaAnnotationHealthCheckNodePort[] = "service.beta.corvane.internal/healthcheck-nodeport";
inline constexpr char kAnnotationValueExternalTrafficLocal[] = "OnlyLocal";
inline constexpr char kAnnotationValueExternalTrafficGlobal[] = "Global";
// Differs from the beta key in a single word. They are two separate map keys, so code that removes
// or copies one leaves the other alone.
inline constexpr char kPodInitContainersAlphaAnnotation[] = "pod.alpha.corvane.internal/init-containers";
inline constexpr char kPodInitContainersBetaAnnotation[] = "pod.beta.corvane.internal/init-containers";
inline constexpr char kPodInitContainerStatusesAlphaAnnotation[] =
    "pod.alpha.corvane.internal/init-container-statuses";
inline constexpr char kPodInitContainerStatusesBetaAnnotation[] =
    "pod.beta.corvane.internal/init-container-statuses";

// ---------------------------------------------------------------------------
// References.

struct ObjectReference {
  // Names an object by text and holds no pointer, so the object may be gone or may never have
  // existed. Equality compares every member: two references to one object, taken at different
  // resource versions, are unequal. Code that asks whether both mean the same object should
  // compare the identifying members instead.
  std::string Kind;
  std::string Namespace;
  std::string Name;
  metav1::UID UID;
  std::string APIVersion;
  std::string ResourceVersion;
  std::string FieldPath;
  bool operator==(const ObjectReference&) const = default;
};
UNICORV_DECLARE_RECORD(ObjectReference);

// Has no namespace, so the code that resolves it must take one from the object that holds the
// reference. Use ObjectReference where the target may be in another namespace.
struct LocalObjectReference {
  std::string Name;
  bool operator==(const LocalObjectReference&) const = default;
};
UNICORV_DECLARE_RECORD(LocalObjectReference);

// The payload of the created-by annotation.
struct SerializedReference {
  // The payload is encoded on its own as a registered kind, so it carries a type header, but no
  // object metadata.
  metav1::TypeMeta TypeMeta;
  ObjectReference Reference;
  bool operator==(const SerializedReference&) const = default;
};
UNICORV_DECLARE_RECORD(SerializedReference);

// ---------------------------------------------------------------------------
// Volume sources.

struct HostPathVolumeSource {
  std::string Path;
  bool operator==(const HostPathVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(HostPathVolumeSource);

// SizeLimit is optional, so having no limit stays apart from a limit of zero.
struct EmptyDirVolumeSource {
  std::string Medium;
  std::optional<Quantity> SizeLimit;
  bool operator==(const EmptyDirVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(EmptyDirVolumeSource);

struct GCEPersistentDiskVolumeSource {
  std::string PDName;
  std::string FSType;
  // Zero also stands for no partition given; this member cannot keep the two apart.
  int32_t Partition = 0;
  bool ReadOnly = false;
  bool operator==(const GCEPersistentDiskVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(GCEPersistentDiskVolumeSource);

// The same shape as the GCE record above, with the disk named by VolumeID; a partition of zero
// again equals an unset one.
struct AWSElasticBlockStoreVolumeSource {
  std::string VolumeID;
  std::string FSType;
  int32_t Partition = 0;
  bool ReadOnly = false;
  bool operator==(const AWSElasticBlockStoreVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(AWSElasticBlockStoreVolumeSource);

struct GitRepoVolumeSource {
  std::string Repository;
  std::string Revision;
  std::string Directory;
  bool operator==(const GitRepoVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(GitRepoVolumeSource);

struct KeyToPath {
  std::string Key;
  std::string Path;
  // Holds file mode bits as a number. JSON has no octal form, so 0644 is written as 420 (6*64 +
  // 4*8 + 4). Absent stays apart from 0, which would give no permissions at all.
  std::optional<int32_t> Mode;
  bool operator==(const KeyToPath&) const = default;
};
UNICORV_DECLARE_RECORD(KeyToPath);

// 0644, the file mode of secret, config map, downward API and projected
// volumes when none is given.
inline constexpr int32_t kDefaultVolumeFileMode = 0644;

struct SecretVolumeSource {
  std::string SecretName;
  std::vector<KeyToPath> Items;
  // Absent means that no mode was given and kDefaultVolumeFileMode applies; an explicit 0 is a
  // different value.
  std::optional<int32_t> DefaultMode;
  // Stores three states: absent, false and true. Testing the member itself in a condition asks
  // only whether it is present, so an explicit false counts as true there; read the contained
  // value instead. The same holds for every other member called Optional.
  std::optional<bool> Optional;
  bool operator==(const SecretVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(SecretVolumeSource);

struct NFSVolumeSource {
  std::string Server;
  std::string Path;
  bool ReadOnly = false;
  bool operator==(const NFSVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(NFSVolumeSource);

struct ISCSIVolumeSource {
  std::string TargetPortal;
  std::string IQN;
  // LUN 0 is a usable number and also the default, so an unset LUN reads as LUN 0. FCVolumeSource
  // keeps the two apart with an optional.
  int32_t Lun = 0;
  std::string ISCSIInterface;
  std::string FSType;
  bool ReadOnly = false;
  std::vector<std::string> Portals;
  // Discovery and session authentication are separate switches. Neither is tied to SecretRef by
  // the type, so a flag can be set while the secret is absent.
  bool DiscoveryCHAPAuth = false;
  bool SessionCHAPAuth = false;
  std::optional<LocalObjectReference> SecretRef;
  bool operator==(const ISCSIVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(ISCSIVolumeSource);

struct GlusterfsVolumeSource {
  std::string EndpointsName;
  std::string Path;
  bool ReadOnly = false;
  bool operator==(const GlusterfsVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(GlusterfsVolumeSource);

// Refers to the claim by name only; the namespace has to come from the object that holds the
// volume.
struct PersistentVolumeClaimVolumeSource {
  std::string ClaimName;
  bool ReadOnly = false;
  bool operator==(const PersistentVolumeClaimVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(PersistentVolumeClaimVolumeSource);

struct RBDVolumeSource {
  // Equality of a vector depends on order, so the same monitors listed differently make the
  // sources unequal.
  std::vector<std::string> CephMonitors;
  std::string RBDImage;
  std::string FSType;
  std::string RBDPool;
  std::string RadosUser;
  std::string Keyring;
  std::optional<LocalObjectReference> SecretRef;
  bool ReadOnly = false;
  bool operator==(const RBDVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(RBDVolumeSource);

struct FlexVolumeSource {
  std::string Driver;
  std::string FSType;
  std::optional<LocalObjectReference> SecretRef;
  bool ReadOnly = false;
  // A map keeps its keys sorted and unique, so two option sets are equal whatever order they were
  // filled in, and a repeated key keeps one value.
  std::map<std::string, std::string> Options;
  bool operator==(const FlexVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(FlexVolumeSource);

struct CinderVolumeSource {
  std::string VolumeID;
  std::string FSType;
  bool ReadOnly = false;
  bool operator==(const CinderVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(CinderVolumeSource);

struct CephFSVolumeSource {
  std::vector<std::string> Monitors;
  std::string Path;
  std::string User;
  // SecretFile and SecretRef can both be filled at once; the record gives no precedence between
  // them.
  std::string SecretFile;
  std::optional<LocalObjectReference> SecretRef;
  bool ReadOnly = false;
  bool operator==(const CephFSVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(CephFSVolumeSource);

struct FlockerVolumeSource {
  std::string DatasetName;
  std::string DatasetUUID;
  bool operator==(const FlockerVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(FlockerVolumeSource);

struct ObjectFieldSelector {
  std::string APIVersion;
  std::string FieldPath;
  bool operator==(const ObjectFieldSelector&) const = default;
};
UNICORV_DECLARE_RECORD(ObjectFieldSelector);

struct ResourceFieldSelector {
  std::string ContainerName;
  std::string Resource;
  // Always present, unlike most qualifiers in these records. Code that divides by it has to deal
  // with a divisor left at its default.
  Quantity Divisor;
  bool operator==(const ResourceFieldSelector&) const = default;
};
UNICORV_DECLARE_RECORD(ResourceFieldSelector);

// FieldRef and ResourceFieldRef are alternative sources for one file. The type allows both or
// neither, so a reader must handle those cases and not assume that one is set.
struct DownwardAPIVolumeFile {
  std::string Path;
  std::optional<ObjectFieldSelector> FieldRef;
  std::optional<ResourceFieldSelector> ResourceFieldRef;
  std::optional<int32_t> Mode;
  bool operator==(const DownwardAPIVolumeFile&) const = default;
};
UNICORV_DECLARE_RECORD(DownwardAPIVolumeFile);

struct DownwardAPIVolumeSource {
  std::vector<DownwardAPIVolumeFile> Items;
  std::optional<int32_t> DefaultMode;
  bool operator==(const DownwardAPIVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(DownwardAPIVolumeSource);

struct FCVolumeSource {
  std::vector<std::string> TargetWWNs;
  // Optional because 0 is a valid LUN: absent means not given, while 0 selects the first unit.
  std::optional<int32_t> Lun;
  std::string FSType;
  bool ReadOnly = false;
  bool operator==(const FCVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(FCVolumeSource);

struct AzureFileVolumeSource {
  std::string SecretName;
  std::string ShareName;
  bool ReadOnly = false;
  bool operator==(const AzureFileVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(AzureFileVolumeSource);

struct ConfigMapVolumeSource {
  // The member has the same name as its type, so the type is written with api::. Unqualified, the
  // name would change its meaning inside the struct, which compilers may reject. Other members
  // named after their type follow the same pattern.
  api::LocalObjectReference LocalObjectReference;  // inline
  std::vector<KeyToPath> Items;
  std::optional<int32_t> DefaultMode;
  std::optional<bool> Optional;
  bool operator==(const ConfigMapVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(ConfigMapVolumeSource);

struct VsphereVirtualDiskVolumeSource {
  std::string VolumePath;
  std::string FSType;
  std::string StoragePolicyName;
  std::string StoragePolicyID;
  bool operator==(const VsphereVirtualDiskVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(VsphereVirtualDiskVolumeSource);

struct QuobyteVolumeSource {
  std::string Registry;
  std::string Volume;
  bool ReadOnly = false;
  std::string User;
  std::string Group;
  bool operator==(const QuobyteVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(QuobyteVolumeSource);

// CachingMode, FSType, ReadOnly and Kind are optional here, while most sources use plain members.
// An explicit false or empty text therefore differs from a member that was left out, and equality
// reports them as different.
struct AzureDiskVolumeSource {
  std::string DiskName;
  std::string DataDiskURI;
  std::optional<std::string> CachingMode;
  std::optional<std::string> FSType;
  std::optional<bool> ReadOnly;
  std::optional<std::string> Kind;
  bool operator==(const AzureDiskVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(AzureDiskVolumeSource);

struct PhotonPersistentDiskVolumeSource {
  std::string PdID;
  std::string FSType;
  bool operator==(const PhotonPersistentDiskVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(PhotonPersistentDiskVolumeSource);

// Like SecretVolumeSource but without a default mode; that is held once, in the
// ProjectedVolumeSource around it. The secret is also named through an inline reference and not
// through a SecretName string.
struct SecretProjection {
  api::LocalObjectReference LocalObjectReference;  // inline
  std::vector<KeyToPath> Items;
  std::optional<bool> Optional;
  bool operator==(const SecretProjection&) const = default;
};
UNICORV_DECLARE_RECORD(SecretProjection);

// Holds the same file entries as DownwardAPIVolumeSource; only the default mode is missing, for
// the same reason as in the secret projection.
struct DownwardAPIProjection {
  std::vector<DownwardAPIVolumeFile> Items;
  bool operator==(const DownwardAPIProjection&) const = default;
};
UNICORV_DECLARE_RECORD(DownwardAPIProjection);

struct ConfigMapProjection {
  api::LocalObjectReference LocalObjectReference;  // inline
  std::vector<KeyToPath> Items;
  std::optional<bool> Optional;
  bool operator==(const ConfigMapProjection&) const = default;
};
UNICORV_DECLARE_RECORD(ConfigMapProjection);

// One entry of a projected volume. The three kinds are independent optionals, so the type itself
// does not limit an entry to one of them.
struct VolumeProjection {
  std::optional<SecretProjection> Secret;
  std::optional<DownwardAPIProjection> DownwardAPI;
  std::optional<ConfigMapProjection> ConfigMap;
  bool operator==(const VolumeProjection&) const = default;
};
UNICORV_DECLARE_RECORD(VolumeProjection);

struct ProjectedVolumeSource {
  // A vector and not a set of members, so one volume can combine several sources, including two of
  // the same kind, and their order is kept.
  std::vector<VolumeProjection> Sources;
  std::optional<int32_t> DefaultMode;
  bool operator==(const ProjectedVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(ProjectedVolumeSource);

struct PortworxVolumeSource {
  std::string VolumeID;
  std::string FSType;
  bool ReadOnly = false;
  bool operator==(const PortworxVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(PortworxVolumeSource);

struct ScaleIOVolumeSource {
  std::string Gateway;
  std::string System;
  std::optional<LocalObjectReference> SecretRef;
  bool SSLEnabled = false;
  std::string ProtectionDomain;
  std::string StoragePool;
  std::string StorageMode;
  std::string VolumeName;
  std::string FSType;
  bool ReadOnly = false;
  bool operator==(const ScaleIOVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(ScaleIOVolumeSource);

// Used by PersistentVolumeSource alone; VolumeSource has no local member, so a pod reaches such a
// volume through a claim.
struct LocalVolumeSource {
  std::string Path;
  bool operator==(const LocalVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(LocalVolumeSource);

struct StorageOSVolumeSource {
  std::string VolumeName;
  std::string VolumeNamespace;
  std::string FSType;
  bool ReadOnly = false;
  std::optional<LocalObjectReference> SecretRef;
  bool operator==(const StorageOSVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(StorageOSVolumeSource);

// Differs from StorageOSVolumeSource only in the type of SecretRef, which is a full
// ObjectReference here. That lets a persistent volume name the namespace of its secret. The two
// types do not convert to each other implicitly.
struct StorageOSPersistentVolumeSource {
  std::string VolumeName;
  std::string VolumeNamespace;
  std::string FSType;
  bool ReadOnly = false;
  std::optional<ObjectReference> SecretRef;
  bool operator==(const StorageOSPersistentVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(StorageOSPersistentVolumeSource);

// Exactly one member is set in a valid volume.
struct VolumeSource {
  // The struct does not enforce the rule above: each Box is set or absent on its own. Code that
  // switches a volume to another kind must clear the old member as well as set the new one. The
  // round-trip test fills as many members as it can at once, so conversion has to carry each of
  // them and must not stop at the first.
  Box<HostPathVolumeSource> HostPath;
  Box<EmptyDirVolumeSource> EmptyDir;
  Box<GCEPersistentDiskVolumeSource> GCEPersistentDisk;
  Box<AWSElasticBlockStoreVolumeSource> AWSElasticBlockStore;
  Box<GitRepoVolumeSource> GitRepo;
  Box<SecretVolumeSource> Secret;
  Box<NFSVolumeSource> NFS;
  Box<ISCSIVolumeSource> ISCSI;
  Box<GlusterfsVolumeSource> Glusterfs;
  Box<PersistentVolumeClaimVolumeSource> PersistentVolumeClaim;
  Box<RBDVolumeSource> RBD;
  Box<FlexVolumeSource> FlexVolume;
  Box<CinderVolumeSource> Cinder;
  Box<CephFSVolumeSource> CephFS;
  Box<FlockerVolumeSource> Flocker;
  Box<DownwardAPIVolumeSource> DownwardAPI;
  Box<FCVolumeSource> FC;
  Box<AzureFileVolumeSource> AzureFile;
  Box<ConfigMapVolumeSource> ConfigMap;
  Box<VsphereVirtualDiskVolumeSource> VsphereVolume;
  Box<QuobyteVolumeSource> Quobyte;
  Box<AzureDiskVolumeSource> AzureDisk;
  Box<PhotonPersistentDiskVolumeSource> PhotonPersistentDisk;
  Box<ProjectedVolumeSource> Projected;
  Box<PortworxVolumeSource> PortworxVolume;
  Box<ScaleIOVolumeSource> ScaleIO;
  Box<StorageOSVolumeSource> StorageOS;
  bool operator==(const VolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(VolumeSource);

// Exactly one member is set in a valid persistent volume.
struct PersistentVolumeSource {
  // Shares most kinds with VolumeSource but is not a subset. Local exists only here, and StorageOS
  // uses its own record. Kinds tied to a pod or its namespace, such as EmptyDir, Secret, ConfigMap
  // and the claim reference, are left out. A new kind meant for both has to be added to both
  // structs.
  Box<GCEPersistentDiskVolumeSource> GCEPersistentDisk;
  Box<AWSElasticBlockStoreVolumeSource> AWSElasticBlockStore;
  Box<HostPathVolumeSource> HostPath;
  Box<GlusterfsVolumeSource> Glusterfs;
  Box<NFSVolumeSource> NFS;
  Box<RBDVolumeSource> RBD;
  Box<QuobyteVolumeSource> Quobyte;
  Box<ISCSIVolumeSource> ISCSI;
  Box<FlexVolumeSource> FlexVolume;
  Box<CinderVolumeSource> Cinder;
  Box<CephFSVolumeSource> CephFS;
  Box<FCVolumeSource> FC;
  Box<FlockerVolumeSource> Flocker;
  Box<AzureFileVolumeSource> AzureFile;
  Box<VsphereVirtualDiskVolumeSource> VsphereVolume;
  Box<AzureDiskVolumeSource> AzureDisk;
  Box<PhotonPersistentDiskVolumeSource> PhotonPersistentDisk;
  Box<PortworxVolumeSource> PortworxVolume;
  Box<ScaleIOVolumeSource> ScaleIO;
  Box<LocalVolumeSource> Local;
  Box<StorageOSPersistentVolumeSource> StorageOS;
  bool operator==(const PersistentVolumeSource&) const = default;
};
UNICORV_DECLARE_RECORD(PersistentVolumeSource);

struct Volume {
  std::string Name;
  // Inline means that the set source appears beside the name on the wire and not in an object of
  // its own.
  api::VolumeSource VolumeSource;  // inline
  bool operator==(const Volume&) const = default;
};
UNICORV_DECLARE_RECORD(Volume);

// ---------------------------------------------------------------------------
// Containers.

struct ContainerPort {
  std::string Name;
  // Zero is also the default, so a host port that was never asked for reads as 0.
  int32_t HostPort = 0;
  // Has the same name as the struct and hides it inside the class, which is why the comparison
  // below writes api::ContainerPort. C++ forbids such a member in a class with a user-declared
  // constructor, so adding a constructor here would not compile.
  int32_t ContainerPort = 0;
  std::string Protocol;
  std::string HostIP;
  bool operator==(const api::ContainerPort&) const = default;
};
UNICORV_DECLARE_RECORD(ContainerPort);

struct ConfigMapKeySelector {
  api::LocalObjectReference LocalObjectReference;  // inline
  std::string Key;
  // Absent, false and true are three values, as in SecretVolumeSource.
  std::optional<bool> Optional;
  bool operator==(const ConfigMapKeySelector&) const = default;
};
UNICORV_DECLARE_RECORD(ConfigMapKeySelector);

// Mirrors ConfigMapKeySelector with a secret as the target. They are distinct types, so a secret
// reference cannot be passed where a config map reference is expected.
struct SecretKeySelector {
  api::LocalObjectReference LocalObjectReference;  // inline
  std::string Key;
  std::optional<bool> Optional;
  bool operator==(const SecretKeySelector&) const = default;
};
UNICORV_DECLARE_RECORD(SecretKeySelector);

// Four alternative places to read one value from. As with the other unions in these records,
// setting exactly one is a rule for the data and not something the type ensures.
struct EnvVarSource {
  std::optional<ObjectFieldSelector> FieldRef;
  std::optional<ResourceFieldSelector> ResourceFieldRef;
  std::optional<ConfigMapKeySelector> ConfigMapKeyRef;
  std::optional<SecretKeySelector> SecretKeyRef;
  bool operator==(const EnvVarSource&) const = default;
};
UNICORV_DECLARE_RECORD(EnvVarSource);

struct EnvVar {
  std::string Name;
  // An empty Value cannot be told from one that was not given, so check ValueFrom for presence
  // before relying on this text.
  std::string Value;
  Box<EnvVarSource> ValueFrom;
  bool operator==(const EnvVar&) const = default;
};
UNICORV_DECLARE_RECORD(EnvVar);

// Has no Key, unlike ConfigMapKeySelector: it refers to the whole map and not to one entry.
struct ConfigMapEnvSource {
  api::LocalObjectReference LocalObjectReference;  // inline
  std::optional<bool> Optional;
  bool operator==(const ConfigMapEnvSource&) const = default;
};
UNICORV_DECLARE_RECORD(ConfigMapEnvSource);

struct SecretEnvSource {
  api::LocalObjectReference LocalObjectReference;  // inline
  std::optional<bool> Optional;
  bool operator==(const SecretEnvSource&) const = default;
};
UNICORV_DECLARE_RECORD(SecretEnvSource);

struct EnvFromSource {
  // Applies to the entry as a whole, whichever of the two references below is set.
  std::string Prefix;
  std::optional<ConfigMapEnvSource> ConfigMapRef;
  std::optional<SecretEnvSource> SecretRef;
  bool operator==(const EnvFromSource&) const = default;
};
UNICORV_DECLARE_RECORD(EnvFromSource);

// The two maps are independent, and either may hold a resource that the other lacks. Defaulting
// gives each limit a request: with a limit of cpu 250m and no request, the request becomes 250m.
// The round-trip test sets both maps alike for this reason, or a defaulted value would differ from
// the original.
struct ResourceRequirements {
  ResourceList Limits;
  ResourceList Requests;
  bool operator==(const ResourceRequirements&) const = default;
};
UNICORV_DECLARE_RECORD(ResourceRequirements);

struct VolumeMount {
  // A plain string, so nothing here ensures that a volume of this name exists in the pod.
  std::string Name;
  bool ReadOnly = false;
  std::string MountPath;
  std::string SubPath;
  bool operator==(const VolumeMount&) const = default;
};
UNICORV_DECLARE_RECORD(VolumeMount);

struct ExecAction {
  // One element for each argument. A single element "ls -l" is not the same as the two elements
  // "ls" and "-l".
  std::vector<std::string> Command;
  bool operator==(const ExecAction&) const = default;
};
UNICORV_DECLARE_RECORD(ExecAction);

// Kept in a vector of pairs and not in a map, because HTTP allows a header name to repeat and the
// order is then preserved.
struct HTTPHeader {
  std::string Name;
  std::string Value;
  bool operator==(const HTTPHeader&) const = default;
};
UNICORV_DECLARE_RECORD(HTTPHeader);

struct HTTPGetAction {
  std::string Path;
  // Holds either a number or a name, so a name has to be resolved to a port before it can be used.
  IntOrString Port;
  std::string Host;
  std::string Scheme;
  std::vector<HTTPHeader> HTTPHeaders;
  bool operator==(const HTTPGetAction&) const = default;
};
UNICORV_DECLARE_RECORD(HTTPGetAction);

struct TCPSocketAction {
  IntOrString Port;
  std::string Host;
  bool operator==(const TCPSocketAction&) const = default;
};
UNICORV_DECLARE_RECORD(TCPSocketAction);

// At most one action is set.
struct Handler {
  // Separate optionals, so the type permits several at once and also none; a reader must cope with
  // an empty handler.
  std::optional<ExecAction> Exec;
  std::optional<HTTPGetAction> HTTPGet;
  std::optional<TCPSocketAction> TCPSocket;
  bool operator==(const Handler&) const = default;
};
UNICORV_DECLARE_RECORD(Handler);

struct Probe {
  api::Handler Handler;  // inline
  // The numbers start at 0, and a plain integer cannot tell 0 from unset. A Probe built in code
  // therefore has zero thresholds and a zero period until something fills them in.
  int32_t InitialDelaySeconds = 0;
  int32_t TimeoutSeconds = 0;
  int32_t PeriodSeconds = 0;
  int32_t SuccessThreshold = 0;
  int32_t FailureThreshold = 0;
  bool operator==(const Probe&) const = default;
};
UNICORV_DECLARE_RECORD(Probe);

// Either hook may be absent on its own, and a present hook can still hold a handler with no action
// set.
struct Lifecycle {
  std::optional<Handler> PostStart;
  std::optional<Handler> PreStop;
  bool operator==(const Lifecycle&) const = default;
};
UNICORV_DECLARE_RECORD(Lifecycle);

struct Capabilities {
  // The same capability can appear in both lists; the record neither rejects that nor says which
  // list wins.
  std::vector<std::string> Add;
  std::vector<std::string> Drop;
  bool operator==(const Capabilities&) const = default;
};
UNICORV_DECLARE_RECORD(Capabilities);

// The four parts of an SELinux context, kept separately. An empty part reads the same as one that
// was not given.
struct SELinuxOptions {
  std::string User;
  std::string Role;
  std::string Type;
  std::string Level;
  bool operator==(const SELinuxOptions&) const = default;
};
UNICORV_DECLARE_RECORD(SELinuxOptions);

// All members are optional so that an unset one stays apart from an explicit value. RunAsUser
// shows why: 0 is the root user, so it must not double as "not given". PodSecurityContext has the
// user, non-root and SELinux settings too, and an absent member here leaves room for the pod's
// value.
struct SecurityContext {
  std::optional<api::Capabilities> Capabilities;
  std::optional<bool> Privileged;
  std::optional<api::SELinuxOptions> SELinuxOptions;
  std::optional<int64_t> RunAsUser;
  std::optional<bool> RunAsNonRoot;
  std::optional<bool> ReadOnlyRootFilesystem;
  bool operator==(const SecurityContext&) const = default;
};
UNICORV_DECLARE_RECORD(SecurityContext);

struct Container {
  std::string Name;
  std::string Image;
  // Command and Args are separate vectors, and for both an empty list and a missing one are the
  // same value. A request for explicitly no arguments therefore cannot be stored.
  std::vector<std::string> Command;
  std::vector<std::string> Args;
  std::string WorkingDir;
  std::vector<ContainerPort> Ports;
  std::vector<EnvFromSource> EnvFrom;
  std::vector<EnvVar> Env;
  ResourceRequirements Resources;
  std::vector<VolumeMount> VolumeMounts;
  // Boxed members are mostly absent; check that one is present before reading through it. Boxing
  // also keeps each Container small in the vectors that hold it.
  Box<Probe> LivenessProbe;
  Box<Probe> ReadinessProbe;
  Box<api::Lifecycle> Lifecycle;
  std::string TerminationMessagePath;
  std::string TerminationMessagePolicy;
  std::string ImagePullPolicy;
  Box<api::SecurityContext> SecurityContext;
  // Three independent flags. The type allows StdinOnce or TTY without Stdin, so a reader must not
  // infer one from another.
  bool Stdin = false;
  bool StdinOnce = false;
  bool TTY = false;
  bool operator==(const Container&) const = default;
};
UNICORV_DECLARE_RECORD(Container);

// ---------------------------------------------------------------------------
// Scheduling.

struct NodeSelectorRequirement {
  std::string Key;
  // A plain string meant to hold one of the kNodeSelectorOp texts. Unlike toleration operators,
  // nothing in these records gives an empty one a meaning.
  std::string Operator;
  // Present for every operator, including Exists, which tests only for the key; the type does not
  // tie the number of values to the operator.
  std::vector<std::string> Values;
  bool operator==(const NodeSelectorRequirement&) const = default;
};
UNICORV_DECLARE_RECORD(NodeSelectorRequirement);

struct NodeSelectorTerm {
  std::vector<NodeSelectorRequirement> MatchExpressions;
  bool operator==(const NodeSelectorTerm&) const = default;
};
UNICORV_DECLARE_RECORD(NodeSelectorTerm);

struct NodeSelector {
  std::vector<NodeSelectorTerm> NodeSelectorTerms;
  bool operator==(const NodeSelector&) const = default;
};
UNICORV_DECLARE_RECORD(NodeSelector);

// Couples a weight with one term, so several preferences can differ in importance.
struct PreferredSchedulingTerm {
  int32_t Weight = 0;
  NodeSelectorTerm Preference;
  bool operator==(const PreferredSchedulingTerm&) const = default;
};
UNICORV_DECLARE_RECORD(PreferredSchedulingTerm);

struct NodeAffinity {
  // A single optional selector, while PodAffinity uses a plain vector for its member of the same
  // name. Here no requirement stays apart from a selector without terms; there the two are one
  // value.
  std::optional<NodeSelector> RequiredDuringSchedulingIgnoredDuringExecution;
  std::vector<PreferredSchedulingTerm> PreferredDuringSchedulingIgnoredDuringExecution;
  bool operator==(const NodeAffinity&) const = default;
};
UNICORV_DECLARE_RECORD(NodeAffinity);

struct PodAffinityTerm {
  // Optional, so a term without a selector differs from one with an empty selector; do not
  // collapse the two when copying or defaulting.
  std::optional<metav1::LabelSelector> LabelSelector;
  std::vector<std::string> Namespaces;
  std::string TopologyKey;
  bool operator==(const PodAffinityTerm&) const = default;
};
UNICORV_DECLARE_RECORD(PodAffinityTerm);

struct WeightedPodAffinityTerm {
  int32_t Weight = 0;
  api::PodAffinityTerm PodAffinityTerm;
  bool operator==(const WeightedPodAffinityTerm&) const = default;
};
UNICORV_DECLARE_RECORD(WeightedPodAffinityTerm);

// Has the same members as PodAntiAffinity but is a type of its own, so the compiler stops one from
// being assigned to the other, which would reverse its meaning.
struct PodAffinity {
  std::vector<PodAffinityTerm> RequiredDuringSchedulingIgnoredDuringExecution;
  std::vector<WeightedPodAffinityTerm> PreferredDuringSchedulingIgnoredDuringExecution;
  bool operator==(const PodAffinity&) const = default;
};
UNICORV_DECLARE_RECORD(PodAffinity);

struct PodAntiAffinity {
  std::vector<PodAffinityTerm> RequiredDuringSchedulingIgnoredDuringExecution;
  std::vector<WeightedPodAffinityTerm> PreferredDuringSchedulingIgnoredDuringExecution;
  bool operator==(const PodAntiAffinity&) const = default;
};
UNICORV_DECLARE_RECORD(PodAntiAffinity);

// The three parts are independent and may all be set. An Affinity that is present but holds none
// of them is not equal to an absent one in PodSpec.
struct Affinity {
  std::optional<api::NodeAffinity> NodeAffinity;
  std::optional<api::PodAffinity> PodAffinity;
  std::optional<api::PodAntiAffinity> PodAntiAffinity;
  bool operator==(const Affinity&) const = default;
};
UNICORV_DECLARE_RECORD(Affinity);

// Three notions of sameness apply. MatchTaint takes "k=v1:NoSchedule" and "k=v2:NoSchedule" for
// the same taint, == also compares the value and the time, and ToleratesTaint decides whether a
// toleration covers it. MatchTaint suits finding the entry to replace in a list.
struct Taint {
  std::string Key;
  std::string Value;
  std::string Effect;
  // Left out of both MatchTaint and ToString, so two taints that print alike may still be unequal.
  metav1::Time TimeAdded;
  // Same key and effect; values and times are ignored.
  bool MatchTaint(const Taint& other) const { return Key == other.Key && Effect == other.Effect; }
  // "key=value:effect", or "key:effect" for an empty value.
  std::string ToString() const;
  bool operator==(const Taint&) const = default;
};
UNICORV_DECLARE_RECORD(Taint);

// Covers a taint when the effect, key and value tests all pass. With key "k", operator Exists and
// no effect, it covers k with whatever value and effect. With key "k", value "a" and no operator,
// it covers "k=a:NoSchedule" but not "k=b:NoSchedule".
struct Toleration {
  std::string Key;
  std::string Operator;
  std::string Value;
  std::string Effect;
  // ToleratesTaint does not look at this either: a toleration with a time limit still counts as
  // covering the taint, and the caller has to apply the limit. Absent differs from 0.
  std::optional<int64_t> TolerationSeconds;
  // Same key, effect, operator and value; toleration seconds are ignored.
  bool MatchToleration(const Toleration& other) const {
    // Compares operators as text, so an empty operator and Equal do not match here although
    // ToleratesTaint treats them alike.
    return Key == other.Key && Effect == other.Effect && Operator == other.Operator && Value == other.Value;
  }
  // An empty effect matches every effect, an empty key every key, "Exists"
  // every value; an unknown operator tolerates nothing.
  bool ToleratesTaint(const Taint& taint) const;
  // Stricter than MatchToleration, since it also compares the toleration seconds.
  bool operator==(const Toleration&) const = default;
};
UNICORV_DECLARE_RECORD(Toleration);

// One address with several names; nothing prevents a second entry for the same IP in the pod's
// list.
struct HostAlias {
  std::string IP;
  std::vector<std::string> Hostnames;
  bool operator==(const HostAlias&) const = default;
};
UNICORV_DECLARE_RECORD(HostAlias);

// The value stays text even for numeric settings, so it is kept exactly as written.
struct Sysctl {
  std::string Name;
  std::string Value;
  bool operator==(const Sysctl&) const = default;
};
UNICORV_DECLARE_RECORD(Sysctl);

// Identifies pods by their controller and not by name; with the controller absent, the signature
// names nothing.
struct PodSignature {
  std::optional<metav1::OwnerReference> PodController;
  bool operator==(const PodSignature&) const = default;
};
UNICORV_DECLARE_RECORD(PodSignature);

struct PreferAvoidPodsEntry {
  api::PodSignature PodSignature;
  metav1::Time EvictionTime;
  std::string Reason;
  std::string Message;
  bool operator==(const PreferAvoidPodsEntry&) const = default;
};
UNICORV_DECLARE_RECORD(PreferAvoidPodsEntry);

// The v1 form of the avoid-pods annotation payload. (The internal form
// refuses JSON; this model keeps only the wire form.)
struct AvoidPods {
  // A vector even for one entry, so reasons for several controllers can sit in a single
  // annotation.
  std::vector<PreferAvoidPodsEntry> PreferAvoidPods;
  bool operator==(const AvoidPods&) const = default;
};
UNICORV_DECLARE_RECORD(AvoidPods);

// ---------------------------------------------------------------------------
// Pod status.

struct PodCondition {
  // Identifies the condition within its list. The list is a plain vector, so code that updates a
  // condition must look for its type first or it will add a duplicate.
  std::string Type;
  std::string Status;
  // Takes part in ==, so probing again without a change of status still makes the condition
  // unequal. Compare status, reason and message to detect a real change.
  metav1::Time LastProbeTime;
  metav1::Time LastTransitionTime;
  std::string Reason;
  std::string Message;
  bool operator==(const PodCondition&) const = default;
};
UNICORV_DECLARE_RECORD(PodCondition);

struct ContainerStateWaiting {
  std::string Reason;
  std::string Message;
  bool operator==(const ContainerStateWaiting&) const = default;
};
UNICORV_DECLARE_RECORD(ContainerStateWaiting);

struct ContainerStateRunning {
  metav1::Time StartedAt;
  bool operator==(const ContainerStateRunning&) const = default;
};
UNICORV_DECLARE_RECORD(ContainerStateRunning);

struct ContainerStateTerminated {
  // 0 is both a successful exit and the default, so a record that was never filled in looks like
  // success.
  int32_t ExitCode = 0;
  int32_t Signal = 0;
  std::string Reason;
  std::string Message;
  metav1::Time StartedAt;
  metav1::Time FinishedAt;
  std::string ContainerID;
  bool operator==(const ContainerStateTerminated&) const = default;
};
UNICORV_DECLARE_RECORD(ContainerStateTerminated);

// At most one member is set; none means waiting.
struct ContainerState {
  // Each member is set on its own, so moving to a new state must clear the old one. A reader that
  // finds none set should act as for Waiting, but without a reason or message.
  Box<ContainerStateWaiting> Waiting;
  Box<ContainerStateRunning> Running;
  Box<ContainerStateTerminated> Terminated;
  bool operator==(const ContainerState&) const = default;
};
UNICORV_DECLARE_RECORD(ContainerState);

struct ContainerStatus {
  std::string Name;
  // State is the present one and LastTerminationState is kept beside it, in the same type. The
  // type does not limit the latter to its Terminated member.
  ContainerState State;
  ContainerState LastTerminationState;
  bool Ready = false;
  int32_t RestartCount = 0;
  std::string Image;
  std::string ImageID;
  std::string ContainerID;
  bool operator==(const ContainerStatus&) const = default;
};
UNICORV_DECLARE_RECORD(ContainerStatus);

struct PodStatus {
  std::string Phase;
  std::vector<PodCondition> Conditions;
  std::string Message;
  std::string Reason;
  std::string HostIP;
  std::string PodIP;
  // Optional, unlike the times in the conditions, so a pod that has not started is plainly absent
  // here.
  std::optional<metav1::Time> StartTime;
  // Held apart from the ordinary container statuses, so code that searches by container name has
  // to look in both lists.
  std::vector<ContainerStatus> InitContainerStatuses;
  std::vector<ContainerStatus> ContainerStatuses;
  std::string QOSClass;
  bool operator==(const PodStatus&) const = default;
};
UNICORV_DECLARE_RECORD(PodStatus);

// A kind of its own that carries a status and metadata but no spec.
struct PodStatusResult {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  PodStatus Status;
  bool operator==(const PodStatusResult&) const = default;
};
UNICORV_DECLARE_RECORD(PodStatusResult);

// ---------------------------------------------------------------------------
// Pods: the internal forms. The host namespace flags live in the pod
// security context here and in the pod spec in v1; v1 also keeps the
// deprecated service account member.

struct PodSecurityContext {
  // A v1 conversion has to move these three flags between the two places. Since PodSpec holds this
  // record in a Box, setting one of them may first need the Box to be created; an absent Box means
  // that all three are false.
  bool HostNetwork = false;
  bool HostPID = false;
  bool HostIPC = false;
  std::optional<api::SELinuxOptions> SELinuxOptions;
  std::optional<int64_t> RunAsUser;
  std::optional<bool> RunAsNonRoot;
  std::vector<int64_t> SupplementalGroups;
  // Optional because group 0 is a real group and must not stand for "not given".
  std::optional<int64_t> FSGroup;
  bool operator==(const PodSecurityContext&) const = default;
};
UNICORV_DECLARE_RECORD(PodSecurityContext);

struct PodSpec {
  std::vector<Volume> Volumes;
  std::vector<Container> InitContainers;
  std::vector<Container> Containers;
  std::string RestartPolicy;
  // Absent lets a default apply, while 0 is an explicit request for no waiting; keep the two apart
  // when copying.
  std::optional<int64_t> TerminationGracePeriodSeconds;
  std::optional<int64_t> ActiveDeadlineSeconds;
  std::string DNSPolicy;
  // A plain label map, not the NodeSelector record used by NodeAffinity. Inside this struct the
  // member name hides that type, so reaching the record here needs api::NodeSelector.
  std::map<std::string, std::string> NodeSelector;
  std::string ServiceAccountName;
  // ServiceAccount has a member of the same name. Absent here means that the pod states no choice,
  // which differs from false.
  std::optional<bool> AutomountServiceAccountToken;
  std::string NodeName;
  // Check for presence before reading the host flags; a spec without this record has none of them
  // set.
  Box<PodSecurityContext> SecurityContext;
  std::vector<LocalObjectReference> ImagePullSecrets;
  std::string Hostname;
  std::string Subdomain;
  Box<api::Affinity> Affinity;
  std::string SchedulerName;
  std::vector<Toleration> Tolerations;
  std::vector<HostAlias> HostAliases;
  bool operator==(const PodSpec&) const = default;
};
UNICORV_DECLARE_RECORD(PodSpec);

struct Pod {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  PodSpec Spec;
  PodStatus Status;
  bool operator==(const Pod&) const = default;
};
UNICORV_DECLARE_RECORD(Pod);

// Carries ListMeta, where a single object has ObjectMeta. The other list records follow the same
// shape, and their Items hold whole objects and not references.
struct PodList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<Pod> Items;
  bool operator==(const PodList&) const = default;
};
UNICORV_DECLARE_RECORD(PodList);

// Has metadata and a spec but no type header, so it is not a kind of its own and is not
// registered; it appears only inside records such as PodTemplate.
struct PodTemplateSpec {
  metav1::ObjectMeta ObjectMeta;
  PodSpec Spec;
  bool operator==(const PodTemplateSpec&) const = default;
};
UNICORV_DECLARE_RECORD(PodTemplateSpec);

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

// ---------------------------------------------------------------------------
// Replication controllers (internal form: a plain replica count).

struct ReplicationControllerSpec {
  // A plain integer, so 0 always means zero replicas and an unset count cannot be seen here.
  // Defaults for a missing count have to be applied before a value reaches this form.
  int32_t Replicas = 0;
  int32_t MinReadySeconds = 0;
  // An empty selector and an absent one are the same value, unlike in ServiceSpec.
  std::map<std::string, std::string> Selector;
  // Optional in the type, so check for it before reading the pod spec.
  std::optional<PodTemplateSpec> Template;
  bool operator==(const ReplicationControllerSpec&) const = default;
};
UNICORV_DECLARE_RECORD(ReplicationControllerSpec);

struct ReplicationControllerCondition {
  std::string Type;
  std::string Status;
  metav1::Time LastTransitionTime;
  std::string Reason;
  std::string Message;
  bool operator==(const ReplicationControllerCondition&) const = default;
};
UNICORV_DECLARE_RECORD(ReplicationControllerCondition);

// Holds counts that were seen, while the spec holds the count that is wanted. Compare
// ObservedGeneration with the object's own generation before trusting the counts, since they may
// describe an earlier spec.
struct ReplicationControllerStatus {
  int32_t Replicas = 0;
  int32_t FullyLabeledReplicas = 0;
  int32_t ReadyReplicas = 0;
  int32_t AvailableReplicas = 0;
  int64_t ObservedGeneration = 0;
  std::vector<ReplicationControllerCondition> Conditions;
  bool operator==(const ReplicationControllerStatus&) const = default;
};
UNICORV_DECLARE_RECORD(ReplicationControllerStatus);

struct ReplicationController {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  ReplicationControllerSpec Spec;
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

// ---------------------------------------------------------------------------
// Services and endpoints.

struct ServicePort {
  std::string Name;
  std::string Protocol;
  int32_t Port = 0;
  // Either a number or a name, and separate from Port: a service may listen on 80 and send to
  // 8080.
  IntOrString TargetPort;
  // 0 means that no node port has been set.
  int32_t NodePort = 0;
  bool operator==(const ServicePort&) const = default;
};
UNICORV_DECLARE_RECORD(ServicePort);

struct ServiceSpec {
  std::vector<ServicePort> Ports;
  // Absent and empty differ: absent selects no pods by label.
  std::optional<std::map<std::string, std::string>> Selector;
  // Holds an address or the text of kClusterIPNone, so test for that text before parsing an
  // address.
  std::string ClusterIP;
  std::string Type;
  std::vector<std::string> ExternalIPs;
  std::string SessionAffinity;
  std::string LoadBalancerIP;
  std::vector<std::string> LoadBalancerSourceRanges;
  std::string ExternalName;
  // Plain text; the older annotation values OnlyLocal and Global differ from the Local and Cluster
  // used here, so they need mapping and not copying.
  std::string ExternalTrafficPolicy;
  int32_t HealthCheckNodePort = 0;
  bool operator==(const ServiceSpec&) const = default;
};
UNICORV_DECLARE_RECORD(ServiceSpec);

// Gives an IP, a host name or both; a reader must not count on the IP being present.
struct LoadBalancerIngress {
  std::string IP;
  std::string Hostname;
  bool operator==(const LoadBalancerIngress&) const = default;
};
UNICORV_DECLARE_RECORD(LoadBalancerIngress);

// Wraps the list in a record so that a balancer with several entry points can report each of them.
struct LoadBalancerStatus {
  std::vector<LoadBalancerIngress> Ingress;
  bool operator==(const LoadBalancerStatus&) const = default;
};
UNICORV_DECLARE_RECORD(LoadBalancerStatus);

struct ServiceStatus {
  LoadBalancerStatus LoadBalancer;
  bool operator==(const ServiceStatus&) const = default;
};
UNICORV_DECLARE_RECORD(ServiceStatus);

struct Service {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  ServiceSpec Spec;
  ServiceStatus Status;
  bool operator==(const Service&) const = default;
};
UNICORV_DECLARE_RECORD(Service);

struct ServiceList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<Service> Items;
  bool operator==(const ServiceList&) const = default;
};
UNICORV_DECLARE_RECORD(ServiceList);

struct EndpointAddress {
  std::string IP;
  std::string Hostname;
  // Optional, so an address with no known node differs from one with an empty node name.
  std::optional<std::string> NodeName;
  std::optional<ObjectReference> TargetRef;
  bool operator==(const EndpointAddress&) const = default;
};
UNICORV_DECLARE_RECORD(EndpointAddress);

struct EndpointPort {
  std::string Name;
  int32_t Port = 0;
  std::string Protocol;
  bool operator==(const EndpointPort&) const = default;
};
UNICORV_DECLARE_RECORD(EndpointPort);

// Ports belong to the subset and not to one address. Two addresses with two ports stand for four
// pairs, and an address that serves other ports needs a subset of its own. An address that becomes
// ready has to move from NotReadyAddresses to Addresses, not be added to both.
struct EndpointSubset {
  std::vector<EndpointAddress> Addresses;
  std::vector<EndpointAddress> NotReadyAddresses;
  std::vector<EndpointPort> Ports;
  bool operator==(const EndpointSubset&) const = default;
};
UNICORV_DECLARE_RECORD(EndpointSubset);

struct Endpoints {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  std::vector<EndpointSubset> Subsets;
  bool operator==(const Endpoints&) const = default;
};
UNICORV_DECLARE_RECORD(Endpoints);

struct EndpointsList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<Endpoints> Items;
  bool operator==(const EndpointsList&) const = default;
};
UNICORV_DECLARE_RECORD(EndpointsList);

// ---------------------------------------------------------------------------
// Nodes.

struct NodeSpec {
  std::string PodCIDR;
  std::string ExternalID;
  std::string ProviderID;
  bool Unschedulable = false;
  // Order counts in equality, and the vector does not stop two taints with the same key and
  // effect; use MatchTaint to find an existing entry before adding one.
  std::vector<Taint> Taints;
  bool operator==(const NodeSpec&) const = default;
};
UNICORV_DECLARE_RECORD(NodeSpec);

struct NodeCondition {
  std::string Type;
  std::string Status;
  // Moves with each report even when the status stays the same, so two conditions that differ only
  // here are unequal under ==.
  metav1::Time LastHeartbeatTime;
  metav1::Time LastTransitionTime;
  std::string Reason;
  std::string Message;
  bool operator==(const NodeCondition&) const = default;
};
UNICORV_DECLARE_RECORD(NodeCondition);

// A type and text pair kept in a list, so a node can report several addresses of one type; take
// the first match or handle them all, but do not expect just one.
struct NodeAddress {
  std::string Type;
  std::string Address;
  bool operator==(const NodeAddress&) const = default;
};
UNICORV_DECLARE_RECORD(NodeAddress);

struct DaemonEndpoint {
  int32_t Port = 0;
  bool operator==(const DaemonEndpoint&) const = default;
};
UNICORV_DECLARE_RECORD(DaemonEndpoint);

// A record with one member, so an endpoint for another daemon can be added without changing the
// wire form of this one.
struct NodeDaemonEndpoints {
  DaemonEndpoint CorvletEndpoint;
  bool operator==(const NodeDaemonEndpoints&) const = default;
};
UNICORV_DECLARE_RECORD(NodeDaemonEndpoints);

struct NodeSystemInfo {
  std::string MachineID;
  std::string SystemUUID;
  std::string BootID;
  std::string KernelVersion;
  std::string OSImage;
  std::string ContainerRuntimeVersion;
  std::string CorvletVersion;
  std::string CorvProxyVersion;
  std::string OperatingSystem;
  std::string Architecture;
  bool operator==(const NodeSystemInfo&) const = default;
};
UNICORV_DECLARE_RECORD(NodeSystemInfo);

struct ContainerImage {
  // One image can go by several names, so match against the whole list before deciding that an
  // image is missing.
  std::vector<std::string> Names;
  // 64 bits are needed: a 3 GB image is already beyond the int32 limit of 2147483647.
  int64_t SizeBytes = 0;
  bool operator==(const ContainerImage&) const = default;
};
UNICORV_DECLARE_RECORD(ContainerImage);

struct AttachedVolume {
  UniqueVolumeName Name;
  std::string DevicePath;
  bool operator==(const AttachedVolume&) const = default;
};
UNICORV_DECLARE_RECORD(AttachedVolume);

struct NodeStatus {
  // Capacity is the total and Allocatable the share open to pods. They are separate maps, so a
  // resource in one may be missing from the other.
  ResourceList Capacity;
  ResourceList Allocatable;
  std::string Phase;
  std::vector<NodeCondition> Conditions;
  std::vector<NodeAddress> Addresses;
  NodeDaemonEndpoints DaemonEndpoints;
  NodeSystemInfo NodeInfo;
  std::vector<ContainerImage> Images;
  // Names only, while VolumesAttached also carries the device path; a volume can be in one list
  // and not in the other.
  std::vector<UniqueVolumeName> VolumesInUse;
  std::vector<AttachedVolume> VolumesAttached;
  bool operator==(const NodeStatus&) const = default;
};
UNICORV_DECLARE_RECORD(NodeStatus);

struct Node {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  NodeSpec Spec;
  NodeStatus Status;
  bool operator==(const Node&) const = default;
};
UNICORV_DECLARE_RECORD(Node);

struct NodeList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<Node> Items;
  bool operator==(const NodeList&) const = default;
};
UNICORV_DECLARE_RECORD(NodeList);

struct NodeResources {
  ResourceList Capacity;
  bool operator==(const NodeResources&) const = default;
};
UNICORV_DECLARE_RECORD(NodeResources);

// ---------------------------------------------------------------------------
// Namespaces.

struct NamespaceSpec {
  // Plain strings, such as kFinalizerCorvane; a vector keeps duplicates, so code that removes a
  // finalizer should remove every match.
  std::vector<std::string> Finalizers;
  bool operator==(const NamespaceSpec&) const = default;
};
UNICORV_DECLARE_RECORD(NamespaceSpec);

struct NamespaceStatus {
  std::string Phase;
  bool operator==(const NamespaceStatus&) const = default;
};
UNICORV_DECLARE_RECORD(NamespaceStatus);

// The comparison writes api::Namespace, which stays clear even next to members and parameters
// called Namespace.
struct Namespace {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  NamespaceSpec Spec;
  NamespaceStatus Status;
  bool operator==(const api::Namespace&) const = default;
};
UNICORV_DECLARE_RECORD(Namespace);

struct NamespaceList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<api::Namespace> Items;
  bool operator==(const NamespaceList&) const = default;
};
UNICORV_DECLARE_RECORD(NamespaceList);

// ---------------------------------------------------------------------------
// Bindings, events, generic lists.

struct Binding {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  // What the object named in the metadata is bound to. A full reference, so the target's kind is
  // stated and not assumed.
  ObjectReference Target;
  bool operator==(const Binding&) const = default;
};
UNICORV_DECLARE_RECORD(Binding);

struct EventSource {
  std::string Component;
  std::string Host;
  bool operator==(const EventSource&) const = default;
};
UNICORV_DECLARE_RECORD(EventSource);

// Repeats fold into one record: the first timestamp stays, while the last timestamp and the count
// move on. Three occurrences give a Count of 3 and not three events. A new Event starts with Count
// 0, so whoever creates it must set 1.
struct Event {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  ObjectReference InvolvedObject;
  std::string Reason;
  std::string Message;
  EventSource Source;
  metav1::Time FirstTimestamp;
  metav1::Time LastTimestamp;
  int32_t Count = 0;
  std::string Type;
  bool operator==(const Event&) const = default;
};
UNICORV_DECLARE_RECORD(Event);

struct EventList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<Event> Items;
  bool operator==(const EventList&) const = default;
};
UNICORV_DECLARE_RECORD(EventList);

// A list of objects of any kinds.
struct List {
  // Items are raw extensions and not typed records, so each item has to be decoded by its own kind
  // before use.
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<machinery::runtime::RawExtension> Items;
  bool operator==(const List&) const = default;
};
UNICORV_DECLARE_RECORD(List);

// ---------------------------------------------------------------------------
// Limits and quotas.

struct LimitRangeItem {
  std::string Type;
  // The five maps are read separately for each resource, and a resource missing from one map has
  // no such bound; that is not a bound of zero.
  ResourceList Max;
  ResourceList Min;
  ResourceList Default;
  ResourceList DefaultRequest;
  // Uses Quantity for a bare ratio of limit to request: with 2, a request of 250m allows a limit
  // of up to 500m.
  ResourceList MaxLimitRequestRatio;
  bool operator==(const LimitRangeItem&) const = default;
};
UNICORV_DECLARE_RECORD(LimitRangeItem);

struct LimitRangeSpec {
  std::vector<LimitRangeItem> Limits;
  bool operator==(const LimitRangeSpec&) const = default;
};
UNICORV_DECLARE_RECORD(LimitRangeSpec);

struct LimitRange {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  LimitRangeSpec Spec;
  bool operator==(const LimitRange&) const = default;
};
UNICORV_DECLARE_RECORD(LimitRange);

struct LimitRangeList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<LimitRange> Items;
  bool operator==(const LimitRangeList&) const = default;
};
UNICORV_DECLARE_RECORD(LimitRangeList);

struct ResourceQuotaSpec {
  ResourceList Hard;
  // An empty list sets no scope; the type also accepts contradictory scopes such as Terminating
  // with NotTerminating.
  std::vector<std::string> Scopes;
  bool operator==(const ResourceQuotaSpec&) const = default;
};
UNICORV_DECLARE_RECORD(ResourceQuotaSpec);

struct ResourceQuotaStatus {
  // Repeats the limit from the spec as it was when Used was counted, so the two maps here belong
  // together even if the spec has changed since.
  ResourceList Hard;
  ResourceList Used;
  bool operator==(const ResourceQuotaStatus&) const = default;
};
UNICORV_DECLARE_RECORD(ResourceQuotaStatus);

struct ResourceQuota {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  ResourceQuotaSpec Spec;
  ResourceQuotaStatus Status;
  bool operator==(const ResourceQuota&) const = default;
};
UNICORV_DECLARE_RECORD(ResourceQuota);

struct ResourceQuotaList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<ResourceQuota> Items;
  bool operator==(const ResourceQuotaList&) const = default;
};
UNICORV_DECLARE_RECORD(ResourceQuotaList);

// ---------------------------------------------------------------------------
// Secrets, config maps, service accounts. The internal secret has no string
// data: v1's write-only stringData is folded into data on conversion.

struct Secret {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  // Values are bytes, so they may hold binary data; do not treat them as zero-terminated text.
  std::map<std::string, Bytes> Data;
  std::string Type;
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

// Has the same layout as Secret except that the values are text and there is no Type member.
struct ConfigMap {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  std::map<std::string, std::string> Data;
  bool operator==(const ConfigMap&) const = default;
};
UNICORV_DECLARE_RECORD(ConfigMap);

struct ConfigMapList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<ConfigMap> Items;
  bool operator==(const ConfigMapList&) const = default;
};
UNICORV_DECLARE_RECORD(ConfigMapList);

struct ServiceAccount {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  // Full references, while ImagePullSecrets below are names only and take the account's own
  // namespace.
  std::vector<ObjectReference> Secrets;
  std::vector<LocalObjectReference> ImagePullSecrets;
  // Optional for the same reason as in PodSpec: three states, where absent leaves the choice open.
  std::optional<bool> AutomountServiceAccountToken;
  bool operator==(const ServiceAccount&) const = default;
};
UNICORV_DECLARE_RECORD(ServiceAccount);

struct ServiceAccountList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<ServiceAccount> Items;
  bool operator==(const ServiceAccountList&) const = default;
};
UNICORV_DECLARE_RECORD(ServiceAccountList);

// ---------------------------------------------------------------------------
// Persistent volumes and claims.

struct PersistentVolumeSpec {
  // A resource map and not a single size, so the storage amount is found under kResourceStorage.
  ResourceList Capacity;
  api::PersistentVolumeSource PersistentVolumeSource;  // inline
  std::vector<std::string> AccessModes;
  // Absent while no claim is tied to the volume. Being a full reference, it also carries the UID,
  // which tells a re-created claim of the same name from the one that was bound.
  std::optional<ObjectReference> ClaimRef;
  std::string PersistentVolumeReclaimPolicy;
  std::string StorageClassName;
  bool operator==(const PersistentVolumeSpec&) const = default;
};
UNICORV_DECLARE_RECORD(PersistentVolumeSpec);

struct PersistentVolumeStatus {
  std::string Phase;
  std::string Message;
  std::string Reason;
  bool operator==(const PersistentVolumeStatus&) const = default;
};
UNICORV_DECLARE_RECORD(PersistentVolumeStatus);

// Has no namespace of its own to offer to its sources, which is why its references, such as
// ClaimRef, are full ones.
struct PersistentVolume {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  PersistentVolumeSpec Spec;
  PersistentVolumeStatus Status;
  bool operator==(const PersistentVolume&) const = default;
};
UNICORV_DECLARE_RECORD(PersistentVolume);

struct PersistentVolumeList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<PersistentVolume> Items;
  bool operator==(const PersistentVolumeList&) const = default;
};
UNICORV_DECLARE_RECORD(PersistentVolumeList);

struct PersistentVolumeClaimSpec {
  std::vector<std::string> AccessModes;
  // Optional, so a claim without a selector differs from one whose selector is empty.
  std::optional<metav1::LabelSelector> Selector;
  // Shares the record used by containers; the size that a claim asks for sits in Requests under
  // kResourceStorage.
  ResourceRequirements Resources;
  std::string VolumeName;
  // Optional here but plain in PersistentVolumeSpec. A claim can therefore tell "no class stated"
  // from "the empty class", and code that compares it with a volume's class must first decide what
  // absent means.
  std::optional<std::string> StorageClassName;
  bool operator==(const PersistentVolumeClaimSpec&) const = default;
};
UNICORV_DECLARE_RECORD(PersistentVolumeClaimSpec);

// Reports what was granted, which may differ from what the spec asked for; read the size from
// Capacity and not from the request.
struct PersistentVolumeClaimStatus {
  std::string Phase;
  std::vector<std::string> AccessModes;
  ResourceList Capacity;
  bool operator==(const PersistentVolumeClaimStatus&) const = default;
};
UNICORV_DECLARE_RECORD(PersistentVolumeClaimStatus);

struct PersistentVolumeClaim {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  PersistentVolumeClaimSpec Spec;
  PersistentVolumeClaimStatus Status;
  bool operator==(const PersistentVolumeClaim&) const = default;
};
UNICORV_DECLARE_RECORD(PersistentVolumeClaim);

struct PersistentVolumeClaimList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<PersistentVolumeClaim> Items;
  bool operator==(const PersistentVolumeClaimList&) const = default;
};
UNICORV_DECLARE_RECORD(PersistentVolumeClaimList);

// ---------------------------------------------------------------------------
// Subresource options (carried as query parameters).

struct PodLogOptions {
  metav1::TypeMeta TypeMeta;
  std::string Container;
  bool Follow = false;
  bool Previous = false;
  // SinceSeconds is relative and SinceTime absolute. Both are optional and the type allows both at
  // once, so a reader must check for that.
  std::optional<int64_t> SinceSeconds;
  std::optional<metav1::Time> SinceTime;
  bool Timestamps = false;
  // Absent means no limit on the lines, while 0 asks for none of them; the same distinction holds
  // for LimitBytes.
  std::optional<int64_t> TailLines;
  std::optional<int64_t> LimitBytes;
  bool operator==(const PodLogOptions&) const = default;
};
UNICORV_DECLARE_RECORD(PodLogOptions);

// The flags start as false, so at least one stream has to be switched on by the caller or by
// defaulting.
struct PodAttachOptions {
  metav1::TypeMeta TypeMeta;
  bool Stdin = false;
  bool Stdout = false;
  bool Stderr = false;
  bool TTY = false;
  // Empty when the caller named no container, so the reader has to choose one or refuse.
  std::string Container;
  bool operator==(const PodAttachOptions&) const = default;
};
UNICORV_DECLARE_RECORD(PodAttachOptions);

// The same members as PodAttachOptions plus the command, whose elements are separate arguments as
// in ExecAction.
struct PodExecOptions {
  metav1::TypeMeta TypeMeta;
  bool Stdin = false;
  bool Stdout = false;
  bool Stderr = false;
  bool TTY = false;
  std::string Container;
  std::vector<std::string> Command;
  bool operator==(const PodExecOptions&) const = default;
};
UNICORV_DECLARE_RECORD(PodExecOptions);

struct PodPortForwardOptions {
  metav1::TypeMeta TypeMeta;
  // A list, so one request can carry several ports; repeats are kept.
  std::vector<int32_t> Ports;
  bool operator==(const PodPortForwardOptions&) const = default;
};
UNICORV_DECLARE_RECORD(PodPortForwardOptions);

// The pod, node and service proxy options have identical members but remain separate types,
// because AddKnownTypes registers each as its own kind.
struct PodProxyOptions {
  metav1::TypeMeta TypeMeta;
  std::string Path;
  bool operator==(const PodProxyOptions&) const = default;
};
UNICORV_DECLARE_RECORD(PodProxyOptions);

struct NodeProxyOptions {
  metav1::TypeMeta TypeMeta;
  std::string Path;
  bool operator==(const NodeProxyOptions&) const = default;
};
UNICORV_DECLARE_RECORD(NodeProxyOptions);

struct ServiceProxyOptions {
  metav1::TypeMeta TypeMeta;
  std::string Path;
  bool operator==(const ServiceProxyOptions&) const = default;
};
UNICORV_DECLARE_RECORD(ServiceProxyOptions);

// ---------------------------------------------------------------------------
// Component health and allocator state.

struct ComponentCondition {
  std::string Type;
  std::string Status;
  std::string Message;
  // Separate from Message, so a failed check can report its error without overwriting the
  // description.
  std::string Error;
  bool operator==(const ComponentCondition&) const = default;
};
UNICORV_DECLARE_RECORD(ComponentCondition);

// Has conditions directly on the object and neither a spec nor a status, as it only reports.
struct ComponentStatus {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  std::vector<ComponentCondition> Conditions;
  bool operator==(const ComponentStatus&) const = default;
};
UNICORV_DECLARE_RECORD(ComponentStatus);

struct ComponentStatusList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<ComponentStatus> Items;
  bool operator==(const ComponentStatusList&) const = default;
};
UNICORV_DECLARE_RECORD(ComponentStatusList);

// The state of an allocator (service IPs, node ports); not served.
struct RangeAllocation {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  // The range text and the bytes in Data belong together: the bytes mean nothing without the range
  // they were made for, so replace both in one step.
  std::string Range;
  Bytes Data;
  bool operator==(const RangeAllocation&) const = default;
};
UNICORV_DECLARE_RECORD(RangeAllocation);

}  // namespace unicorv::pkg::api
