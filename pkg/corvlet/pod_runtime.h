// What runs the agent's pods: the in-process runtime shim on the engine,
// the runtime manager over its socket, the lifecycle event generator with
// the pod status cache, one worker per pod whose sync converges the pod,
// and the killer of pods that run but are no longer wanted.
//
// Built by the agent only when its runtime is switched on; everything it
// starts ends with Stop (or the destructor), so a restarted agent leaves
// nothing behind.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "client/tools/record/event.h"
#include "client/util/flowcontrol/backoff.h"
#include "machinery/util/wait/periodic.h"
#include "pkg/apis/componentconfig/types.h"
#include "pkg/corvlet/apis/cri/services.h"
#include "pkg/corvlet/cm/container_manager.h"
#include "pkg/corvlet/cm/host_summary.h"
#include "pkg/corvlet/eviction/manager.h"
#include "pkg/corvlet/images/image_gc_manager.h"
#include "pkg/corvlet/network/plugins.h"
#include "pkg/util/bandwidth/shaper.h"
#include "pkg/util/mount/mount.h"
#include "pkg/corvlet/lifecycle/active_deadline.h"
#include "pkg/corvlet/container/cache.h"
#include "pkg/corvlet/container/container_gc.h"
#include "pkg/corvlet/container/runtime.h"
#include "pkg/corvlet/corvruntime/corvruntime.h"
#include "pkg/corvlet/devedaruza/docker_server.h"
#include "pkg/corvlet/devedaruza/docker_service.h"
#include "pkg/corvlet/dirs/layout.h"
#include "pkg/corvlet/envvars/environment.h"
#include "pkg/corvlet/gpu/gpu_manager.h"
#include "pkg/corvlet/pleg/pleg.h"
#include "pkg/corvlet/prober/prober_manager.h"
#include "pkg/corvlet/prober/results/results_manager.h"
#include "pkg/corvlet/pod/pod_manager.h"
#include "pkg/corvlet/podstatus/phase.h"
#include "pkg/corvlet/podsync/gc_loops.h"
#include "pkg/corvlet/podsync/pod_sync.h"
#include "pkg/corvlet/podworkers/container_deletor.h"
#include "pkg/corvlet/podworkers/held_work.h"
#include "pkg/corvlet/podworkers/pod_killer.h"
#include "pkg/corvlet/podworkers/pod_workers.h"
#include "pkg/corvlet/podworkers/work_queue.h"
#include "pkg/corvlet/status/status_store.h"
#include "pkg/corvlet/volumemanager/volume_waiter.h"
#include "pkg/corvlet/runopts/runopts.h"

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

struct PodRuntimeDeps {
  std::shared_ptr<client::tools::record::EventRecorder> Recorder;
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
  std::function<void(const v1::Pod&, const v1::Pod* mirror)> SyncMirror;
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
};

class SourcesReadyAdapter;
class PodReclaim;
class RktBackend;

class PodRuntime {
 public:
  // Connects to the engine, serves the runtime socket and builds the
  // manager over it; a failure stops what was started and is returned.
  static base::Result<std::unique_ptr<PodRuntime>> New(PodRuntimeOptions opts, PodRuntimeDeps deps);
  ~PodRuntime();  // Stop

  // Relisting, the pod killer and the sync tick, until `stop` or Stop.
  void Start(std::stop_token stop);
  void Stop();

  container::Runtime* Runtime();
  // The agent's own network plug-in: the app-container back end's; null
  // when the runtime shim holds the plug-in.
  network::NetworkPlugin* AgentNetworkPlugin() const;
  // The engine the shim runs on (the statistics read its containers).
  devedaruza::libdocker::Interface* Engine() const { return engine_.get(); }
  // Whether containers' logs are read from the engine: its log driver
  // writes no files the runtime reads.
  bool EngineLogs() const { return engine_logs_; }
  base::Status EngineContainerLogs(const container::ContainerID& id, const v1::PodLogOptions& opts,
                                   machinery::util::framer::Writer& out, machinery::util::framer::Writer& err);
  // A pod (not a mirror pod) to converge now; a terminated one gets no
  // worker (pod_dispatch.cc). `start`: when its update began to be handled.
  void SyncPod(const pod::PodPtr& pod, types::SyncPodType type,
               std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());
  // A status-only change of the pod: an evicted pod's dead containers go.
  void ReconcilePod(const v1::Pod& pod);
  // A pod gone from the configuration: its worker is forgotten and what
  // runs of it is killed, once every pod source is ready (else an error, and
  // housekeeping kills it later); its probes go either way. "pod not found"
  // when nothing of it runs.
  base::Status RemovePod(const pod::PodPtr& pod);
  // Kills what runs without a pod that wants it; the runtime's listing
  // error when it cannot say what runs.
  base::Status Housekeeping(const std::vector<pod::PodPtr>& pods);
  // Whether nothing of the pod runs any more (the status cache's view).
  bool PodResourcesAreReclaimed(const v1::Pod& pod, const v1::PodStatus& status) const;
  // The runtime's streaming URLs (the agent's "/cri/" path).
  // An external runtime streams itself: nothing is served here.
  void ServeStreaming(base::http::ServerRequest& r, base::http::ResponseWriter& w);
  // One sync of the pod outside its worker (run-once mode).
  base::Status SyncNow(const podworkers::SyncPodOptions& o) { return syncer_->Sync(o); }
  // The runtime's own health answer, and the event generator's.
  base::Result<container::RuntimeStatus> RuntimeStatus();
  base::Status PLEGHealthy() const { return pleg_->Healthy(); }
  // The refusal of new pods under pressure (admits all before Start).
  eviction::Manager& Eviction();
  // Kills a pod through its worker with the given final status and waits for
  // it (eviction, critical pod preemption).
  const eviction::KillPodFunc& KillPodNow() const;
  bool UnderMemoryPressure();
  bool UnderDiskPressure();
  // The pods whose syncs wait for the runtime to be healthy again.
  std::set<std::string> HeldSyncs() const { return held_.HeldSyncs(); }
  // The GPUs the node offers (none without the GPU manager).
  api::ResourceList GPUCapacity() { return gpu_->Capacity(); }
  // The node's images as last listed, for the node status.
  std::vector<container::Image> ImageList();

 private:
  PodRuntime(PodRuntimeOptions opts, PodRuntimeDeps deps);
  base::Status BuildDockerRuntime();
  base::Status BuildRuntimeManager();
  base::Status BuildRktRuntime();
  static base::Result<std::unique_ptr<PodRuntime>> FinishNew(std::unique_ptr<PodRuntime> r);
  void EventLoop(std::stop_token stop);
  void TickLoop(std::stop_token stop);
  // A failed liveness verdict syncs its pod at once (pod_dispatch.cc); the
  // queue is read so the probes never wait on it.
  void LivenessLoop(std::stop_token stop);
  // The pods due on this tick: those the work queue holds and those past
  // their active deadline (pod_dispatch.cc).
  std::vector<pod::PodPtr> PodsToSync();
  bool RuntimeHealthy() const { return !d_.RuntimeHealthy || d_.RuntimeHealthy(); }
  // Syncs and cleans up what came while the runtime was unhealthy.
  void ReleaseHeld();
  // The active deadline, in the status generation and the tick.
  void BuildSyncHandlers(podsync::Deps& sd);
  base::Status DeletePod(const pod::PodPtr& pod);
  void CleanupPodCgroups(const std::set<std::string>& active);
  void CleanupPodDirs(const std::vector<container::PodPtr>& running);
  void CleanUpContainersInPod(const std::string& uid, const std::string& container_id);

  PodRuntimeOptions o_;
  PodRuntimeDeps d_;
  std::shared_ptr<devedaruza::libdocker::Interface> engine_;
  bool engine_logs_ = false;
  std::unique_ptr<devedaruza::DockerService> service_;
  std::unique_ptr<devedaruza::DockerServer> server_;
  // Shared with exec probes that outlive their wait (they end in the
  // background): the manager and the clients it calls stay until then.
  std::shared_ptr<apis::cri::RuntimeService> remote_runtime_;
  std::shared_ptr<apis::cri::ImageManagerService> remote_images_;
  std::unique_ptr<gpu::GPUManager> gpu_;  // before the helper, which asks it
  std::unique_ptr<container::RuntimeHelper> helper_;
  std::shared_ptr<container::PullCredentials> credentials_;
  std::unique_ptr<client::util::flowcontrol::Backoff> image_backoff_, container_backoff_;
  std::shared_ptr<corvruntime::CorvGenericRuntime> manager_;
  // The app-container back end (rkt_backend.h).
  std::unique_ptr<RktBackend> rkt_;
  // The one the loops drive: the manager's or the app-container one.
  container::Runtime* runtime_ = nullptr;
  std::shared_ptr<prober::results::Manager> liveness_;
  std::unique_ptr<prober::Manager> probes_;
  std::unique_ptr<dirs::Layout> layout_;
  std::unique_ptr<container::Cache> cache_;
  std::unique_ptr<podstatus::ReasonCache> reasons_;
  // What the syncer asks of the agent and of this runtime (pod_runtime.cc).
  class SyncViews;
  std::unique_ptr<SyncViews> views_;
  std::unique_ptr<podsync::PodSyncer> syncer_;
  std::unique_ptr<podworkers::WorkQueue> queue_;
  std::shared_ptr<lifecycle::ActiveDeadlineHandler> deadline_;
  std::unique_ptr<podworkers::PodWorkers> workers_;
  std::unique_ptr<podworkers::PodKiller> killer_;
  podworkers::HeldWork held_;
  std::unique_ptr<pleg::GenericPLEG> pleg_;
  std::unique_ptr<podworkers::PodContainerDeletor> deletor_;
  std::shared_ptr<const cm::PodContainerManager> pod_cgroups_;
  std::unique_ptr<SourcesReadyAdapter> sources_ready_;
  std::unique_ptr<container::ContainerGC> container_gc_;
  // Images, eviction (pod_reclaim.h).
  std::unique_ptr<PodReclaim> reclaim_;
  std::atomic<bool> started_ = false;
  podworkers::KeyedRunner cgroup_removals_;
  std::stop_source stop_;
  // The caller's stop ends the run's threads as well.
  std::optional<std::stop_callback<std::function<void()>>> follow_;
  std::vector<std::jthread> threads_;
  std::vector<std::unique_ptr<machinery::util::wait::Periodic>> loops_;  // on the clock's timers
};

// The agent's RuntimeHelper: run options from the pod's directories, host
// name, DNS and environment.
std::unique_ptr<container::RuntimeHelper> NewRuntimeHelper(const PodRuntimeOptions& o, const dirs::Layout* layout,
                                                           std::shared_ptr<client::tools::record::EventRecorder> rec,
                                                           VolumeHooks volumes = {},
                                                           std::shared_ptr<cm::ContainerManager> containers = nullptr,
                                                           // The GPU manager at the time of asking; unset: none.
                                                           std::function<gpu::GPUManager*()> gpus = {},
                                                           envvars::EnvironmentDeps env = {},
                                                           std::function<bool(const v1::Pod&)> host_path_claim = {});

}  // namespace unicorv::pkg::corvlet
