// What the pod runtime is built from: its options (the runtime, the
// network, the collectors, the app-container back end) and what the agent
// hands it (statuses, pods, volumes, cgroups, sources and admission). Its
// stages (pod_reclaim.h, rkt_backend.h) read these without the runtime.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "client/tools/record/event.h"
#include "pkg/apis/componentconfig/types.h"
#include "pkg/capabilities/capabilities.h"
#include "pkg/corvlet/cm/container_manager.h"
#include "pkg/corvlet/cm/host_summary.h"
#include "pkg/corvlet/container/container_gc.h"
#include "pkg/corvlet/envvars/environment.h"
#include "pkg/corvlet/eviction/manager.h"
#include "pkg/corvlet/images/image_gc_manager.h"
#include "pkg/corvlet/lifecycle/admission.h"
#include "pkg/corvlet/network/plugins.h"
#include "pkg/corvlet/pod/pod_manager.h"
#include "pkg/corvlet/prober/prober_manager.h"
#include "pkg/corvlet/runopts/runopts.h"
#include "pkg/corvlet/status/status_store.h"
#include "pkg/corvlet/volumemanager/volume_waiter.h"
#include "pkg/util/bandwidth/shaper.h"
#include "pkg/util/mount/mount.h"

namespace unicorv::pkg::corvlet {

namespace v1 = ::unicorv::pkg::api::v1;

// What the containers' run options and the eviction read of the volume
// manager (the sync waits through volumemanager::VolumeWaiter).
struct VolumeHooks {
  std::function<runopts::VolumeMap(const std::string& uid)> MountedVolumes;
  std::function<std::vector<int64_t>(const v1::Pod&)> ExtraSupplementalGroups;
  // The pod's volumes with their usage (what disk-pressure eviction ranks by).
  cm::PodVolumeStatsFunc VolumeStats;
};

// The app-container back end ("rkt"), run instead of the engine's shim.
struct RktRuntimeOptions {
  std::string Path;              // empty: "rkt" from PATH
  std::string Stage1Image;
  std::string InsecureOptions;   // empty: nothing insecure
  std::string APIEndpoint = "localhost:15441";
  std::string UnitDir = "/run/systemd/system";
  std::string NetnsDir = "/var/run/netns";
  std::string SystemdBus;        // a D-Bus address; empty: the system bus
};

// Where the runtime lives; every host path a setting.
struct PodRuntimeOptions {
  std::string DockerEndpoint;        // "fake://": the in-memory engine
  std::string RuntimeEndpoint;       // the shim's socket, "unix://..."
  // An external runtime on RuntimeEndpoint and ImageEndpoint (empty: the
  // runtime's) in place of the in-process shim on the engine.
  bool Remote = false;
  std::string ImageEndpoint;
  std::string ShimRootDirectory;     // checkpoints
  std::string SandboxImage;          // empty: the shim's default
  std::string SeccompProfileRoot;
  std::string CgroupDriver;
  // The engine's processes are moved into this cgroup (empty: left alone).
  std::string RuntimeCgroups;
  std::string ExecHandler = "native";  // or "nsenter"
  bool DisableSharedPID = false;
  // The pod network plug-in ("cni"; empty: the no-op one) and its settings.
  std::string NetworkPluginName;
  std::string CNIConfDir;
  std::string CNIBinDir;
  std::string CorvnetAddressStore;  // empty: corvnet's default
  int NetworkPluginMTU = 0;
  std::string HairpinMode = "hairpin-veth";  // the effective mode
  std::string NonMasqueradeCIDR = "10.0.0.0/8";
  std::string PodCIDR;  // the node's, as configured
  // The no-op plug-in's kernel tunables and module loader.
  std::string ProcSys = "/proc/sys";
  std::string Modprobe = "modprobe";
  std::string SysVirtualNet = "/sys/devices/virtual/net";  // its hairpin switches
  std::chrono::milliseconds RequestTimeout{std::chrono::minutes(2)};
  std::chrono::milliseconds PullProgressDeadline{std::chrono::minutes(1)};
  std::string RootDirectory;         // the agent's: pod directories
  std::string PodLogsRoot = "/var/log/pods";
  std::string ContainerLogsDir = "/var/log/containers";
  std::string ClusterDomain;
  std::vector<std::string> ClusterDNS;
  std::string ResolverConfig;
  std::string NodeName, NodeIP;
  // Containers of pods that need the host's user namespace (privileged,
  // host namespaces with a pod security context, host paths, capabilities
  // that no user namespace holds) are asked to run in it.
  bool HostUserNamespaceDefaulting = false;
  bool SerializeImagePulls = true;
  // Image pulls per second and their burst, whichever runtime pulls; a rate
  // of 0 leaves pulls unthrottled.
  float RegistryPullQPS = 0;
  int RegistryBurst = 10;
  bool CPUCFSQuota = true;  // CPU limits enforced as quotas
  std::chrono::milliseconds SyncFrequency{std::chrono::minutes(1)};
  // Dead containers kept, and how often the collector runs.
  container::ContainerGCPolicy GCPolicy{.MinAge = {}, .MaxPerPodContainer = 1, .MaxContainers = -1};
  std::chrono::milliseconds GCPeriod{std::chrono::minutes(1)};
  std::optional<RktRuntimeOptions> Rkt;
  // Idle time-out of exec, attach and port-forward connections.
  std::chrono::milliseconds StreamingIdleTimeout{std::chrono::hours(4)};
  // Unused images go when the image file system fills; pods are evicted
  // when a threshold is met (checked every EvictionPeriod).
  images::ImageGCPolicy ImageGC;
  std::chrono::milliseconds ImageGCPeriod{std::chrono::minutes(5)};
  eviction::Config Eviction;
  std::chrono::milliseconds EvictionPeriod{std::chrono::seconds(10)};
  std::string ImagesDirectory;  // empty: the engine's data root, else RootDirectory
  // Where the GPU manager looks for the GPU device files (gate
  // "Accelerators", the engine runtime only).
  std::string GPUDeviceRoot = "/dev";
  // A terminated pod's cgroup goes, and its object is deleted, without
  // waiting for its volumes.
  bool KeepTerminatedPodVolumes = false;
  // Pods have cgroups of their own (a deleted pod's waits for its cgroup).
  bool CgroupsPerQOS = false;
};

// The no-op network plug-in's settings from the runtime's.
network::NoopOptions NoopOptions(const PodRuntimeOptions& o);

// The plug-ins the agent chooses its pods' network plug-in from (none
// without a plug-in name: the no-op plug-in is then chosen).
std::vector<std::shared_ptr<network::NetworkPlugin>> ProbeAgentNetworkPlugins(const PodRuntimeOptions& o);

struct PodRuntimeDeps {
  std::shared_ptr<client::tools::record::EventRecorder> Recorder;
  // The agent's API client, for the network plug-in's host; null: stand-alone.
  std::shared_ptr<client::corvane::Clientset> CorvClient;
  // The agent's own traffic shaper; null: none (pods asking for limits are
  // told so while the agent shapes).
  std::shared_ptr<::unicorv::pkg::util::bandwidth::BandwidthShaper> Shaper;
  pod::Manager* Pods = nullptr;
  capabilities::Capabilities Allowed;
  // The pods' API statuses (the status manager).
  status::StatusStore* Statuses = nullptr;
  // Marks a deleted pod's containers terminated (the status manager's).
  std::function<void(const v1::Pod&)> TerminatePod;
  // Where probes read statuses and put readiness (the status manager).
  std::shared_ptr<prober::StatusProvider> ProbeStatus;
  // Whether every pod source has been seen (the collector waits for it
  // before it removes the containers of pods it does not know).
  std::function<bool()> SourcesReady;
  // The volume manager's hooks (volumes/agent_volumes.h); unset: no volumes.
  VolumeHooks Volumes;
  // The agent's mounter, which tells the mount points below an orphaned pod
  // directory; null: the device check in the agent's own view.
  std::shared_ptr<::unicorv::pkg::util::mount::Interface> Mounter;
  // What a pod's sync waits on for its volumes (the volume manager); null:
  // no volumes.
  volumemanager::VolumeWaiter* VolumeWaiter = nullptr;
  // The pods' cgroups and QoS tiers; null: the engine's cgroup parent
  // holds every pod.
  std::shared_ptr<cm::ContainerManager> Containers;
  // The pods that are neither finished nor deleted (the eviction's
  // candidates).
  std::function<std::vector<std::shared_ptr<const v1::Pod>>()> ActivePods;
  // The pod's image pull secrets (those that can be read).
  std::function<std::vector<v1::Secret>(const v1::Pod&)> PullSecrets;
  // What the containers' environments are made of: services, config maps,
  // secrets and the node (the recorder and, when unset, the host address
  // come from above).
  envvars::EnvironmentDeps Environment;
  // Whether a claim of the pod is bound to a host-path volume; null: no
  // claim counts.
  std::function<bool(const v1::Pod&)> HostPathClaim;
  // Whether a pod may run at each sync (the agent's soft admission); null:
  // all may.
  std::function<lifecycle::PodAdmitResult(const v1::Pod&)> SoftAdmit;
  // Whether the runtime is healthy (the agent's runtime state reports no
  // error). While it is not, the event, tick and liveness loops sync no pod
  // and keep their work until it is again. Null: always healthy.
  std::function<bool()> RuntimeHealthy;
  // Why the pods' network is not ready (the agent's runtime state); a pod
  // not on the host's network is not synced while there is a reason. Null:
  // always ready.
  std::function<std::vector<std::string>()> NetworkErrors;
  // What the containers' restart back-off reads the time from; null: the
  // real clock.
  base::clock::Clock* BackoffClock = nullptr;
  // The agent's run: waits while the runtime is built (the registry
  // credential providers' checks) end with it.
  std::stop_token Stop;
};

}  // namespace unicorv::pkg::corvlet
