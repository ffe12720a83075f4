// The node agent's main object: the pod configuration with its sources
// (manifest path, manifest URL, the API server), the pod manager, the
// status manager and the container runtime seam, the main loop that turns
// merged pod updates into pod records, mirror pods and statuses, the node's
// registration and heartbeat, and the agent's HTTPS server.
//
// Everything it starts ends with the stop signal it is given: a restarted
// agent leaves no thread of the previous run behind.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "client/corvane/clientset.h"
#include "client/tools/record/event.h"
#include "pkg/apis/componentconfig/types.h"
#include "pkg/corvlet/config/apiserver.h"
#include "pkg/corvlet/config/config.h"
#include "pkg/corvlet/config/file.h"
#include "pkg/corvlet/config/http.h"
#include "pkg/corvlet/container/runtime.h"
#include "pkg/corvlet/configmap/configmap_manager.h"
#include "pkg/corvlet/diskspace/disk_space_manager.h"
#include "pkg/corvlet/machine_info.h"
#include "pkg/corvlet/pod/pod_manager.h"
#include "pkg/corvlet/pod_admission.h"
#include "pkg/corvlet/lifecycle/admission.h"
#include "pkg/corvlet/netutil/util_chains.h"
#include "pkg/corvlet/oomwatcher/oom_watcher.h"
#include "pkg/corvlet/pod_runtime.h"
#include "pkg/corvlet/podsync/runtime_state.h"
#include "pkg/corvlet/secret/secret_manager.h"
#include "pkg/corvlet/node_cache.h"
#include "pkg/corvlet/node_status.h"
#include "pkg/corvlet/service_cache.h"
#include "base/serial_turns.h"
#include "pkg/corvlet/server/auth.h"
#include "pkg/corvlet/status/status_manager.h"
#include "pkg/corvlet/volumes/agent_volumes.h"
#include "pkg/security/apparmor/validate.h"
#include "pkg/util/bandwidth/shaper.h"

namespace unicorv::pkg::util::configz {
class Registry;
}

namespace unicorv::pkg::cloudprovider {
class Interface;
}  // namespace unicorv::pkg::cloudprovider
namespace unicorv::pkg::util::io {
class Writer;
}  // namespace unicorv::pkg::util::io

namespace unicorv::pkg::corvlet {

namespace v1 = ::unicorv::pkg::api::v1;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using CorvletConfiguration = ::unicorv::pkg::apis::componentconfig::CorvletConfiguration;

class Corvlet;
// Applied to the built agent, in list order, once its own handlers are in
// place: an Option may add handlers of its own (after the agent's).
using Option = std::function<void(Corvlet&)>;

struct CorvletDeps {
  std::shared_ptr<client::corvane::Clientset> CorvClient;  // null: stand-alone
  std::shared_ptr<client::tools::record::EventRecorder> Recorder;
  std::shared_ptr<const server::CorvletAuth> Auth;
  std::optional<base::http::TlsFiles> TLS;  // the serving pair and the client CA
  // The pods' cgroups, QoS tiers and node allocatable; null: none kept.
  std::shared_ptr<cm::ContainerManager> ContainerManager;
  // The volume plug-ins the node mounts with; empty: the node-local ones.
  std::vector<std::shared_ptr<volume::VolumePlugin>> VolumePlugins;
  // The run's configuration registry, served at /configz; it outlives the
  // agent. Null: none served.
  const ::unicorv::pkg::util::configz::Registry* Configz = nullptr;
  // How volume plug-ins write node files; null: directly.
  std::shared_ptr<::unicorv::pkg::util::io::Writer> Writer;
  // What mounts the pods' volumes and answers for mount points; null: the
  // host's mount program (ExperimentalMounterPath for the network file
  // systems when set).
  std::shared_ptr<::unicorv::pkg::util::mount::Interface> Mounter;
  // The agent's own traffic shaper, whose limits housekeeping clears once
  // no running pod asks for them; null (the agent's default): the network
  // plug-ins shape.
  std::shared_ptr<::unicorv::pkg::util::bandwidth::BandwidthShaper> Shaper;
  // The cloud provider the run built (it named the node); null: the agent
  // builds the configuration's own when it first needs it.
  std::shared_ptr<cloudprovider::Interface> Cloud;
  std::vector<Option> Options;
};

struct NodeOptions {
  std::string NodeName;
  std::string NodeIP;              // empty: the host's chosen address
  std::string ManifestURLCAFile;   // roots for the manifest URL
  bool ManifestURLAllowHTTP = false;
  // Set: the agent runs its pods on this runtime; unset: none runs.
  std::optional<PodRuntimeOptions> Runtime;
  // With a runtime: the volume manager mounts the pods' volumes (in this
  // process's mount namespace) before their containers start.
  bool ManageVolumes = false;
  std::string LogDirectory = "/var/log/";       // served at "/logs/"
  std::string CgroupfsRoot = "/sys/fs/cgroup";  // what the statistics read
  // The kernel's message log the OOM watcher follows; empty: no watcher.
  std::string KernelMessages = oomwatcher::kDefaultKernelMessages;
  // The packet filter the agent keeps its marking chains in (when the
  // configuration asks for them).
  netutil::IPTablesHost IPTables;
  // The machine's identity files, and the /proc its boot ID, memory and
  // processors are read under (the statistics collector's machine record).
  std::string MachineIDFile = "/etc/machine-id";
  std::string SystemUUIDFile = "/sys/class/dmi/id/product_uuid";
  std::string MachineProcRoot = "/proc";
  // Where the host tells whether AppArmor is on and which profiles it has.
  security::apparmor::HostPaths AppArmor;
  // NodeIP is the configuration's (checked against the host's interfaces)
  // rather than the one the host chose.
  bool NodeIPGiven = false;
  // The node's provider ID as given; empty: the cloud's, if any.
  std::string ProviderID;
  // The host's own name (its host-name label, "Hostname" address and, with
  // no cloud, external ID); empty: NodeName. A cloud may name the node
  // otherwise.
  std::string Hostname;
  // The API server's user names at the server: its relayed streams count
  // against a share of their own (server/stream_limits.h).
  std::set<std::string> StreamRelayUsers;
  // What the server holds at most of answers its clients have not read.
  size_t HeldAnswerBytes = size_t{512} << 20;

  // Hostname, else NodeName.
  const std::string& HostName() const { return Hostname.empty() ? NodeName : Hostname; }
};

// A container's reason while no runtime instance of it exists.
inline constexpr char kContainerCreating[] = "ContainerCreating";
inline constexpr char kPodInitializing[] = "PodInitializing";

class CorvletHost;

// One pod of a run-once manifest: no error when it runs (or was refused).
struct RunPodResult {
  pod::PodPtr Pod;
  base::Status Err;
};

class Corvlet {
 public:
  // Builds the managers and starts the pod sources (they run until `stop`).
  static base::Result<std::unique_ptr<Corvlet>> New(const CorvletConfiguration& config, CorvletDeps deps,
                                                    NodeOptions node, std::stop_token stop);
  ~Corvlet();

  // Records the agent's start on its node (a Normal "Starting" event).
  void BirthCry();
  // The container and image clean-up loops, until `stop`: started right
  // after the agent is made, in run-once mode too. None without a runtime.
  void StartGarbageCollection(std::stop_token stop);
  // Starts the main loop, the status manager and the node's heartbeat,
  // which run until `stop` (the main loop also until the end of the update
  // queue) or EndLoops. The main loop holds no thread of its own: its
  // turns run on the periodic pool, woken by each update and by its
  // housekeeping timer, one at a time. Once.
  void Start(std::stop_token stop);
  // Ends what Start started, waiting for a run under way. Idempotent; the
  // destructor calls it.
  void EndLoops();
  // Start, then waits for `stop` and ends the loops.
  void Run(std::stop_token stop);
  // Run-once mode: starts the pods of the first manifest update (waited for
  // 1 s) and returns once each runs, or the pods that did not.
  base::Result<std::vector<RunPodResult>> RunOnce(std::stop_token stop,
                                                  std::chrono::milliseconds first_delay = std::chrono::seconds(1));
  // True once RunOnce took its manifest: its pods were started, whatever
  // the outcome, so the pass must not be run again.
  bool RunOnceTookManifest() const { return run_once_took_manifest_.load(); }
  // Serves HTTPS on `address:port` (port 0: any) on the event loops until
  // `stop` or until accepting fails for good, then runs `on_end` with OK or
  // the failure; dropping the result stops the server and waits for it.
  // Fails when it cannot listen; `bound` gets the port once listening.
  base::Result<std::unique_ptr<base::http::Serving>> ListenAndServe(const std::string& address, int port,
                                                                    std::stop_token stop,
                                                                    std::function<void(int)> bound = {},
                                                                    std::function<void(base::Status)> on_end = {});

  // The read-only server: plain HTTP, no authentication.
  base::Result<std::unique_ptr<base::http::Serving>> ListenAndServeReadOnly(
      const std::string& address, int port, std::stop_token stop, std::function<void(base::Status)> on_end = {});

  // The configuration the agent runs with (its own copy).
  const CorvletConfiguration& GetConfiguration() const { return config_; }
  pod::Manager& PodManager() { return *pods_; }
  secret::Manager& SecretManager() { return *secrets_; }
  configmap::Manager& ConfigMapManager() { return *configmaps_; }
  // The node as the API server last showed it (followed, else as last
  // posted); null before it is known.
  std::shared_ptr<const v1::Node> GetNode() const;
  // GetNode's node, else (not known yet, or no API server) the node the
  // agent would register.
  std::shared_ptr<const v1::Node> GetNodeAnyWay();
  // GetNodeAnyWay's node's host address: its first InternalIP, else its
  // first ExternalIP address.
  base::Result<std::string> HostIPAnyWay();
  status::Manager& StatusManager() { return *statuses_; }
  const std::string& NodeName() const { return node_.NodeName; }
  const std::string& HostName() const { return node_.HostName(); }

  // The runtime the pods run on; null when none was set.
  container::Runtime* Runtime() const { return pod_runtime_ ? pod_runtime_->Runtime() : nullptr; }

  // The status the agent gives a pod without a runtime: every container
  // waiting to be created.
  v1::PodStatus GeneratePodStatus(const v1::Pod& pod) const;

  // What keeps the node from being ready: the runtime's, then the
  // network's errors (both empty without a runtime).
  std::vector<std::string> RuntimeErrors() const;
  std::vector<std::string> NetworkErrors() const;

  // The statistics collector's machine record, kept after the first
  // success (machine_info.cc); and the root file system's record likewise.
  base::Result<statscollector::MachineInfo> GetCachedMachineInfo() { return machine_.GetCachedMachineInfo(); }
  base::Result<statscollector::FsInfo> GetCachedRootFsInfo() { return machine_.GetCachedRootFsInfo(); }
  // Whether the image or the root file system has less free space than
  // LowDiskSpaceThresholdMB; a failed check counts as enough space.
  bool IsOutOfDisk() { return machine_.IsOutOfDisk(); }

  // Handlers added after the agent's own, asked in the order added: whether
  // a new pod may run here, whether a pod is due for a sync on the loop's
  // tick, and whether a pod must be evicted. For use while the agent is
  // built (its Options): they are read without a lock afterwards. Without a
  // pod runtime nothing syncs pods, and the two sync handlers are not kept.
  void AddPodAdmitHandler(std::shared_ptr<lifecycle::PodAdmitHandler> h) { admission_.AddPodAdmitHandler(std::move(h)); }
  void AddPodSyncLoopHandler(std::shared_ptr<lifecycle::PodSyncLoopHandler> h) {
    if (pod_runtime_) pod_runtime_->AddPodSyncLoopHandler(std::move(h));
  }
  void AddPodSyncHandler(std::shared_ptr<lifecycle::PodSyncHandler> h) {
    if (pod_runtime_) pod_runtime_->AddPodSyncHandler(std::move(h));
  }

 private:
  friend class CorvletHost;  // the server's view of the agent (server_host.cc)
  friend class CorvletTestPeer;  // the sync loop's steps, driven by its tests
  Corvlet(const CorvletConfiguration& config, CorvletDeps deps, NodeOptions node);
  base::Status StartSources(std::stop_token stop);
  // The containers' environment: the service cache (followed until `stop`),
  // the config-map and secret managers and the node.
  envvars::EnvironmentDeps MakeEnvironmentDeps(std::stop_token stop);
  // The volume manager (runtime_modules.cc) and the hooks pods use; its
  // loops start once the runtime exists.
  base::Result<VolumeHooks> NewVolumes();
  void StartVolumes(std::stop_token stop);
  // Both leave the pods still to handle at `stop`: each may write to the
  // API server (a static pod's mirror), and thousands would outlast the stop.
  void HandleUpdate(const types::PodUpdate& u, std::stop_token stop);
  // `start`: when the batch that holds the pod began to be handled (a
  // failed sync is timed from it).
  void SyncPod(const pod::PodPtr& pod, types::SyncPodType type, base::clock::SteadyTime start);
  void RemovePod(const pod::PodPtr& pod);
  base::Status Housekeeping(std::stop_token stop);
  void CleanupBandwidthLimits();
  // Keeps the plug-in's health as the runtime state's network state; without
  // a plug-in nothing is stored.
  void SyncNetworkStatus(network::NetworkPlugin* plugin);
  // The root, pods and plug-ins directories.
  base::Status SetupDataDirs() const;
  // Where the runtime links container logs (a failure is only logged).
  void MakeContainerLogsDir() const;
  // The runtime's health check (every 5 s, on the periodic pool until
  // `stop` or the loop's end), and the modules that wait for the runtime's
  // first ready answer. `pod_loops`: with the pod runtime's relisting and
  // sync loops (not in run-once mode).
  std::unique_ptr<machinery::util::wait::Periodic> StartRuntimeLoop(std::stop_token stop);
  // One turn of the main loop: an update, then housekeeping when due; true
  // when it took an update (more may wait).
  bool SyncTurn(std::stop_token stop);
  // The main loop's timer: its next housekeeping, or the end of a hold.
  void WakeSyncIn(std::chrono::steady_clock::duration d);
  void MarkLoopEntry();
  void UpdateRuntimeUp(std::stop_token stop, bool pod_loops);
  void PodsUnknown();
  base::Status InitializeRuntimeDependentModules(std::stop_token stop, bool pod_loops);
  std::vector<std::shared_ptr<const v1::Pod>> ActivePods() const;
  v1::ObjectReference NodeRef() const;
  std::vector<v1::Secret> GetPullSecretsForPod(const v1::Pod& pod);
  void HandleMirrorPod(const v1::Pod& mirror, base::clock::SteadyTime start);
  // A status-only update: the records change, no worker runs.
  void HandlePodReconcile(const std::vector<pod::PodPtr>& pods);
  // The pods still to run or to finish running; housekeeping kills the rest.
  std::vector<pod::PodPtr> NonTerminatedPods() const;
  base::Status RunPodOnce(const pod::PodPtr& pod, std::chrono::milliseconds delay, std::stop_token stop);
  base::http::Handler Handlers(bool secure);
  base::Result<std::unique_ptr<base::http::Serving>> Serve(const std::string& address, int port, bool secure,
                                                           std::stop_token stop, std::function<void(int)> bound,
                                                           std::function<void(base::Status)> on_end);

  CorvletConfiguration config_;
  CorvletDeps deps_;
  NodeOptions node_;
  std::unique_ptr<config::PodConfig> pod_config_;
  std::unique_ptr<config::SourcesReady> sources_ready_;
  std::shared_ptr<secret::Manager> secrets_;
  std::shared_ptr<configmap::Manager> configmaps_;
  std::unique_ptr<ServiceCache> services_;  // outlives the runtime
  std::unique_ptr<NodeCache> node_cache_;   // null: not followed
  std::unique_ptr<pod::Manager> pods_;
  std::unique_ptr<status::Manager> statuses_;
  std::unique_ptr<config::SourceFile> file_source_;
  std::unique_ptr<config::SourceURL> url_source_;
  std::unique_ptr<config::SourceApiserver> api_source_;
  std::unique_ptr<volumes::AgentVolumes> volumes_;
  std::unique_ptr<PodRuntime> pod_runtime_;
  std::unique_ptr<oomwatcher::OOMWatcher> oom_watcher_;  // once the runtime is up
  // When the main loop last started an iteration (ns since the epoch; 0:
  // not yet), for the server's sync-loop health check.
  std::atomic<int64_t> loop_entry_ns_{0};
  std::unique_ptr<CorvletHost> host_;  // built with the first server
  std::once_flag host_once_;
  CorvletHost& Host();
  std::unique_ptr<podsync::RuntimeState> runtime_state_;
  std::once_flag modules_once_;
  std::atomic<bool> run_once_took_manifest_{false};
  // What new pods pass before they start (pod_admission.h).
  PodAdmission admission_;
  // The machine and root file-system records (machine_info.h).
  MachineRecords machine_;
  // The node's registration, heartbeat, cloud and node as posted
  // (node_status.h).
  NodeStatusKeeper node_status_;
  // What Start started (EndLoops ends them). The main loop's turns are
  // shared with the update queue's and the timer's callbacks.
  std::vector<std::unique_ptr<machinery::util::wait::Periodic>> loops_;
  std::jthread util_chains_;
  std::shared_ptr<base::SerialTurns> sync_;
  // The main loop's time and its wake-ups.
  base::clock::Clock& loop_clock_ = base::clock::RealClock::Get();
  std::unique_ptr<base::clock::Timer> sync_timer_;
  std::optional<std::stop_callback<std::function<void()>>> end_updates_;
  // The main loop's turns' own.
  std::chrono::steady_clock::time_point next_housekeeping_, held_until_;
  bool sync_ended_ = false;
};

}  // namespace unicorv::pkg::corvlet
