/*
 * Fills what a v1alpha1 configuration leaves unset for the proxy, the scheduler and the node
 * agent. RegisterDefaults hands the scheme one SetObjectDefaults function per kind, which calls
 * the SetDefaults function of the record and, for the scheduler, that of its nested leader
 * election. Members are tested and filled in place, so a second run changes nothing. Proxy health
 * and metrics addresses are the exception to leaving given values alone: they may get a port
 * added.
 */
#include "pkg/apis/componentconfig/v1alpha1/defaults.h"

#include <chrono>

#include "machinery/util/net/ip.h"

namespace unicorv::pkg::apis::componentconfig::v1alpha1 {

namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr char kDefaultRootDir[] = "/var/lib/corvlet";
constexpr char kDefaultContentType[] = "application/vnd.corvane.protobuf";

// A zero length counts as unset, so 0s cannot be asked for in v1alpha1; a negative length is not
// zero and passes through.
bool IsZero(const Duration& d) { return d.Duration.nanos == 0; }

}  // namespace

std::string AppendDefaultPort(const std::string& address, int port) {
  if (auto ip = machinery::util::net::ParseIP(address); ip && ip->is_v6()) {
    // A bare IPv6 address: its colons are not a port separator.
    return "[" + address + "]:" + std::to_string(port);
  }
  if (address.find(':') != std::string::npos) return address;
  return address + ":" + std::to_string(port);
}

void SetDefaults_CorvProxyConfiguration(CorvProxyConfiguration* obj) {
  if (obj->BindAddress.empty()) obj->BindAddress = "0.0.0.0";
  if (obj->HealthzBindAddress.empty()) obj->HealthzBindAddress = "0.0.0.0:10256";
  else obj->HealthzBindAddress = AppendDefaultPort(obj->HealthzBindAddress, 10256);
  // Left empty, metrics are served on loopback, unlike the health address above, which opens on
  // every IPv4 interface.
  if (obj->MetricsBindAddress.empty()) obj->MetricsBindAddress = "127.0.0.1:10249";
  else obj->MetricsBindAddress = AppendDefaultPort(obj->MetricsBindAddress, 10249);
  if (!obj->OOMScoreAdj) obj->OOMScoreAdj = -999;
  if (obj->ResourceContainer.empty()) obj->ResourceContainer = "/corv-proxy";
  if (IsZero(obj->IPTables.SyncPeriod)) obj->IPTables.SyncPeriod = Span(seconds(30));
  if (IsZero(obj->UDPIdleTimeout)) obj->UDPIdleTimeout = Span(milliseconds(250));
  // An explicit Max switches both fallbacks off. With Max 0 and the others unset, MaxPerCore
  // becomes 32768 and Min 131072; with Max 50000 both stay as given.
  if (obj->Conntrack.Max == 0) {
    if (!obj->Conntrack.MaxPerCore) obj->Conntrack.MaxPerCore = 32 * 1024;
    if (obj->Conntrack.Min == 0) obj->Conntrack.Min = 128 * 1024;
  }
  if (!obj->IPTables.MasqueradeBit) obj->IPTables.MasqueradeBit = 14;
  if (IsZero(obj->Conntrack.TCPEstablishedTimeout)) obj->Conntrack.TCPEstablishedTimeout = Span(hours(24));
  if (IsZero(obj->Conntrack.TCPCloseWaitTimeout)) obj->Conntrack.TCPCloseWaitTimeout = Span(hours(1));
  if (IsZero(obj->ConfigSyncPeriod)) obj->ConfigSyncPeriod = Span(minutes(15));
  if (obj->ClientConnection.ContentType.empty()) obj->ClientConnection.ContentType = kDefaultContentType;
  if (obj->ClientConnection.QPS == 0.0f) obj->ClientConnection.QPS = 5.0f;
  if (obj->ClientConnection.Burst == 0) obj->ClientConnection.Burst = 10;
}

void SetDefaults_CorvSchedulerConfiguration(CorvSchedulerConfiguration* obj) {
  if (obj->Port == 0) obj->Port = 10251;
  if (obj->Address.empty()) obj->Address = "0.0.0.0";
  if (obj->AlgorithmProvider.empty()) obj->AlgorithmProvider = "DefaultProvider";
  if (obj->ContentType.empty()) obj->ContentType = kDefaultContentType;
  if (obj->CorvAPIQPS == 0.0f) obj->CorvAPIQPS = 50.0f;
  if (obj->CorvAPIBurst == 0) obj->CorvAPIBurst = 100;
  if (obj->SchedulerName.empty()) obj->SchedulerName = "default-scheduler";
  // A weight of 0 is taken as unset and becomes 1, so v1alpha1 cannot express a zero weight.
  if (obj->HardPodAffinitySymmetricWeight == 0) obj->HardPodAffinitySymmetricWeight = 1;
  // The literals join into one string; the comma that ends the first piece separates zone from
  // region.
  if (obj->FailureDomains.empty()) {
    obj->FailureDomains =
        "corvane.internal/hostname,failure-domain.beta.corvane.internal/zone,"
        "failure-domain.beta.corvane.internal/region";
  }
  if (obj->LockObjectNamespace.empty()) obj->LockObjectNamespace = "corv-system";
  if (obj->LockObjectName.empty()) obj->LockObjectName = "corv-scheduler";
  if (obj->PolicyConfigMapNamespace.empty()) obj->PolicyConfigMapNamespace = "corv-system";
}

// The values keep the lease above the renew deadline and that above the retry period: 15, 10 and 2
// seconds leave room for about five tries before the deadline. Each is filled alone, so shortening
// the lease to 8 seconds calls for a shorter renew deadline too.
void SetDefaults_LeaderElectionConfiguration(LeaderElectionConfiguration* obj) {
  if (IsZero(obj->LeaseDuration)) obj->LeaseDuration = Span(seconds(15));
  if (IsZero(obj->RenewDeadline)) obj->RenewDeadline = Span(seconds(10));
  if (IsZero(obj->RetryPeriod)) obj->RetryPeriod = Span(seconds(2));
  if (obj->ResourceLock.empty()) obj->ResourceLock = "endpoints";
}

void SetDefaults_CorvletConfiguration(CorvletConfiguration* obj) {
  auto& authn = obj->Authentication;
  if (!authn.Anonymous.Enabled) authn.Anonymous.Enabled = true;
  if (!authn.Webhook.Enabled) authn.Webhook.Enabled = false;
  if (IsZero(authn.Webhook.CacheTTL)) authn.Webhook.CacheTTL = Span(minutes(2));
  auto& authz = obj->Authorization;
  // Leaving the mode empty selects AlwaysAllow, so webhook authorization has to be named
  // explicitly.
  if (authz.Mode.empty()) authz.Mode = kCorvletAuthorizationModeAlwaysAllow;
  if (IsZero(authz.Webhook.CacheAuthorizedTTL)) authz.Webhook.CacheAuthorizedTTL = Span(minutes(5));
  // Refusals expire sooner than grants, so a newly granted right is noticed sooner than a
  // withdrawn one.
  if (IsZero(authz.Webhook.CacheUnauthorizedTTL)) authz.Webhook.CacheUnauthorizedTTL = Span(seconds(30));

  if (IsZero(obj->SyncFrequency)) obj->SyncFrequency = Span(minutes(1));
  if (IsZero(obj->FileCheckFrequency)) obj->FileCheckFrequency = Span(seconds(20));
  if (IsZero(obj->HTTPCheckFrequency)) obj->HTTPCheckFrequency = Span(seconds(20));
  if (!obj->EnableServer) obj->EnableServer = true;
  if (obj->Address.empty()) obj->Address = "0.0.0.0";
  if (obj->Port == 0) obj->Port = 10250;
  if (!obj->ReadOnlyPort) obj->ReadOnlyPort = 10255;
  if (obj->CertDirectory.empty()) obj->CertDirectory = "/var/run/corvane";
  if (obj->RootDirectory.empty()) obj->RootDirectory = "/var/lib/corvlet";
  // Built from the constant, not from obj->RootDirectory: a root of /data still gives
  // /var/lib/corvlet/seccomp.
  if (obj->SeccompProfileRoot.empty()) obj->SeccompProfileRoot = std::string(kDefaultRootDir) + "/seccomp";
  // ! asks whether the list is present, a test a plain vector does not offer. An absent list
  // becomes "*", while a given empty list stays empty.
  if (!obj->HostNetworkSources) obj->HostNetworkSources = std::vector<std::string>{"*"};
  if (!obj->HostPIDSources) obj->HostPIDSources = std::vector<std::string>{"*"};
  if (!obj->HostIPCSources) obj->HostIPCSources = std::vector<std::string>{"*"};
  if (!obj->RegistryPullQPS) obj->RegistryPullQPS = 5;
  if (obj->RegistryBurst == 0) obj->RegistryBurst = 10;
  if (!obj->EventRecordQPS) obj->EventRecordQPS = 5;
  if (obj->EventBurst == 0) obj->EventBurst = 10;
  if (!obj->EnableDebuggingHandlers) obj->EnableDebuggingHandlers = true;
  if (obj->MaxPerPodContainerCount == 0) obj->MaxPerPodContainerCount = 1;
  if (!obj->MaxContainerCount) obj->MaxContainerCount = -1;
  if (!obj->CAdvisorPort) obj->CAdvisorPort = 4194;
  if (obj->HealthzPort == 0) obj->HealthzPort = 10248;
  if (obj->HealthzBindAddress.empty()) obj->HealthzBindAddress = "127.0.0.1";
  if (!obj->OOMScoreAdj) obj->OOMScoreAdj = -999;
  if (!obj->RegisterNode) obj->RegisterNode = true;
  if (obj->MasterServiceNamespace.empty()) obj->MasterServiceNamespace = "default";
  if (IsZero(obj->StreamingConnectionIdleTimeout)) obj->StreamingConnectionIdleTimeout = Span(hours(4));
  if (IsZero(obj->NodeStatusUpdateFrequency)) obj->NodeStatusUpdateFrequency = Span(seconds(10));
  if (IsZero(obj->ImageMinimumGCAge)) obj->ImageMinimumGCAge = Span(minutes(2));
  // The two marks are filled apart: with just the high one given as 70, the low one still becomes
  // 80, so set both together.
  if (!obj->ImageGCHighThresholdPercent) obj->ImageGCHighThresholdPercent = 85;
  if (!obj->ImageGCLowThresholdPercent) obj->ImageGCLowThresholdPercent = 80;
  if (IsZero(obj->VolumeStatsAggPeriod)) obj->VolumeStatsAggPeriod = Span(minutes(1));
  if (obj->VolumePluginDir.empty()) obj->VolumePluginDir = "/usr/libexec/corvane/corvlet-plugins/volume/exec/";
  if (obj->CloudProvider.empty()) obj->CloudProvider = "auto-detect";
  if (!obj->CgroupsPerQOS) obj->CgroupsPerQOS = true;
  if (obj->CgroupDriver.empty()) obj->CgroupDriver = "cgroupfs";
  if (obj->ContainerRuntime.empty()) obj->ContainerRuntime = "docker";
  if (obj->RemoteRuntimeEndpoint.empty()) obj->RemoteRuntimeEndpoint = "unix:///var/run/devedaruza.sock";
  if (IsZero(obj->RuntimeRequestTimeout)) obj->RuntimeRequestTimeout = Span(minutes(2));
  if (obj->HairpinMode.empty()) obj->HairpinMode = "promiscuous-bridge";
  if (obj->MaxPods == 0) obj->MaxPods = 110;
  if (obj->ResolverConfig.empty()) obj->ResolverConfig = "/etc/resolv.conf";
  if (!obj->CPUCFSQuota) obj->CPUCFSQuota = true;
  if (obj->MaxOpenFiles == 0) obj->MaxOpenFiles = 1000000;
  if (!obj->RegisterSchedulable) obj->RegisterSchedulable = true;
  if (obj->ContentType.empty()) obj->ContentType = kDefaultContentType;
  if (!obj->CorvAPIQPS) obj->CorvAPIQPS = 5;
  if (obj->CorvAPIBurst == 0) obj->CorvAPIBurst = 10;
  if (!obj->SerializeImagePulls) obj->SerializeImagePulls = true;
  if (IsZero(obj->OutOfDiskTransitionFrequency)) obj->OutOfDiskTransitionFrequency = Span(minutes(5));
  if (obj->NonMasqueradeCIDR.empty()) obj->NonMasqueradeCIDR = "10.0.0.0/8";
  // Presence is tested here, not emptiness: a given empty string is kept, so the default
  // thresholds can be left out on purpose.
  if (!obj->EvictionHard) obj->EvictionHard = "memory.available<100Mi,nodefs.available<10%,nodefs.inodesFree<5%";
  if (IsZero(obj->EvictionPressureTransitionPeriod)) obj->EvictionPressureTransitionPeriod = Span(minutes(5));
  if (!obj->ExperimentalKernelMemcgNotification) obj->ExperimentalKernelMemcgNotification = false;
  if (!obj->EnableControllerAttachDetach) obj->EnableControllerAttachDetach = true;
  if (!obj->MakeIPTablesUtilChains) obj->MakeIPTablesUtilChains = true;
  // 14 matches the proxy's default masquerade bit, and the drop bit below takes 15 so that the two
  // marks stay distinct.
  if (!obj->IPTablesMasqueradeBit) obj->IPTablesMasqueradeBit = 14;
  if (!obj->IPTablesDropBit) obj->IPTablesDropBit = 15;
  if (!obj->EnforceNodeAllocatable) obj->EnforceNodeAllocatable = std::vector<std::string>{"pods"};
}

void SetObjectDefaults_CorvProxyConfiguration(CorvProxyConfiguration* obj) { SetDefaults_CorvProxyConfiguration(obj); }

// The nested record has its own function, which must be called here by name; without it unset
// lease times would stay zero.
void SetObjectDefaults_CorvSchedulerConfiguration(CorvSchedulerConfiguration* obj) {
  SetDefaults_CorvSchedulerConfiguration(obj);
  SetDefaults_LeaderElectionConfiguration(&obj->LeaderElection);
}

void SetObjectDefaults_CorvletConfiguration(CorvletConfiguration* obj) { SetDefaults_CorvletConfiguration(obj); }

// Functions are registered by record type, so a new kind needs its own line here to get defaults.
// Nothing in this function reports a failure; the status is OK each time.
base::Status RegisterDefaults(machinery::runtime::Scheme* scheme) {
  scheme->AddTypeDefaultingFunc<CorvProxyConfiguration>(SetObjectDefaults_CorvProxyConfiguration);
  scheme->AddTypeDefaultingFunc<CorvSchedulerConfiguration>(SetObjectDefaults_CorvSchedulerConfiguration);
  scheme->AddTypeDefaultingFunc<CorvletConfiguration>(SetObjectDefaults_CorvletConfiguration);
  return base::OkStatus();
}

}  // namespace unicorv::pkg::apis::componentconfig::v1alpha1
