#include "pkg/corvlet/pod_runtime.h"

#include <fmt/format.h>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "pkg/corvlet/devedaruza/libdocker/client.h"
#include "pkg/corvlet/lifecycle/handlers.h"
#include "pkg/corvlet/netutil/network_util.h"
#include "pkg/corvlet/network/corvnet/corvnet.h"
#include "pkg/corvlet/pod_gpu.h"
#include "pkg/corvlet/pod_reclaim.h"
#include "pkg/corvlet/podsync/cleanup.h"
#include "pkg/corvlet/podsync/orphaned_dirs.h"
#include "pkg/corvlet/remote/remote.h"
#include "pkg/corvlet/rkt_backend.h"
#include "pkg/corvlet/podsync/reclaimed.h"
#include "pkg/corvlet/util/format/format.h"
#include "pkg/credentialprovider/install/install.h"
#include "pkg/credentialprovider/provider.h"

namespace unicorv::pkg::corvlet {
namespace {

using base::strings::Quote;
namespace format = ::unicorv::pkg::corvlet::util::format;

constexpr auto kSyncTick = std::chrono::seconds(1);
// Items a reader's turn takes before it lets the pool's other work run.
constexpr size_t kTurnItems = 64;
constexpr char kDefaultDockerEndpoint[] = "unix:///var/run/docker.sock";

// Any handler that wants the pod synced makes it due.
bool ShouldSync(const lifecycle::PodSyncLoopHandlers& handlers, const v1::Pod& pod) {
  for (const auto& h : handlers.Handlers()) {
    if (h->ShouldSync(pod)) return true;
  }
  return false;
}

}  // namespace

network::NoopOptions NoopOptions(const PodRuntimeOptions& o) {
  network::NoopOptions n;
  n.sysctl = ::unicorv::pkg::util::sysctl::New(o.ProcSys);
  n.modprobe = o.Modprobe;
  n.sys_net = o.SysVirtualNet;
  return n;
}

std::vector<std::shared_ptr<network::NetworkPlugin>> ProbeAgentNetworkPlugins(const PodRuntimeOptions& o) {
  if (o.NetworkPluginName.empty()) return {};
  network::corvnet::Options co;
  if (!o.CorvnetAddressStore.empty()) co.address_store = o.CorvnetAddressStore;
  co.plugin_timeout = o.RequestTimeout;
  return network::corvnet::ProbeWithCNI(o.CNIConfDir, o.CNIBinDir,
                                        o.RootDirectory.empty() ? "" : o.RootDirectory + "/cni/cache", std::move(co));
}

namespace {

// The host of a plug-in chosen only to be checked: no pod is ever set up
// through it.
class CheckedPluginHost final : public network::Host {
 public:
  base::Result<std::string> GetNetNS(const std::string&) override {
    return base::FailedPrecondition("the external runtime networks its own pods");
  }
  base::Result<std::vector<network::PortMapping>> GetPodPortMappings(const std::string& id) override {
    return network::NoopPortMappingGetter::GetPodPortMappings(id);
  }
  container::Runtime* GetRuntime() override { return nullptr; }
  bool SupportsLegacyFeatures() override { return false; }
};

// An external runtime networks its pods itself, but the agent's plug-in is
// still chosen and started: a name that is no plug-in fails the agent, and
// the no-op plug-in's start-up (the bridge netfilter settings) is made.
base::Status StartAgentNetworkPlugin(const PodRuntimeOptions& o) {
  CheckedPluginHost host;
  auto sel = network::InitNetworkPlugin(ProbeAgentNetworkPlugins(o), o.NetworkPluginName, &host, o.HairpinMode,
                                        o.NonMasqueradeCIDR, o.NetworkPluginMTU, NoopOptions(o));
  return sel.status;
}

// The shim's pod network from the agent's settings.
void SetNetworkOptions(const PodRuntimeOptions& o, devedaruza::DockerServiceOptions& so) {
  so.network_plugin_name = o.NetworkPluginName;
  so.cni_conf_dir = o.CNIConfDir;
  so.cni_bin_dir = o.CNIBinDir;
  so.network_plugin_mtu = o.NetworkPluginMTU;
  so.hairpin_mode = o.HairpinMode;
  so.non_masquerade_cidr = o.NonMasqueradeCIDR;
  so.pod_cidr = o.PodCIDR;
  so.corvnet_address_store = o.CorvnetAddressStore;
  so.cni_plugin_timeout = o.RequestTimeout;
  so.noop = NoopOptions(o);
  // CNI results are the agent's state.
  if (!o.RootDirectory.empty()) so.cni_cache_dir = o.RootDirectory + "/cni/cache";
}

}  // namespace

PodRuntime::PodRuntime(PodRuntimeOptions opts, PodRuntimeDeps deps) : o_(std::move(opts)), d_(std::move(deps)) {}

PodRuntime::~PodRuntime() { Stop(); }

void PodRuntime::Stop() {
  stop_.request_stop();
  follow_.reset();
  for (const auto& t : turns_) t->Close();  // each waits for its turn under way
  turns_.clear();
  loops_.clear();  // each waits for its run under way
  // Workers first (they call the manager), then the relisting, then the
  // socket and the service under it.
  started_ = false;
  reclaim_.reset();
  workers_.reset();
  killer_.reset();
  probes_.reset();
  pleg_.reset();
  runtime_ = nullptr;
  if (rkt_) rkt_->StopRuntime();
  deletor_.reset();
  manager_.reset();
  remote_images_.reset();
  remote_runtime_.reset();
  if (server_) server_->Stop();
  server_.reset();
  service_.reset();
}

base::Result<std::unique_ptr<PodRuntime>> PodRuntime::New(PodRuntimeOptions opts, PodRuntimeDeps deps) {
  std::unique_ptr<PodRuntime> r(new PodRuntime(std::move(opts), std::move(deps)));
  const PodRuntimeOptions& o = r->o_;
  r->liveness_ = std::make_shared<prober::results::Manager>();
  r->layout_ = std::make_unique<dirs::Layout>(o.RootDirectory);
  r->gpu_ = gpu::NewStub();
  r->helper_ = NewRuntimeHelper(o, r->layout_.get(), r->d_.Recorder, r->d_.Volumes, r->d_.Containers,
                                [p = r.get()] { return p->gpu_.get(); }, r->d_.Environment, r->d_.HostPathClaim);
  r->image_backoff_ =
      std::make_unique<client::util::flowcontrol::Backoff>(std::chrono::seconds(10), std::chrono::seconds(300));
  r->container_backoff_ = std::make_unique<client::util::flowcontrol::Backoff>(
      std::chrono::seconds(10), std::chrono::seconds(300), r->d_.BackoffClock);
  // The shim and the app-container plug-in take the configured pod range
  // as they are built.
  if (!o.Remote) r->pod_cidr_ = o.PodCIDR;
  UNICORV_RETURN_IF_ERROR(o.Rkt ? r->BuildRktRuntime() : r->BuildDockerRuntime());
  UNICORV_ASSIGN_OR_RETURN(auto gpus, NewEngineGPUManager(r->engine_, r->d_.ActivePods, o.GPUDeviceRoot));
  if (gpus) r->gpu_ = std::move(gpus);
  return FinishNew(std::move(r));
}

network::NetworkPlugin* PodRuntime::AgentNetworkPlugin() const { return rkt_ ? rkt_->Plugin() : nullptr; }

base::Status PodRuntime::BuildRktRuntime() {
  UNICORV_ASSIGN_OR_RETURN(rkt_, RktBackend::New(o_, {.Helper = helper_.get(),
                                                      .Recorder = d_.Recorder,
                                                      .CorvClient = d_.CorvClient,
                                                      .Pods = d_.Pods,
                                                      .Liveness = liveness_,
                                                      .ImageBackoff = image_backoff_.get(),
                                                      .Stop = d_.Stop}));
  runtime_ = rkt_->Runtime();
  probes_ = std::make_unique<prober::Manager>(d_.ProbeStatus, liveness_, rkt_->NewProber());
  return base::OkStatus();
}

// Whether every pod source has been seen, as the container collector asks.
class SourcesReadyAdapter final : public container::SourcesReadyProvider {
 public:
  explicit SourcesReadyAdapter(std::function<bool()> f) : f_(std::move(f)) {}
  bool AllReady() override { return f_ && f_(); }

 private:
  std::function<bool()> f_;
};

// The agent's pod cgroups, sources and admission as its deps give them,
// and this runtime's own view: its relist and its network plug-in.
class PodRuntime::SyncViews final : public podsync::PodCgroups, public podsync::PodSources, public podsync::RuntimeView {
 public:
  explicit SyncViews(PodRuntime& r) : r_(r) {}
  std::unique_ptr<cm::PodContainerManager> NewPodContainerManager() override {
    return r_.d_.Containers->NewPodContainerManager();
  }
  base::Status UpdateQOSCgroups() override { return r_.d_.Containers->UpdateQOSCgroups(); }
  std::vector<v1::Secret> PullSecrets(const v1::Pod& pod) override {
    return r_.d_.PullSecrets ? r_.d_.PullSecrets(pod) : std::vector<v1::Secret>{};
  }
  lifecycle::PodAdmitResult SoftAdmit(const v1::Pod& pod) override {
    return r_.d_.SoftAdmit ? r_.d_.SoftAdmit(pod) : lifecycle::PodAdmitResult{.Admit = true};
  }
  std::vector<std::string> NetworkErrors() override {
    return r_.d_.NetworkErrors ? r_.d_.NetworkErrors() : std::vector<std::string>{};
  }
  std::optional<container::PodStatus> RelistedStatus(const std::string& uid) override {
    // A pass's relists would fill the event channel no loop reads, and
    // stall once it is full.
    if (!r_.pleg_ || r_.pass_only_) return std::nullopt;
    // Pod workers that start containers at once share a pass.
    r_.pleg_->RelistAfter(r_.pleg_->PassesBegun());
    container::CachedStatus c = r_.cache_->Get(uid);
    if (!c.Error.ok() || !c.Status) return std::nullopt;
    return *c.Status;
  }
  // The agent shapes unless the pods' network plug-in does: its own (the
  // app-container road's) or the in-process shim's (corvnet shapes, the
  // others do not). With no shaper of its own the agent then says so on
  // each pod that asks for limits.
  bool ShapingEnabled() override {
    if (network::NetworkPlugin* plugin = r_.AgentNetworkPlugin()) return netutil::ShapingEnabled(plugin);
    return !r_.service_ || !r_.service_->NetworkCapabilities().contains(network::kShapingCapability);
  }

 private:
  PodRuntime& r_;
};

void PodRuntime::ServeStreaming(base::http::ServerRequest& r, base::http::ResponseWriter& w,
                                std::shared_ptr<void> hold) {
  if (service_) {
    service_->ServeHTTP(r, w, std::move(hold));
    return;
  }
  base::http::Response res{base::http::bh::status::not_found, 11};
  res.body() = "404 page not found\n";
  (void)w.Send(std::move(res));
}

// The in-process shim on the engine (not for an external runtime) and the
// runtime manager over the runtime's socket.
base::Status PodRuntime::BuildDockerRuntime() {
  PodRuntime* r = this;
  const PodRuntimeOptions& o = o_;
  if (o.Remote) {
    UNICORV_RETURN_IF_ERROR(StartAgentNetworkPlugin(o));
    UNICORV_RETURN_IF_ERROR(GetRuntimeAndImageServices());
    UNICORV_RETURN_IF_ERROR(BuildRuntimeManager());
    // An external runtime learns the node's pod range only when asked; one
    // that refuses keeps none, and the node's next range asks again.
    if (!o.PodCIDR.empty()) {
      netutil::UpdatePodCIDR(&r->pod_cidr_, o.PodCIDR, nullptr,
                             [r](const std::string& cidr) { return r->runtime_->UpdatePodCIDR(cidr); });
    }
    return base::OkStatus();
  }
  // The engine and the shim on it.
  UNICORV_ASSIGN_OR_RETURN(auto client, devedaruza::libdocker::ConnectToDocker(o.DockerEndpoint, o.RequestTimeout,
                                                                                 o.PullProgressDeadline));
  r->engine_ = client;
  devedaruza::DockerServiceOptions so;
  so.seccomp_profile_root = o.SeccompProfileRoot;
  so.pod_sandbox_image = o.SandboxImage;
  so.cgroup_driver = o.CgroupDriver;
  so.root_directory = o.ShimRootDirectory;
  so.disable_shared_pid = o.DisableSharedPID;
  SetNetworkOptions(o, so);
  // The engine processes' pid files are the default engine's: another
  // engine (a test bed's, the in-memory one) is not theirs to adjust.
  so.manage_engine_processes = o.DockerEndpoint == kDefaultDockerEndpoint;
  so.engine_processes.cgroups_name = o.RuntimeCgroups;
  so.exec_handler = o.ExecHandler;
  // The streaming server's URLs lie under the agent's "/cri/" path.
  so.streaming = server::streaming::DefaultStreamingConfig();
  so.streaming->BaseURL = "/cri/";
  so.streaming->StreamIdleTimeout = o.StreamingIdleTimeout;
  // A dial waits for its turn behind its owner's, each at most the
  // engine's time-out; past that it ends as an engine call timed out.
  so.streaming->DialTurnTimeout = o.RequestTimeout;
  so.streaming->DialTurnError = devedaruza::libdocker::OperationTimeout();
  UNICORV_ASSIGN_OR_RETURN(r->service_, devedaruza::DockerService::New(client, so));
  UNICORV_RETURN_IF_ERROR(r->service_->Start());
  // The in-process runtime serves images on its runtime endpoint.
  UNICORV_V(5)("RemoteRuntimeEndpoint: {}, RemoteImageEndpoint: {}", Quote(o.RuntimeEndpoint),
               Quote(o.RuntimeEndpoint));
  UNICORV_V(2)("Starting the GRPC server for the docker CRI shim.");
  r->server_ = std::make_unique<devedaruza::DockerServer>(o.RuntimeEndpoint, r->service_.get());
  UNICORV_RETURN_IF_ERROR(r->server_->Start());
  UNICORV_ASSIGN_OR_RETURN(bool files, devedaruza::IsCRISupportedLogDriver(*client, {}));
  r->engine_logs_ = !files;
  if (r->engine_logs_) base::LogInfo("The engine's log driver writes no log files: container logs are read from it");

  // The manager over the socket.
  UNICORV_RETURN_IF_ERROR(GetRuntimeAndImageServices());
  return BuildRuntimeManager();
}

// The clients of the runtime and image services; the image service is the
// runtime's endpoint unless one of its own is set. The first error leaves
// neither.
base::Status PodRuntime::GetRuntimeAndImageServices() {
  const PodRuntimeOptions& o = o_;
  UNICORV_ASSIGN_OR_RETURN(auto runtime_client, remote::NewRemoteRuntimeService(o.RuntimeEndpoint, o.RequestTimeout));
  UNICORV_ASSIGN_OR_RETURN(auto image_client,
                           remote::NewRemoteImageService(o.ImageEndpoint.empty() ? o.RuntimeEndpoint : o.ImageEndpoint,
                                                         o.RequestTimeout, stop_.get_token()));
  remote_runtime_ = std::move(runtime_client);
  remote_images_ = std::move(image_client);
  return base::OkStatus();
}

// The runtime manager over the runtime and image services.
base::Status PodRuntime::BuildRuntimeManager() {
  PodRuntime* r = this;
  const PodRuntimeOptions& o = o_;
  UNICORV_RETURN_IF_ERROR(
      credentialprovider::install::RegisterBuiltinProvidersOnce(credentialprovider::install::ProcessSettings()));
  r->credentials_ = credentialprovider::install::NewPullCredentials(credentialprovider::NewDockerKeyring(r->d_.Stop));
  corvruntime::ManagerOptions mo;
  mo.Recorder = r->d_.Recorder.get();
  mo.Helper = r->helper_.get();
  mo.Credentials = r->credentials_.get();
  mo.ImageBackoff = r->image_backoff_.get();
  mo.SerializeImagePulls = o.SerializeImagePulls;
  mo.RegistryPullQPS = o.RegistryPullQPS;
  mo.RegistryBurst = o.RegistryBurst;
  mo.CPUCFSQuota = o.CPUCFSQuota;
  mo.RuntimeService = r->remote_runtime_.get();
  mo.ImageService = r->remote_images_.get();
  mo.PodLogsRoot = o.PodLogsRoot;
  mo.ContainerLogsDir = o.ContainerLogsDir;
  mo.Liveness = r->liveness_.get();
  // Burstable containers' OOM scores are scaled to the machine's memory.
  if (r->d_.Containers) {
    auto cap = r->d_.Containers->GetCapacity();
    if (auto it = cap.find("memory"); it != cap.end()) mo.Machine.MemoryCapacity = it->second.Value();
  }
  pod::Manager* pods = r->d_.Pods;
  mo.PodExists = [pods](const std::string& uid) { return pods->GetPodByUID(uid) != nullptr; };
  mo.MakeHookRunner = [](container::ContainerCommandRunner* runner) -> std::shared_ptr<container::HandlerRunner> {
    // The manager, still being built, hands itself in: it is the runtime the
    // hooks read statuses from, and it owns the hook runner, so no ownership.
    std::shared_ptr<container::ContainerCommandRunner> unowned(std::shared_ptr<void>(), runner);
    return std::make_shared<lifecycle::HandlerRunner>(
        unowned, lifecycle::RuntimeStatusProvider(dynamic_cast<container::Runtime*>(runner)));
  };
  UNICORV_ASSIGN_OR_RETURN(auto manager, corvruntime::NewCorvGenericRuntimeManager(std::move(mo)));
  r->manager_ = std::move(manager);
  struct Keep {
    std::shared_ptr<apis::cri::RuntimeService> runtime;
    std::shared_ptr<apis::cri::ImageManagerService> images;
    std::shared_ptr<corvruntime::CorvGenericRuntime> manager;
    std::shared_ptr<prober::results::Manager> liveness;
  };
  auto keep = std::make_shared<Keep>(Keep{r->remote_runtime_, r->remote_images_, r->manager_, r->liveness_});
  prober::ProberDeps pd;
  pd.runner = std::shared_ptr<container::ContainerCommandRunner>(keep, keep->manager.get());
  pd.refs = r->manager_->RefManager();
  pd.recorder = r->d_.Recorder;
  r->probes_ = std::make_unique<prober::Manager>(r->d_.ProbeStatus, r->liveness_, prober::NewProber(std::move(pd)));
  r->runtime_ = r->manager_.get();
  return base::OkStatus();
}

// What runs the pods whatever the runtime: the status cache, the pod
// workers, the killer and the relisting.
base::Result<std::unique_ptr<PodRuntime>> PodRuntime::FinishNew(std::unique_ptr<PodRuntime> r) {
  const PodRuntimeOptions& o = r->o_;
  PodRuntime* self = r.get();
  // Status cache, pod workers and their sync.
  r->cache_ = container::NewCache();
  r->reasons_ = std::make_unique<podstatus::ReasonCache>();
  podsync::Deps sd;
  sd.runtime = r->runtime_;
  sd.layout = r->layout_.get();
  sd.reasons = r->reasons_.get();
  sd.backoff = r->container_backoff_.get();
  sd.allowed = r->d_.Allowed;
  std::string node_ip = o.NodeIP;
  sd.status_inputs.host_ip = [node_ip]() -> base::Result<std::string> { return node_ip; };
  prober::Manager* probes = r->probes_.get();
  sd.status_inputs.update_ready = [probes](const std::string& uid, v1::PodStatus& s) {
    probes->UpdatePodStatus(uid, s);
  };
  sd.statuses = r->d_.Statuses;
  sd.volumes = r->d_.VolumeWaiter;
  sd.recorder = r->d_.Recorder;
  sd.shaper = r->d_.Shaper;
  r->views_ = std::make_unique<SyncViews>(*r);
  sd.sources = r->views_.get();
  sd.runtime_view = r->views_.get();
  if (r->d_.Containers) sd.cgroups = r->views_.get();
  r->BuildSyncHandlers(sd);
  r->syncer_ = std::make_unique<podsync::PodSyncer>(std::move(sd));
  r->queue_ = std::make_unique<podworkers::WorkQueue>(base::clock::RealClock::Get());
  podworkers::PodWorkers::Options wo;
  wo.sync = [self](const podworkers::SyncPodOptions& so) { return self->syncer_->Sync(so); };
  wo.cache = r->cache_.get();
  wo.queue = r->queue_.get();
  wo.recorder = r->d_.Recorder;
  wo.clock = &base::clock::RealClock::Get();
  wo.resync = o.SyncFrequency;
  r->workers_ = std::make_unique<podworkers::PodWorkers>(std::move(wo));
  // Through the syncer, as every kill: the QoS cgroups follow.
  r->killer_ = std::make_unique<podworkers::PodKiller>([self](const container::PodPair& pair) {
    return self->syncer_->KillRunningPod(pair.APIPod.get(), *pair.RunningPod, std::nullopt);
  });
  r->pleg_ = std::make_unique<pleg::GenericPLEG>(r->runtime_, pleg::kChannelCapacity, pleg::kRelistPeriod,
                                                  r->cache_.get());
  r->deletor_ = std::make_unique<podworkers::PodContainerDeletor>(r->runtime_, o.GCPolicy.MaxPerPodContainer);
  r->dispatch_ = std::make_unique<PodDispatch>(PodDispatch::Deps{.runtime = &r->d_,
                                                                 .probes = r->probes_.get(),
                                                                 .workers = r->workers_.get(),
                                                                 .cache = r->cache_.get(),
                                                                 .deletor = r->deletor_.get()});
  r->sources_ready_ = std::make_unique<SourcesReadyAdapter>(r->d_.SourcesReady);
  UNICORV_ASSIGN_OR_RETURN(r->container_gc_,
                           container::NewContainerGC(r->runtime_, o.GCPolicy, r->sources_ready_.get()));
  // The image file system: the engine's data root when there is an engine.
  std::string images_dir = o.ImagesDirectory;
  if (images_dir.empty()) {
    images_dir = o.RootDirectory;
    if (r->engine_) {
      auto info = r->engine_->Info(devedaruza::libdocker::CallContext{});
      if (info.ok() && !info->DockerRootDir.empty()) images_dir = info->DockerRootDir;
    }
  }
  UNICORV_ASSIGN_OR_RETURN(r->reclaim_, PodReclaim::New(r->o_, r->d_, images_dir,
                                                        {.engine = r->engine_.get(),
                                                         .runtime = r->runtime_,
                                                         .workers = r->workers_.get(),
                                                         .containers = r->container_gc_.get()}));
  return r;
}

container::Runtime* PodRuntime::Runtime() { return runtime_; }

std::string PodRuntime::RktDataDir() const { return rkt_ ? rkt_->DataDir() : std::string(); }

void PodRuntime::Start(std::stop_token stop) {
  std::stop_token own = stop_.get_token();
  if (base::Status st = gpu_->Start(); !st.ok()) base::LogError("Failed to start gpuManager {}", st.message());
  auto& pool = machinery::util::wait::PeriodicPool();
  auto events = std::make_shared<base::SerialTurns>(pool, [this, own] { return EventTurn(own); });
  auto liveness = std::make_shared<base::SerialTurns>(pool, [this, own] { return LivenessTurn(own); });
  turns_ = {events, liveness};
  pleg_->OnEvent([events] { events->Wake(); });
  liveness_->OnUpdate([liveness] { liveness->Wake(); });
  // Whatever was queued before the readers were.
  events->Wake();
  liveness->Wake();
  pleg_->Start(own);
  probes_->Start(own);
  killer_->Start(own);
  loops_.push_back(std::make_unique<machinery::util::wait::Periodic>(
      [this] { Tick(); }, machinery::util::wait::Periodic::Options{.period = kSyncTick, .now = false},
      base::clock::RealClock::Get(), own));
  reclaim_->Start(
      [this](const v1::Pod& pod) {
        std::optional<v1::PodStatus> s = d_.Statuses ? d_.Statuses->GetPodStatus(pod.ObjectMeta.UID) : std::nullopt;
        return PodResourcesAreReclaimed(pod, s ? *s : pod.Status);
      },
      own);
  started_ = true;
  Follow(stop);
}

void PodRuntime::StartGarbageCollection(std::stop_token stop) {
  std::stop_token own = stop_.get_token();
  podsync::GCLoop gc{.collect = [this] { return container_gc_->GarbageCollect(); },
                     .recorder = d_.Recorder,
                     .node_ref = v1::ObjectReference{.Kind = "Node", .Name = o_.NodeName, .UID = o_.NodeName}};
  loops_.push_back(std::make_unique<machinery::util::wait::Periodic>(
      [gc = std::move(gc)]() mutable { gc.RunContainerGC(); },
      machinery::util::wait::Periodic::Options{.period = o_.GCPeriod}, base::clock::RealClock::Get(), own));
  reclaim_->StartImageGC(own);
  Follow(stop);
}

void PodRuntime::Follow(std::stop_token stop) {
  if (!follow_) follow_.emplace(stop, std::function<void()>([this] { stop_.request_stop(); }));
}

void PodRuntime::StartForPass() {
  if (base::Status st = gpu_->Start(); !st.ok()) base::LogError("Failed to start gpuManager {}", st.message());
  pass_only_ = true;
}

base::Status PodRuntime::RemovePod(const pod::PodPtr& p) {
  if (!p) return base::InvalidArgument("deletePod does not allow nil pod");
  base::Status st = DeletePod(p);
  probes_->RemovePod(*p);
  return st;
}

// Before every source has reported, a pod missing from the configuration
// may belong to a source not heard from yet: its kill waits for the
// housekeeping pass, which runs only once all sources are ready.
base::Status PodRuntime::DeletePod(const pod::PodPtr& p) {
  if (!d_.SourcesReady || !d_.SourcesReady()) {
    return base::Unavailable("skipping delete because sources aren't ready yet");
  }
  workers_->ForgetWorker(p->ObjectMeta.UID);
  auto pods = runtime_->GetPods(false);
  if (!pods.ok()) return base::Unavailable(fmt::format("error listing containers: {}", pods.status().message()));
  container::Pod running = container::FindPod(*pods, "", p->ObjectMeta.UID);
  if (running.IsEmpty()) return base::NotFound("pod not found");
  // A full queue is offered again at the next housekeeping pass.
  if (!killer_->TrySend({p, std::make_shared<container::Pod>(std::move(running))})) {
    UNICORV_V(2)("The pod killer's queue is full; pod {} waits", p->ObjectMeta.UID);
  }
  return base::OkStatus();
}

base::Status PodRuntime::Housekeeping(const std::vector<pod::PodPtr>& desired) {
  std::set<std::string> uids;
  std::vector<v1::Pod> active;
  for (const auto& p : desired) {
    uids.insert(p->ObjectMeta.UID);
    if (!pod::IsMirrorPod(*p)) active.push_back(*p);
  }
  probes_->CleanupPods(active);
  workers_->ForgetNonExistingPodWorkers(uids);
  auto running = runtime_->GetPods(false);
  if (!running.ok()) {
    base::LogError("Error listing containers: {}", running.status().message());
    return running.status();
  }
  for (const auto& r : *running) {
    if (uids.count(r->ID)) continue;
    if (!killer_->TrySend({nullptr, r})) { UNICORV_V(2)("The pod killer's queue is full; pod {} waits", r->ID); }
  }
  CleanupPodDirs(*running);
  CleanupPodCgroups(uids);
  // Containers long gone or quiet leave the restart back-off.
  container_backoff_->GC();
  return base::OkStatus();
}

// The directory of a pod the agent no longer knows and the runtime no
// longer runs goes once its volumes are gone.
void PodRuntime::CleanupPodDirs(const std::vector<container::PodPtr>& running) {
  std::set<std::string> known;
  for (const auto& p : d_.Pods->GetPods()) known.insert(p->ObjectMeta.UID);
  for (const auto& r : running) known.insert(r->ID);
  ::unicorv::pkg::util::removeall::DeviceMountChecker own_view;
  std::optional<podsync::MounterCheck> agents;
  if (d_.Mounter) agents.emplace(*d_.Mounter);
  ::unicorv::pkg::util::removeall::MountChecker& mounts =
      agents ? static_cast<::unicorv::pkg::util::removeall::MountChecker&>(*agents) : own_view;
  base::Status st = podsync::CleanupOrphanedPodDirs(
      *layout_, known, [this](const std::string& uid) { return PodVolumesExist(uid); }, mounts);
  if (!st.ok()) base::LogError("Failed cleaning up orphaned pod directories: {}", st.message());
}

// The cgroups of pods no longer wanted go on the kill pool, one removal
// per pod at a time.
void PodRuntime::CleanupPodCgroups(const std::set<std::string>& active) {
  if (!d_.Containers) return;
  if (!pod_cgroups_) pod_cgroups_ = d_.Containers->NewPodContainerManager();
  auto found = pod_cgroups_->GetAllPodsFromCgroups();
  if (!found.ok()) {
    base::LogError("failed to get list of pods that still exist on cgroup mounts: {}", found.status().message());
    return;
  }
  podsync::CleanupOrphanedPodCgroups(
      pod_cgroups_, *found, active, [this](const std::string& uid) { return PodVolumesExist(uid); },
      o_.KeepTerminatedPodVolumes, cgroup_removals_);
}

bool PodRuntime::PodVolumesExist(const std::string& uid) const {
  return d_.Volumes.MountedVolumes && !d_.Volumes.MountedVolumes(uid).empty();
}

// A dead container's older instances go at once; an evicted pod keeps none.
// The pod's record says so once the API server has it (also after a
// restart of the agent); the agent's own status says so from the eviction.
void PodRuntime::CleanUpContainersInPod(const std::string& uid, const std::string& container_id) {
  container::CachedStatus c = cache_->Get(uid);
  if (!c.Error.ok() || !c.Status) return;
  auto evicted = [](const v1::PodStatus& s) { return s.Phase == "Failed" && s.Reason == "Evicted"; };
  bool remove_all = false;
  if (pod::PodPtr record = d_.Pods ? d_.Pods->GetPodByUID(uid) : nullptr) remove_all = evicted(record->Status);
  if (!remove_all && d_.Statuses) {
    std::optional<v1::PodStatus> held = d_.Statuses->GetPodStatus(uid);
    remove_all = held && evicted(*held);
  }
  deletor_->DeleteContainersInPod(container_id, *c.Status, remove_all);
}

base::Status PodRuntime::CleanupBandwidthLimits(const std::vector<v1::Pod>& pods) {
  auto status = [this](const v1::Pod& p) -> base::Result<v1::PodStatus> {
    if (d_.Statuses) {
      if (auto s = d_.Statuses->GetPodStatus(p.ObjectMeta.UID)) return *s;
    }
    // Not synced since the agent started: the pod's record may be stale, the
    // runtime knows whether it runs and at which address.
    return syncer_->RuntimeAPIStatus(p);
  };
  return netutil::CleanupBandwidthLimits(d_.Shaper.get(), pods, status);
}

base::Result<container::RuntimeStatus> PodRuntime::RuntimeStatus() { return runtime_->Status(); }

eviction::Manager& PodRuntime::Eviction() { return reclaim_->Eviction(); }
const eviction::KillPodFunc& PodRuntime::KillPodNow() const { return reclaim_->KillPodNow(); }
bool PodRuntime::UnderMemoryPressure() { return started_ && reclaim_->Eviction().IsUnderMemoryPressure(); }
bool PodRuntime::UnderDiskPressure() { return started_ && reclaim_->Eviction().IsUnderDiskPressure(); }
std::vector<container::Image> PodRuntime::ImageList() {
  return started_ ? reclaim_->ImageList() : std::vector<container::Image>{};
}

bool PodRuntime::PodResourcesAreReclaimed(const v1::Pod& pod, const v1::PodStatus& status) const {
  const std::string& uid = pod.ObjectMeta.UID;
  podsync::PodLeftovers left;
  left.runtime_running = [this, &uid] {
    container::CachedStatus c = cache_->Get(uid);
    if (!c.Error.ok() || !c.Status) return true;  // not known yet: not reclaimed
    if (!c.Status->GetRunningContainerStatuses().empty()) return true;
    for (const auto& s : c.Status->SandboxStatuses) {
      if (s && s->state() == runtime::SANDBOX_READY) return true;
    }
    return false;
  };
  if (d_.Volumes.MountedVolumes) {
    left.volumes_mounted = [this, &uid] { return PodVolumesExist(uid); };
  }
  if (d_.Containers) {
    left.cgroup_exists = [this, &pod] { return d_.Containers->NewPodContainerManager()->Exists(pod); };
  }
  return podsync::PodResourcesAreReclaimed(
      pod, status, left,
      {.keep_terminated_pod_volumes = o_.KeepTerminatedPodVolumes, .cgroups_per_qos = o_.CgroupsPerQOS});
}

bool PodRuntime::EventTurn(std::stop_token stop) {
  auto& events = pleg_->Watch();
  for (size_t n = 0; n < kTurnItems; ++n) {
    if (stop.stop_requested()) return false;
    auto e = events.TryPop();
    if (!e) return false;
    if (!*e) continue;
    const bool healthy = RuntimeHealthy();
    auto p = (*e)->Type == pleg::kContainerRemoved ? nullptr : d_.Pods->GetPodByUID((*e)->ID);
    if (p && !pod::IsMirrorPod(*p)) {
      if (healthy) {
        UNICORV_V(2)("SyncLoop (PLEG): {}, event: {}", Quote(format::Pod(*p)), pleg::SourceText(**e));
        SyncPod(p, types::SyncPodType::Sync);
      } else {
        UNICORV_V(4)("SyncLoop (PLEG, held): {}, event: {}", Quote(format::Pod(*p)), pleg::SourceText(**e));
        held_.HoldSync(p->ObjectMeta.UID);
      }
    } else if (!p && (*e)->Type != pleg::kContainerRemoved) {
      UNICORV_V(4)("SyncLoop (PLEG): ignore irrelevant event: {}", pleg::SourceText(**e));
    }
    if ((*e)->Type != pleg::kContainerDied) continue;
    if (healthy) {
      CleanUpContainersInPod((*e)->ID, (*e)->Data);
    } else {
      held_.HoldCleanup((*e)->ID, (*e)->Data);
    }
  }
  return true;
}

void PodRuntime::Tick() {
  // The work queue keeps its due pods while the runtime is unhealthy.
  if (!RuntimeHealthy()) return;
  ReleaseHeld();
  const base::clock::SteadyTime start = base::clock::RealClock::Get().SteadyNow();
  auto due = PodsToSync();
  if (due.empty()) return;
  UNICORV_V(4)("SyncLoop (SYNC): {} pods; {}", due.size(), format::Pods(due));
  for (const auto& p : due) SyncPod(p, types::SyncPodType::Sync, start);
}

namespace {

class WriterSink final : public devedaruza::libdocker::ByteSink {
 public:
  explicit WriterSink(machinery::util::framer::Writer& w) : w_(w) {}
  base::Status Write(std::string_view d) override { return w_.Write(d).status; }

 private:
  machinery::util::framer::Writer& w_;
};

}  // namespace

base::Status PodRuntime::EngineContainerLogs(const container::ContainerID& id, const v1::PodLogOptions& opts,
                                             machinery::util::framer::Writer& out,
                                             machinery::util::framer::Writer& err) {
  if (!engine_) return base::Unavailable("no container engine");
  devedaruza::LogOptions o{.SinceSeconds = opts.SinceSeconds,
                           .Timestamps = opts.Timestamps,
                           .Follow = opts.Follow,
                           .TailLines = opts.TailLines};
  if (opts.SinceTime) o.SinceTimeUnix = opts.SinceTime->UnixSeconds();
  WriterSink o_sink(out), e_sink(err);
  return devedaruza::GetContainerLogs(*engine_, {}, id.ID, o, &o_sink, &e_sink);
}

void PodRuntime::BuildSyncHandlers(podsync::Deps& sd) {
  // The first handler that evicts the pod gives its status.
  sd.status_inputs.sync_handlers.push_back([this](const v1::Pod& pod) {
    for (const auto& h : sync_handlers_.Handlers()) {
      lifecycle::ShouldEvictResponse r = h->ShouldEvict(pod);
      if (r.Evict) return podstatus::EvictAnswer{r.Evict, r.Reason, r.Message};
    }
    return podstatus::EvictAnswer{};
  });
  if (!d_.Recorder || !d_.Statuses) return;
  status::StatusStore* statuses = d_.Statuses;
  auto h = lifecycle::ActiveDeadlineHandler::New([statuses](const std::string& uid) { return statuses->GetPodStatus(uid); },
                                                 d_.Recorder, &base::clock::RealClock::Get());
  if (!h.ok()) {
    base::LogError("Failed to make the active deadline handler: {}", h.status().message());
    return;
  }
  sync_loop_handlers_.Add(*h);
  sync_handlers_.Add(*h);
}

std::vector<pod::PodPtr> PodRuntime::PodsToSync() {
  std::vector<std::string> due = queue_->GetWork();
  std::set<std::string> uids(due.begin(), due.end());
  std::vector<pod::PodPtr> out;
  for (const auto& p : d_.Pods->GetPods()) {
    if (pod::IsMirrorPod(*p)) continue;
    if (uids.contains(p->ObjectMeta.UID) || ShouldSync(sync_loop_handlers_, *p)) out.push_back(p);
  }
  return out;
}

bool PodRuntime::LivenessTurn(std::stop_token stop) {
  for (size_t n = 0; n < kTurnItems; ++n) {
    if (stop.stop_requested()) return false;
    auto u = liveness_->TryNextUpdate();
    if (!u) return false;
    if (u->Result == prober::results::Result::kSuccess) continue;
    pod::PodPtr p = d_.Pods->GetPodByUID(u->PodUID);
    if (!p || pod::IsMirrorPod(*p)) {
      UNICORV_V(4)("SyncLoop (container unhealthy): ignore irrelevant update: {}", prober::results::SourceText(*u));
      continue;
    }
    if (!RuntimeHealthy()) {
      UNICORV_V(4)("SyncLoop (container unhealthy, held): {}", Quote(util::format::Pod(*p)));
      held_.HoldSync(p->ObjectMeta.UID);
      continue;
    }
    UNICORV_V(1)("SyncLoop (container unhealthy): {}", Quote(util::format::Pod(*p)));
    SyncPod(p, types::SyncPodType::Sync);
  }
  return true;
}

// A pod gone meanwhile, or now a mirror pod, is not synced.
void PodRuntime::ReleaseHeld() {
  podworkers::HeldWork::Work w = held_.Take();
  for (const auto& uid : w.syncs) {
    pod::PodPtr p = d_.Pods->GetPodByUID(uid);
    if (p && !pod::IsMirrorPod(*p)) SyncPod(p, types::SyncPodType::Sync);
  }
  for (const auto& [uid, container_id] : w.cleanups) CleanUpContainersInPod(uid, container_id);
}

}  // namespace unicorv::pkg::corvlet
