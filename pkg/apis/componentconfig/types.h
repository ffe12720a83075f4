// Internal component configuration records: what the node agent, the
// service proxy, the scheduler and the controller manager run with. Member
// names are part of the launcher's interface: --extra-config addresses them
// by dotted path (for example corvlet.SyncFrequency.Duration=30s).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "machinery/apis/meta/v1/types.h"
#include "pkg/api/types.h"
#include "pkg/apis/componentconfig/values.h"

namespace unicorv::pkg::apis::componentconfig {

using Taint = pkg::api::Taint;

// Client settings kept as a nested record by the proxy. The scheduler, node agent and controller
// manager hold ContentType, CorvAPIQPS and CorvAPIBurst as members of their own instead.
struct ClientConnectionConfiguration {
  std::string CorvConfigFile;
  std::string AcceptContentTypes;
  std::string ContentType;
  // The zero initializers matter: without them a plain local record would hold indeterminate
  // numbers, and == would read them.
  float QPS = 0;
  int64_t Burst = 0;
  bool operator==(const ClientConnectionConfiguration&) const = default;
};
UNICORV_DECLARE_RECORD(ClientConnectionConfiguration);

struct CorvProxyIPTablesConfiguration {
  // Optional so that bit 0 can be told from no choice; the v1alpha1 defaults supply 14.
  std::optional<int32_t> MasqueradeBit;
  bool MasqueradeAll = false;
  Duration SyncPeriod;
  // Unlike SyncPeriod, which the v1alpha1 defaults set to 30 seconds, this one gets no default
  // there.
  Duration MinSyncPeriod;
  bool operator==(const CorvProxyIPTablesConfiguration&) const = default;
};
UNICORV_DECLARE_RECORD(CorvProxyIPTablesConfiguration);

struct CorvProxyConntrackConfiguration {
  // A Max other than 0 makes the v1alpha1 defaults leave MaxPerCore and Min alone. With Max 0 and
  // nothing else set they give 32768 per core and a Min of 131072.
  int32_t Max = 0;
  int32_t MaxPerCore = 0;  // 0: leave the kernel's limit alone
  int32_t Min = 0;
  Duration TCPEstablishedTimeout;
  Duration TCPCloseWaitTimeout;
  bool operator==(const CorvProxyConntrackConfiguration&) const = default;
};
UNICORV_DECLARE_RECORD(CorvProxyConntrackConfiguration);

struct CorvProxyConfiguration {
  metav1::TypeMeta TypeMeta;
  std::string FeatureGates;
  std::string BindAddress;
  std::string HealthzBindAddress;
  std::string MetricsBindAddress;
  bool EnableProfiling = false;
  std::string ClusterCIDR;
  std::string HostnameOverride;
  ClientConnectionConfiguration ClientConnection;
  CorvProxyIPTablesConfiguration IPTables;
  // 0 is a real score, so absence is kept apart from it; the node agent's OOMScoreAdj is a plain
  // number and cannot show that difference.
  std::optional<int32_t> OOMScoreAdj;
  ProxyMode Mode;
  std::string PortRange;
  std::string ResourceContainer;
  Duration UDPIdleTimeout;
  CorvProxyConntrackConfiguration Conntrack;
  Duration ConfigSyncPeriod;
  bool operator==(const CorvProxyConfiguration&) const = default;
};
UNICORV_DECLARE_RECORD(CorvProxyConfiguration);

// Shared by the scheduler and the controller manager. The v1alpha1 defaults reach it through the
// scheduler only: lease 15 seconds, renew deadline 10, retry 2, resource lock "endpoints". They do
// not set LeaderElect.
struct LeaderElectionConfiguration {
  bool LeaderElect = false;
  Duration LeaseDuration;
  Duration RenewDeadline;
  Duration RetryPeriod;
  std::string ResourceLock;
  bool operator==(const LeaderElectionConfiguration&) const = default;
};
UNICORV_DECLARE_RECORD(LeaderElectionConfiguration);

struct CorvSchedulerConfiguration {
  metav1::TypeMeta TypeMeta;
  // A 0 given in v1alpha1 becomes 10251, so it cannot be used there to mean no port.
  int32_t Port = 0;
  std::string Address;
  std::string AlgorithmProvider;
  std::string PolicyConfigFile;
  bool EnableProfiling = false;
  bool EnableContentionProfiling = false;
  std::string ContentType;
  // A float here and in the controller manager's record, but int32_t in the node agent's, which
  // cannot hold a rate such as 0.5.
  float CorvAPIQPS = 0;
  int32_t CorvAPIBurst = 0;
  std::string SchedulerName;
  int64_t HardPodAffinitySymmetricWeight = 0;
  // A comma-separated list in one string; the v1alpha1 default has three entries, for hostname,
  // zone and region.
  std::string FailureDomains;
  LeaderElectionConfiguration LeaderElection;
  std::string LockObjectNamespace;
  std::string LockObjectName;
  std::string PolicyConfigMapName;
  // Defaulted to corv-system even when PolicyConfigMapName is empty, so a filled namespace does
  // not show that a config map was chosen.
  std::string PolicyConfigMapNamespace;
  bool UseLegacyPolicyConfig = false;
  bool operator==(const CorvSchedulerConfiguration&) const = default;
};
UNICORV_DECLARE_RECORD(CorvSchedulerConfiguration);

struct CorvletX509Authentication {
  std::string ClientCAFile;
  bool operator==(const CorvletX509Authentication&) const = default;
};
UNICORV_DECLARE_RECORD(CorvletX509Authentication);

struct CorvletWebhookAuthentication {
  bool Enabled = false;
  Duration CacheTTL;
  bool operator==(const CorvletWebhookAuthentication&) const = default;
};
UNICORV_DECLARE_RECORD(CorvletWebhookAuthentication);

// False in a bare internal record, yet an empty v1alpha1 record is defaulted to true. Code that
// builds the internal form by hand therefore starts with anonymous access off.
struct CorvletAnonymousAuthentication {
  bool Enabled = false;
  bool operator==(const CorvletAnonymousAuthentication&) const = default;
};
UNICORV_DECLARE_RECORD(CorvletAnonymousAuthentication);

// The methods are held side by side, not as a choice of one, so the record can have several on
// together.
struct CorvletAuthentication {
  CorvletX509Authentication X509;
  CorvletWebhookAuthentication Webhook;
  CorvletAnonymousAuthentication Anonymous;
  bool operator==(const CorvletAuthentication&) const = default;
};
UNICORV_DECLARE_RECORD(CorvletAuthentication);

// The mode is a plain std::string, so the compiler accepts any text; compare with these constants.
// An empty mode is defaulted to AlwaysAllow in v1alpha1.
inline constexpr char kCorvletAuthorizationModeAlwaysAllow[] = "AlwaysAllow";
inline constexpr char kCorvletAuthorizationModeWebhook[] = "Webhook";
using CorvletAuthorizationMode = std::string;

// Two lifetimes, so that grants and refusals can expire at different speeds: v1alpha1 gives 5
// minutes to the first and 30 seconds to the second.
struct CorvletWebhookAuthorization {
  Duration CacheAuthorizedTTL;
  Duration CacheUnauthorizedTTL;
  bool operator==(const CorvletWebhookAuthorization&) const = default;
};
UNICORV_DECLARE_RECORD(CorvletWebhookAuthorization);

struct CorvletAuthorization {
  CorvletAuthorizationMode Mode;
  CorvletWebhookAuthorization Webhook;
  bool operator==(const CorvletAuthorization&) const = default;
};
UNICORV_DECLARE_RECORD(CorvletAuthorization);

// Settings of the node agent, held mostly flat. The zeros and empty strings below are not the
// running defaults: those are filled on the v1alpha1 record, so an internal record built by hand
// has MaxPods 0, not 110.
struct CorvletConfiguration {
  metav1::TypeMeta TypeMeta;
  std::string PodManifestPath;
  Duration SyncFrequency;
  Duration FileCheckFrequency;
  Duration HTTPCheckFrequency;
  std::string ManifestURL;
  std::string ManifestURLHeader;
  bool EnableServer = false;
  std::string Address;
  // The v1alpha1 defaults give the port members numbers that do not clash: Port 10250,
  // ReadOnlyPort 10255, CAdvisorPort 4194 and HealthzPort 10248.
  int32_t Port = 0;
  int32_t ReadOnlyPort = 0;
  std::string TLSCertFile;
  std::string TLSPrivateKeyFile;
  std::string CertDirectory;
  CorvletAuthentication Authentication;
  CorvletAuthorization Authorization;
  std::string RootDirectory;
  std::string SeccompProfileRoot;
  bool AllowPrivileged = false;
  // A plain list, so absent and empty look alike here; v1alpha1 can tell them apart and fills an
  // absent one with "*". The PID and IPC lists follow the same rule.
  std::vector<std::string> HostNetworkSources;
  std::vector<std::string> HostPIDSources;
  std::vector<std::string> HostIPCSources;
  int32_t RegistryPullQPS = 0;
  int32_t RegistryBurst = 0;
  int32_t EventRecordQPS = 0;
  int32_t EventBurst = 0;
  bool EnableDebuggingHandlers = false;
  bool EnableContentionProfiling = false;
  Duration MinimumGCAge;
  int32_t MaxPerPodContainerCount = 0;
  int32_t MaxContainerCount = 0;
  int32_t CAdvisorPort = 0;
  int32_t HealthzPort = 0;
  std::string HealthzBindAddress;
  int32_t OOMScoreAdj = 0;
  bool RegisterNode = false;
  std::string ClusterDomain;
  std::string MasterServiceNamespace;
  std::vector<std::string> ClusterDNS;
  Duration StreamingConnectionIdleTimeout;
  Duration NodeStatusUpdateFrequency;
  Duration ImageMinimumGCAge;
  // Whole percentages, by default 85 here and 80 for the low mark. The record itself checks
  // neither their range nor their order.
  int32_t ImageGCHighThresholdPercent = 0;
  int32_t ImageGCLowThresholdPercent = 0;
  int32_t LowDiskSpaceThresholdMB = 0;
  Duration VolumeStatsAggPeriod;
  std::string VolumePluginDir;
  std::string CloudProvider;
  std::string CloudConfigFile;
  std::string CorvletCgroups;
  bool CgroupsPerQOS = false;
  std::string CgroupDriver;
  std::string RuntimeCgroups;
  std::string SystemCgroups;
  std::string CgroupRoot;
  std::string ContainerRuntime;
  std::string RemoteRuntimeEndpoint;
  std::string RemoteImageEndpoint;
  Duration RuntimeRequestTimeout;
  std::string ExperimentalMounterPath;
  std::string LockFilePath;
  bool ExitOnLockContention = false;
  std::string HairpinMode;
  int32_t MaxPods = 0;
  std::string PodCIDR;
  std::string ResolverConfig;
  bool CPUCFSQuota = false;
  bool Containerized = false;
  int64_t MaxOpenFiles = 0;
  bool RegisterSchedulable = false;
  std::vector<Taint> RegisterWithTaints;
  std::string ContentType;
  int32_t CorvAPIQPS = 0;
  int32_t CorvAPIBurst = 0;
  bool SerializeImagePulls = false;
  Duration OutOfDiskTransitionFrequency;
  std::map<std::string, std::string> NodeLabels;
  std::string NonMasqueradeCIDR;
  bool EnableCustomMetrics = false;
  // Conditions joined by commas in one string, such as
  // memory.available<100Mi,nodefs.available<10%. This hard form has a v1alpha1 default;
  // EvictionSoft and its grace period have none.
  std::string EvictionHard;
  std::string EvictionSoft;
  std::string EvictionSoftGracePeriod;
  Duration EvictionPressureTransitionPeriod;
  int32_t EvictionMaxPodGracePeriod = 0;
  std::string EvictionMinimumReclaim;
  bool ExperimentalKernelMemcgNotification = false;
  int32_t PodsPerCore = 0;
  bool EnableControllerAttachDetach = false;
  ConfigurationMap ExperimentalQOSReserved;
  bool ProtectKernelDefaults = false;
  bool MakeIPTablesUtilChains = false;
  int32_t IPTablesMasqueradeBit = 0;
  int32_t IPTablesDropBit = 0;
  std::vector<std::string> AllowedUnsafeSysctls;
  std::string FeatureGates;
  bool ExperimentalFailSwapOn = false;
  bool ExperimentalCheckNodeCapabilitiesBeforeMount = false;
  bool KeepTerminatedPodVolumes = false;
  ConfigurationMap SystemReserved;
  ConfigurationMap CorvReserved;
  std::string SystemReservedCgroup;
  std::string CorvReservedCgroup;
  // v1alpha1 fills an absent list with "pods", so enforcing nothing has to be written there as an
  // empty list.
  std::vector<std::string> EnforceNodeAllocatable;
  bool ExperimentalNodeAllocatableIgnoreEvictionThreshold = false;
  bool operator==(const CorvletConfiguration&) const = default;
};
UNICORV_DECLARE_RECORD(CorvletConfiguration);

struct GroupResource {
  std::string Group;
  std::string Resource;
  bool operator==(const GroupResource&) const = default;
};
UNICORV_DECLARE_RECORD(GroupResource);

struct PersistentVolumeRecyclerConfiguration {
  int32_t MaximumRetry = 0;
  // NFS and host path volumes have separate timeouts, increments and pod templates; MaximumRetry
  // has no such split.
  int32_t MinimumTimeoutNFS = 0;
  std::string PodTemplateFilePathNFS;
  int32_t IncrementTimeoutNFS = 0;
  std::string PodTemplateFilePathHostPath;
  int32_t MinimumTimeoutHostPath = 0;
  int32_t IncrementTimeoutHostPath = 0;
  bool operator==(const PersistentVolumeRecyclerConfiguration&) const = default;
};
UNICORV_DECLARE_RECORD(PersistentVolumeRecyclerConfiguration);

struct VolumeConfiguration {
  bool EnableHostPathProvisioning = false;
  bool EnableDynamicProvisioning = false;
  // The member has the same name as its type and hides it inside this struct; the namespace prefix
  // keeps the type reachable and the declaration valid.
  componentconfig::PersistentVolumeRecyclerConfiguration PersistentVolumeRecyclerConfiguration;
  std::string FlexVolumePluginDir;
  bool operator==(const VolumeConfiguration&) const = default;
};
UNICORV_DECLARE_RECORD(VolumeConfiguration);

// Only an internal form: the controller manager sets its own starting values.
struct CorvControllerManagerConfiguration {
  metav1::TypeMeta TypeMeta;
  std::vector<std::string> Controllers;
  int32_t Port = 0;
  std::string Address;
  bool UseServiceAccountCredentials = false;
  std::string CloudProvider;
  std::string CloudConfigFile;
  // Zero until the controller manager sets it: RegisterDefaults in v1alpha1 has no function for
  // this record.
  int32_t ConcurrentEndpointSyncs = 0;
  int32_t ConcurrentRSSyncs = 0;
  int32_t ConcurrentRCSyncs = 0;
  int32_t ConcurrentServiceSyncs = 0;
  int32_t ConcurrentResourceQuotaSyncs = 0;
  int32_t ConcurrentDeploymentSyncs = 0;
  int32_t ConcurrentDaemonSetSyncs = 0;
  int32_t ConcurrentJobSyncs = 0;
  int32_t ConcurrentNamespaceSyncs = 0;
  int32_t ConcurrentSATokenSyncs = 0;
  int32_t LookupCacheSizeForRC = 0;
  int32_t LookupCacheSizeForRS = 0;
  int32_t LookupCacheSizeForDaemonSet = 0;
  Duration ServiceSyncPeriod;
  Duration NodeSyncPeriod;
  Duration RouteReconciliationPeriod;
  Duration ResourceQuotaSyncPeriod;
  Duration NamespaceSyncPeriod;
  Duration PVClaimBinderSyncPeriod;
  Duration MinResyncPeriod;
  int32_t TerminatedPodGCThreshold = 0;
  Duration HorizontalPodAutoscalerSyncPeriod;
  Duration HorizontalPodAutoscalerUpscaleForbiddenWindow;
  Duration HorizontalPodAutoscalerDownscaleForbiddenWindow;
  Duration DeploymentControllerSyncPeriod;
  Duration PodEvictionTimeout;
  float DeletingPodsQps = 0;
  int32_t DeletingPodsBurst = 0;
  Duration NodeMonitorGracePeriod;
  int32_t RegisterRetryCount = 0;
  Duration NodeStartupGracePeriod;
  Duration NodeMonitorPeriod;
  std::string ServiceAccountKeyFile;
  std::string ClusterSigningCertFile;
  std::string ClusterSigningKeyFile;
  Duration ClusterSigningDuration;
  bool EnableProfiling = false;
  bool EnableContentionProfiling = false;
  std::string ClusterName;
  std::string ClusterCIDR;
  std::string ServiceCIDR;
  int32_t NodeCIDRMaskSize = 0;
  bool AllocateNodeCIDRs = false;
  std::string CIDRAllocatorType;
  bool ConfigureCloudRoutes = false;
  std::string RootCAFile;
  std::string ContentType;
  float CorvAPIQPS = 0;
  int32_t CorvAPIBurst = 0;
  LeaderElectionConfiguration LeaderElection;
  componentconfig::VolumeConfiguration VolumeConfiguration;
  Duration ControllerStartInterval;
  bool EnableGarbageCollector = false;
  int32_t ConcurrentGCSyncs = 0;
  std::vector<GroupResource> GCIgnoredResources;
  // The rates and UnhealthyZoneThreshold are floats so that fractions such as 0.1 can be given;
  // LargeClusterSizeThreshold between them is a whole number.
  float NodeEvictionRate = 0;
  float SecondaryNodeEvictionRate = 0;
  int32_t LargeClusterSizeThreshold = 0;
  float UnhealthyZoneThreshold = 0;
  bool DisableAttachDetachReconcilerSync = false;
  Duration ReconcilerSyncLoopPeriod;
  bool EnableTaintManager = false;
  bool HorizontalPodAutoscalerUseRESTClients = false;
  bool operator==(const CorvControllerManagerConfiguration&) const = default;
};
UNICORV_DECLARE_RECORD(CorvControllerManagerConfiguration);

}  // namespace unicorv::pkg::apis::componentconfig
