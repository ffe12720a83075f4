// The "v1alpha1" component configuration records: the JSON form, and the
// form the defaults apply to. Records whose two forms agree are shared with
// the internal package.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/apis/componentconfig/types.h"

namespace unicorv::pkg::apis::componentconfig::v1alpha1 {

namespace metav1 = machinery::apis::meta::v1;
using componentconfig::ClientConnectionConfiguration;
using componentconfig::ConfigurationMap;
using componentconfig::CorvletAuthorization;
using componentconfig::CorvletAuthorizationMode;
using componentconfig::CorvletWebhookAuthorization;
using componentconfig::CorvletX509Authentication;
using componentconfig::CorvProxyIPTablesConfiguration;
using componentconfig::Duration;
using componentconfig::ProxyMode;
using componentconfig::Taint;

// Max and the per-core limit are alternatives: with Max at 100000 and no per-core value,
// defaulting leaves MaxPerCore absent and Min at 0.
struct CorvProxyConntrackConfiguration {
  int32_t Max = 0;
  // Absent takes the default; a present 0 leaves the kernel's limit alone.
  std::optional<int32_t> MaxPerCore;
  // Zero means unset. An empty record ends up with 131072, and so does one whose MaxPerCore is a
  // present 0.
  int32_t Min = 0;
  Duration TCPEstablishedTimeout;
  Duration TCPCloseWaitTimeout;
  bool operator==(const CorvProxyConntrackConfiguration&) const = default;
};
UNICORV_DECLARE_RECORD(CorvProxyConntrackConfiguration);

// In this and the other records, a plain field uses its zero or empty value for "not set", so that
// value cannot be requested where a default exists. An optional field keeps the two apart. The
// defaulted comparison follows the same line: an absent optional and one holding 0 are unequal,
// and a newly added member takes part without further code.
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
  // Optional because 0 is a meaningful score: absent becomes -999, a present 0 stays.
  std::optional<int32_t> OOMScoreAdj;
  ProxyMode Mode;
  std::string PortRange;
  // Empty is replaced by "/corv-proxy", so an empty name does not survive defaulting.
  std::string ResourceContainer;
  Duration UDPIdleTimeout;
  CorvProxyConntrackConfiguration Conntrack;
  Duration ConfigSyncPeriod;
  bool operator==(const CorvProxyConfiguration&) const = default;
};
UNICORV_DECLARE_RECORD(CorvProxyConfiguration);

// Nested in the scheduler's record, whose walker applies these rules after its own.
struct LeaderElectionConfiguration {
  // Stays absent through defaulting; the conversion to the internal record then yields false.
  std::optional<bool> LeaderElect;
  Duration LeaseDuration;
  Duration RenewDeadline;
  Duration RetryPeriod;
  std::string ResourceLock;
  bool operator==(const LeaderElectionConfiguration&) const = default;
};
UNICORV_DECLARE_RECORD(LeaderElectionConfiguration);

// Defaulting covers this record and the nested LeaderElection. Switching a field between plain and
// optional changes which inputs count as set, so the rule and the conversion have to be looked at
// together.
struct CorvSchedulerConfiguration {
  metav1::TypeMeta TypeMeta;
  // A plain number, so 0 asks for the default of 10251 and not for a disabled port.
  int64_t Port = 0;
  std::string Address;
  std::string AlgorithmProvider;
  std::string PolicyConfigFile;
  // Has no default value: absent stays absent and arrives as false in the internal record.
  std::optional<bool> EnableProfiling;
  bool EnableContentionProfiling = false;
  std::string ContentType;
  // Zero takes the default of 50; fractions such as 0.5 are kept.
  float CorvAPIQPS = 0;
  int64_t CorvAPIBurst = 0;
  std::string SchedulerName;
  // An explicit 0 reads as unset and becomes 1.
  int64_t HardPodAffinitySymmetricWeight = 0;
  std::string FailureDomains;
  LeaderElectionConfiguration LeaderElection;
  std::string LockObjectNamespace;
  std::string LockObjectName;
  std::string PolicyConfigMapName;
  std::string PolicyConfigMapNamespace;
  bool UseLegacyPolicyConfig = false;
  bool operator==(const CorvSchedulerConfiguration&) const = default;
};
UNICORV_DECLARE_RECORD(CorvSchedulerConfiguration);

// Differs from the internal form in Enabled, where absence must be visible to the defaulting
// rules; a zero CacheTTL becomes two minutes.
struct CorvletWebhookAuthentication {
  std::optional<bool> Enabled;
  Duration CacheTTL;
  bool operator==(const CorvletWebhookAuthentication&) const = default;
};
UNICORV_DECLARE_RECORD(CorvletWebhookAuthentication);

struct CorvletAnonymousAuthentication {
  // Absent turns into true, so refusing anonymous requests takes an explicit false.
  std::optional<bool> Enabled;
  bool operator==(const CorvletAnonymousAuthentication&) const = default;
};
UNICORV_DECLARE_RECORD(CorvletAnonymousAuthentication);

struct CorvletAuthentication {
  CorvletX509Authentication X509;
  CorvletWebhookAuthentication Webhook;
  CorvletAnonymousAuthentication Anonymous;
  bool operator==(const CorvletAuthentication&) const = default;
};
UNICORV_DECLARE_RECORD(CorvletAuthentication);

// The node agent's record. Most of the care here lies in which fields are optional: those keep an
// explicit 0, false or empty value that a plain field would lose to its default.
struct CorvletConfiguration {
  metav1::TypeMeta TypeMeta;
  std::string PodManifestPath;
  Duration SyncFrequency;
  Duration FileCheckFrequency;
  Duration HTTPCheckFrequency;
  std::string ManifestURL;
  std::string ManifestURLHeader;
  std::optional<bool> EnableServer;
  std::string Address;
  // Plain, in contrast to ReadOnlyPort below: 0 becomes 10250.
  int32_t Port = 0;
  // Absent takes the default; a present 0 turns the read-only server off.
  std::optional<int32_t> ReadOnlyPort;
  std::string TLSCertFile;
  std::string TLSPrivateKeyFile;
  std::string CertDirectory;
  CorvletAuthentication Authentication;
  CorvletAuthorization Authorization;
  std::string RootDirectory;
  // Defaults to "/var/lib/corvlet/seccomp" even when RootDirectory is set to another path.
  std::string SeccompProfileRoot;
  std::optional<bool> AllowPrivileged;
  // Three states matter in these source lists: absent becomes a list holding "*", a present empty
  // list stays empty, and a filled one is kept.
  std::optional<std::vector<std::string>> HostNetworkSources;
  std::optional<std::vector<std::string>> HostPIDSources;
  std::optional<std::vector<std::string>> HostIPCSources;
  std::optional<int32_t> RegistryPullQPS;
  int32_t RegistryBurst = 0;
  std::optional<int32_t> EventRecordQPS;
  int32_t EventBurst = 0;
  std::optional<bool> EnableDebuggingHandlers;
  bool EnableContentionProfiling = false;
  Duration MinimumGCAge;
  int32_t MaxPerPodContainerCount = 0;
  // Absent becomes -1, while a present 0 is kept as 0.
  std::optional<int32_t> MaxContainerCount;
  std::optional<int32_t> CAdvisorPort;
  int32_t HealthzPort = 0;
  std::string HealthzBindAddress;
  std::optional<int32_t> OOMScoreAdj;
  std::optional<bool> RegisterNode;
  std::string ClusterDomain;
  std::string MasterServiceNamespace;
  // A plain list is enough, since no default is applied and absent need not differ from empty.
  std::vector<std::string> ClusterDNS;
  Duration StreamingConnectionIdleTimeout;
  Duration NodeStatusUpdateFrequency;
  Duration ImageMinimumGCAge;
  std::optional<int32_t> ImageGCHighThresholdPercent;
  std::optional<int32_t> ImageGCLowThresholdPercent;
  // Not defaulted, so 0 reaches the internal record as it is.
  int32_t LowDiskSpaceThresholdMB = 0;
  Duration VolumeStatsAggPeriod;
  std::string VolumePluginDir;
  std::string CloudProvider;
  std::string CloudConfigFile;
  std::string CorvletCgroups;
  std::string RuntimeCgroups;
  std::string SystemCgroups;
  std::string CgroupRoot;
  std::optional<bool> CgroupsPerQOS;
  std::string CgroupDriver;
  std::string ContainerRuntime;
  std::string RemoteRuntimeEndpoint;
  std::string RemoteImageEndpoint;
  Duration RuntimeRequestTimeout;
  std::string ExperimentalMounterPath;
  // The internal record holds a plain text, so absent and empty both arrive there as "".
  std::optional<std::string> LockFilePath;
  bool ExitOnLockContention = false;
  std::string HairpinMode;
  // Zero becomes 110, so this field cannot express a limit of no pods.
  int32_t MaxPods = 0;
  std::string PodCIDR;
  std::string ResolverConfig;
  std::optional<bool> CPUCFSQuota;
  std::optional<bool> Containerized;
  int64_t MaxOpenFiles = 0;
  std::optional<bool> RegisterSchedulable;
  std::vector<Taint> RegisterWithTaints;
  std::string ContentType;
  std::optional<int32_t> CorvAPIQPS;
  int32_t CorvAPIBurst = 0;
  std::optional<bool> SerializeImagePulls;
  Duration OutOfDiskTransitionFrequency;
  std::map<std::string, std::string> NodeLabels;
  std::string NonMasqueradeCIDR;
  bool EnableCustomMetrics = false;
  // A present empty text survives and leaves the thresholds empty; only an absent one gets the
  // default list.
  std::optional<std::string> EvictionHard;
  std::string EvictionSoft;
  std::string EvictionSoftGracePeriod;
  Duration EvictionPressureTransitionPeriod;
  int32_t EvictionMaxPodGracePeriod = 0;
  std::string EvictionMinimumReclaim;
  std::optional<bool> ExperimentalKernelMemcgNotification;
  int32_t PodsPerCore = 0;
  std::optional<bool> EnableControllerAttachDetach;
  ConfigurationMap ExperimentalQOSReserved;
  bool ProtectKernelDefaults = false;
  std::optional<bool> MakeIPTablesUtilChains;
  // Optional, so bit 0 can be chosen. The defaults of this field and the next, 14 and 15, are
  // distinct bits.
  std::optional<int32_t> IPTablesMasqueradeBit;
  std::optional<int32_t> IPTablesDropBit;
  std::vector<std::string> AllowedUnsafeSysctls;
  std::string FeatureGates;
  bool ExperimentalFailSwapOn = false;
  bool ExperimentalCheckNodeCapabilitiesBeforeMount = false;
  bool KeepTerminatedPodVolumes = false;
  ConfigurationMap SystemReserved;
  ConfigurationMap CorvReserved;
  std::string SystemReservedCgroup;
  std::string CorvReservedCgroup;
  // Absent becomes a list holding "pods"; an empty list is a value of its own.
  std::optional<std::vector<std::string>> EnforceNodeAllocatable;
  bool ExperimentalNodeAllocatableIgnoreEvictionThreshold = false;
  bool operator==(const CorvletConfiguration&) const = default;
};
UNICORV_DECLARE_RECORD(CorvletConfiguration);

}  // namespace unicorv::pkg::apis::componentconfig::v1alpha1
