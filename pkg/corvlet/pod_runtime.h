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
#include "base/serial_turns.h"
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
#include "pkg/corvlet/pod_dispatch.h"
#include "pkg/corvlet/pod_runtime_options.h"
#include "pkg/corvlet/runopts/runopts.h"

namespace unicorv::pkg::corvlet {

namespace v1 = ::unicorv::pkg::api::v1;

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
  // The container and image clean-up loops, until `stop` or Stop: started
  // once, as soon as the agent exists, in run-once mode too (they sync no
  // pod).
  void StartGarbageCollection(std::stop_token stop);
  // Instead of Start, for a run-once pass that syncs its pods itself: only
  // what a sync needs (the GPU manager), no loop that would sync them too.
  void StartForPass();
  void Stop();

  container::Runtime* Runtime();
  // The pod range the runtime took when it was built (empty: none, or an
  // external runtime that refused it); a later range goes to UpdatePodCIDR.
  const std::string& PodCIDR() const { return pod_cidr_; }
  // The agent's own network plug-in: the app-container back end's; null
  // when the runtime shim holds the plug-in.
  network::NetworkPlugin* AgentNetworkPlugin() const;
  // The engine the shim runs on (the statistics read its containers).
  devedaruza::libdocker::Interface* Engine() const { return engine_.get(); }
  // The app-container back end's data directory; empty without that back end.
  std::string RktDataDir() const;
  // Whether containers' logs are read from the engine: its log driver
  // writes no files the runtime reads.
  bool EngineLogs() const { return engine_logs_; }
  base::Status EngineContainerLogs(const container::ContainerID& id, const v1::PodLogOptions& opts,
                                   machinery::util::framer::Writer& out, machinery::util::framer::Writer& err);
  // A pod (not a mirror pod) to converge now; a terminated one gets no
  // worker (pod_dispatch.h). `start`: when its update began to be handled.
  void SyncPod(const pod::PodPtr& pod, types::SyncPodType type,
               std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now()) {
    dispatch_->SyncPod(pod, type, start);
  }
  // A status-only change of the pod: an evicted pod's dead containers go.
  void ReconcilePod(const v1::Pod& pod) { dispatch_->ReconcilePod(pod); }
  // A pod gone from the configuration: its worker is forgotten and what
  // runs of it is killed, once every pod source is ready (else an error, and
  // housekeeping kills it later); its probes go either way. "pod not found"
  // when nothing of it runs.
  base::Status RemovePod(const pod::PodPtr& pod);
  // Kills what runs without a pod that wants it; the runtime's listing
  // error when it cannot say what runs.
  base::Status Housekeeping(const std::vector<pod::PodPtr>& pods);
  // The containers' restart back-off, for tests.
  client::util::flowcontrol::Backoff& RestartBackoff() { return *container_backoff_; }
  // Whether nothing of the pod runs any more (the status cache's view).
  bool PodResourcesAreReclaimed(const v1::Pod& pod, const v1::PodStatus& status) const;
  // Drops the shaper's limits that no running pod of `pods` needs; a pod the
  // status manager has no status for is judged by the runtime's view.
  base::Status CleanupBandwidthLimits(const std::vector<v1::Pod>& pods);
  // The runtime's streaming URLs (the agent's "/cri/" path).
  // An external runtime streams itself: nothing is served here.
  void ServeStreaming(base::http::ServerRequest& r, base::http::ResponseWriter& w, std::shared_ptr<void> hold = nullptr);
  // One sync of the pod outside its worker (run-once mode).
  base::Status SyncNow(const podworkers::SyncPodOptions& o) { return syncer_->Sync(o); }
  // The runtime's own health answer, and the event generator's.
  base::Result<container::RuntimeStatus> RuntimeStatus();
  base::Status PLEGHealthy() const { return pleg_->Healthy(); }
  // Handlers the tick asks whether a pod is due, and the status generation
  // whether it must go; the active deadline first, then those added, in
  // order. Added only while the agent is built: read without a lock after.
  void AddPodSyncLoopHandler(std::shared_ptr<lifecycle::PodSyncLoopHandler> h) { sync_loop_handlers_.Add(std::move(h)); }
  void AddPodSyncHandler(std::shared_ptr<lifecycle::PodSyncHandler> h) { sync_handlers_.Add(std::move(h)); }
  // The refusal of new pods under pressure (admits all before Start).
  eviction::Manager& Eviction();
  // Kills a pod through its worker with the given final status and waits for
  // it (eviction, critical pod preemption).
  const eviction::KillPodFunc& KillPodNow() const;
  bool UnderMemoryPressure();
  bool UnderDiskPressure();
  // The pods whose syncs wait for the runtime to be healthy again.
  std::set<std::string> HeldSyncs() const { return held_.HeldSyncs(); }
  // The liveness verdicts the loop's liveness turns read.
  prober::results::Manager& LivenessResults() { return *liveness_; }
  // The GPUs the node offers (none without the GPU manager).
  api::ResourceList GPUCapacity() { return gpu_->Capacity(); }
  // The node's images as last listed, for the node status.
  std::vector<container::Image> ImageList();

 private:
  PodRuntime(PodRuntimeOptions opts, PodRuntimeDeps deps);
  base::Status BuildDockerRuntime();
  base::Status BuildRuntimeManager();
  base::Status GetRuntimeAndImageServices();
  base::Status BuildRktRuntime();
  static base::Result<std::unique_ptr<PodRuntime>> FinishNew(std::unique_ptr<PodRuntime> r);
  // Each turn reads up to kTurnItems queued items and returns true when
  // more wait, so the loops take a pool thread only while there is work.
  bool EventTurn(std::stop_token stop);
  void Tick();
  // A failed liveness verdict syncs its pod at once; the
  // queue is read so the probes never wait on it.
  bool LivenessTurn(std::stop_token stop);
  // The pods due on this tick: those the work queue holds and those past
  // their active deadline.
  std::vector<pod::PodPtr> PodsToSync();
  bool RuntimeHealthy() const { return !d_.RuntimeHealthy || d_.RuntimeHealthy(); }
  // Syncs and cleans up what came while the runtime was unhealthy.
  void ReleaseHeld();
  // The active deadline handler, and the status generation's walk of the
  // sync handlers.
  void BuildSyncHandlers(podsync::Deps& sd);
  base::Status DeletePod(const pod::PodPtr& pod);
  void CleanupPodCgroups(const std::set<std::string>& active);
  // The volume manager still has a volume of the pod mounted.
  bool PodVolumesExist(const std::string& uid) const;
  void CleanupPodDirs(const std::vector<container::PodPtr>& running);
  void CleanUpContainersInPod(const std::string& uid, const std::string& container_id);
  // The caller's stop ends the runtime's threads (the first one given).
  void Follow(std::stop_token stop);

  PodRuntimeOptions o_;
  PodRuntimeDeps d_;
  std::shared_ptr<devedaruza::libdocker::Interface> engine_;
  bool engine_logs_ = false;
  std::string pod_cidr_;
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
  lifecycle::PodSyncLoopHandlers sync_loop_handlers_;
  lifecycle::PodSyncHandlers sync_handlers_;
  std::unique_ptr<podworkers::PodWorkers> workers_;
  std::unique_ptr<podworkers::PodKiller> killer_;
  podworkers::HeldWork held_;
  std::unique_ptr<pleg::GenericPLEG> pleg_;
  std::unique_ptr<podworkers::PodContainerDeletor> deletor_;
  std::unique_ptr<PodDispatch> dispatch_;  // over the workers, probes, cache and deletor
  std::shared_ptr<const cm::PodContainerManager> pod_cgroups_;
  std::unique_ptr<SourcesReadyAdapter> sources_ready_;
  std::unique_ptr<container::ContainerGC> container_gc_;
  // Images, eviction (pod_reclaim.h).
  std::unique_ptr<PodReclaim> reclaim_;
  std::atomic<bool> started_ = false;
  std::atomic<bool> pass_only_ = false;
  podworkers::KeyedRunner cgroup_removals_;
  std::stop_source stop_;
  // The caller's stop ends the run's threads as well.
  std::optional<std::stop_callback<std::function<void()>>> follow_;
  // The readers of the lifecycle events and the liveness verdicts, on the
  // periodic pool; shared with the producers' callbacks, which outlive Stop.
  std::vector<std::shared_ptr<base::SerialTurns>> turns_;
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
