#include "pkg/corvlet/corvlet.h"

#include <fmt/format.h>

#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <thread>
#include <utility>

#include "base/http/answer_budget.h"
#include "base/http/peer_certs.h"
#include "base/http/pool.h"
#include "base/http/side_port.h"
#include "base/log.h"
#include "base/stop.h"
#include "base/clock/clock.h"
#include "base/strings/quote.h"
#include "pkg/corvlet/agent_config.h"
#include "pkg/corvlet/dns/dns.h"
#include "pkg/corvlet/netutil/network_util.h"
#include "base/strings/text.h"
#include "machinery/api/errors/errors.h"
#include "machinery/reflect/json.h"
#include "machinery/util/net/ip.h"
#include "pkg/corvlet/pod_dispatch.h"
#include "pkg/corvlet/server/server.h"
#include "pkg/corvlet/server_host.h"
#include "pkg/corvlet/status/generate.h"
#include "pkg/corvlet/util/format/format.h"
#include "pkg/util/node/node.h"
#include "server/authentication/request/x509/x509.h"
#include "server/authentication/user/privileged.h"

namespace unicorv::pkg::corvlet {
namespace {

using base::strings::Quote;
namespace format = ::unicorv::pkg::corvlet::util::format;

std::chrono::milliseconds Millis(const ::unicorv::pkg::apis::componentconfig::Duration& d) {
  return std::chrono::milliseconds(d.Duration.nanos / 1000000);
}

constexpr auto kHousekeepingPeriod = std::chrono::seconds(2);
// The port's answers: how long a client may take nothing.
constexpr auto kWriteTimeout = std::chrono::seconds(60);

// Whether a request waiting for one of the port's handlers is one the queue
// keeps room for, from its connection alone: a verified client certificate
// naming an administrator or one of the cluster's components (the API
// server's, which relays its users' requests, among them).
bool ReservedCaller(const base::http::ConnInfo& conn, const base::http::bh::fields&) {
  if (!conn.peer_cert_verified) return false;
  auto certs = base::http::HandshakeCerts(conn);
  if (!certs || certs->empty()) return false;
  X509* leaf = certs->front().get();
  const ::unicorv::server::authentication::user::DefaultInfo who(
      ::unicorv::server::authentication::request::x509::CommonName(leaf), std::string(),
      ::unicorv::server::authentication::request::x509::Organizations(leaf));
  return ::unicorv::server::authentication::user::IsAdminOrComponent(who);
}

// Whether a claim of the pod is bound to a host-path volume, as the API
// server has them; a claim or volume that cannot be read does not count.
std::function<bool(const v1::Pod&)> HostPathClaimOf(std::shared_ptr<client::corvane::Clientset> client) {
  if (!client) return {};
  return [client](const v1::Pod& pod) {
    const std::string& ns = pod.ObjectMeta.Namespace;
    for (const auto& v : pod.Spec.Volumes) {
      if (!v.VolumeSource.PersistentVolumeClaim) continue;
      const std::string& name = v.VolumeSource.PersistentVolumeClaim->ClaimName;
      auto [pvc, err] = client->CoreV1()->PersistentVolumeClaims(ns).Get(name, {});
      if (err) {
        base::LogWarning("unable to retrieve pvc {}:{} - {}", ns, name, err.Text());
        continue;
      }
      auto [pv, perr] = client->CoreV1()->PersistentVolumes().Get(pvc.Spec.VolumeName, {});
      if (perr) {
        base::LogWarning("unable to retrieve pvc {} - {}", pvc.Spec.VolumeName, perr.Text());
        continue;
      }
      if (pv.Spec.PersistentVolumeSource.HostPath) return true;
    }
    return false;
  };
}
constexpr auto kResolvConfCheckPeriod = std::chrono::seconds(30);
constexpr auto kNetworkStatusPeriod = std::chrono::seconds(30);

// The packet filter's lock file exists before anything waits on it; an
// existing one is left as it is.
void EnsureXtablesLock(const std::string& path) {
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    base::LogWarning("Failed to open iptables lock file: {}", std::strerror(errno));
    return;
  }
  if (::close(fd) != 0) base::LogWarning("Failed to close iptables lock file: {}", std::strerror(errno));
}

types::SyncPodType SyncTypeOf(types::PodOperation op) {
  switch (op) {
    case types::PodOperation::ADD:
      return types::SyncPodType::Create;
    case types::PodOperation::UPDATE:
    case types::PodOperation::DELETE:
      return types::SyncPodType::Update;
    default:
      return types::SyncPodType::Sync;
  }
}

}  // namespace

Corvlet::Corvlet(const CorvletConfiguration& config, CorvletDeps deps, NodeOptions node)
    : config_(config),
      deps_(std::move(deps)),
      node_(std::move(node)),
      machine_([this]() -> statscollector::Interface& { return Host().Stats(); }),
      node_status_(config_, deps_, node_, machine_,
                   {.Runtime = [this] { return pod_runtime_.get(); },
                    .Volumes = [this] { return volumes_.get(); },
                    .Stats = [this]() -> statscollector::Interface& { return Host().Stats(); },
                    .RuntimeErrors = [this] { return RuntimeErrors(); },
                    .NetworkErrors = [this] { return NetworkErrors(); },
                    .AppArmorEnabled =
                        [this] {
                          auto v = admission_.AppArmor();
                          return v && v->ValidateHost().ok();
                        }}) {
  // Every directory below the root is named from its clean form.
  std::string root = std::filesystem::path(config_.RootDirectory).lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  config_.RootDirectory = root;
  // A mount program of the node's own may mount what the capability check
  // would refuse, so the check is off with one.
  if (!config_.ExperimentalMounterPath.empty()) config_.ExperimentalCheckNodeCapabilitiesBeforeMount = false;
}

Corvlet::~Corvlet() {
  EndLoops();
  host_.reset();
  // The pod workers write statuses: they end first. Then blocked senders
  // wake, the sources end, then the channels. The volume manager's loops
  // (which list the runtime's pods) end before the runtime.
  if (volumes_) volumes_->Stop();
  pod_runtime_.reset();
  volumes_.reset();
  if (pod_config_) pod_config_->Close();
  api_source_.reset();
  url_source_.reset();
  file_source_.reset();
  statuses_.reset();
  pod_config_.reset();
}

base::Result<std::unique_ptr<Corvlet>> Corvlet::New(const CorvletConfiguration& config, CorvletDeps deps,
                                                    NodeOptions node, std::stop_token stop) {
  UNICORV_RETURN_IF_ERROR(CheckAgentConfiguration(config));
  std::unique_ptr<Corvlet> k(new Corvlet(config, std::move(deps), std::move(node)));
  k->pod_config_ = std::make_unique<config::PodConfig>(k->deps_.Recorder.get());
  k->sources_ready_ = std::make_unique<config::SourcesReady>(
      [cfg = k->pod_config_.get()](const std::set<std::string>& seen) { return cfg->SeenAllSources(seen); });
  if (auto nc = NodeCache::New(k->deps_.CorvClient.get(), k->node_.NodeName, stop); nc.ok()) {
    k->node_cache_ = std::move(*nc);
  } else {
    base::LogError("Unable to follow node {}: {}", k->node_.NodeName, nc.status().message());
  }
  Corvlet* self = k.get();
  auto ttl = pod::GetObjectTTLFromNodeFunc([self] { return self->GetNode(); });
  k->secrets_ = secret::NewCachingSecretManager(k->deps_.CorvClient, ttl);
  k->configmaps_ = configmap::NewCachingConfigMapManager(k->deps_.CorvClient, ttl);
  k->pods_ = std::make_unique<pod::Manager>(pod::NewBasicMirrorClient(k->deps_.CorvClient),
                                            std::vector<std::shared_ptr<pod::PodRegistrar>>{k->secrets_, k->configmaps_});
  // The runtime counts as down until it answers ready, and again once it
  // has not for 30 s.
  k->runtime_state_ = std::make_unique<podsync::RuntimeState>(std::chrono::seconds(30), &base::clock::RealClock::Get());
  k->statuses_ = std::make_unique<status::Manager>(
      k->deps_.CorvClient, k->pods_.get(),
      // Without a runtime nothing of a pod is left on the node to reclaim.
      [self](const v1::Pod& pod, const v1::PodStatus& status) {
        return !self->pod_runtime_ || self->pod_runtime_->PodResourcesAreReclaimed(pod, status);
      });
  // A threshold it refuses ends construction before the machine is read
  // and before any runtime starts.
  UNICORV_RETURN_IF_ERROR(k->machine_.NewDiskSpaceManager(k->config_.LowDiskSpaceThresholdMB));
  EnsureXtablesLock(k->node_.IPTables.XtablesLock);
  // Read once before anything runs, and cached: the node's capacity and
  // the statistics stand on it, so an agent without it does not start.
  UNICORV_RETURN_IF_ERROR(k->GetCachedMachineInfo().status());
  if (k->node_.Runtime) {
    PodRuntimeDeps rd;
    rd.Recorder = k->deps_.Recorder;
    rd.CorvClient = k->deps_.CorvClient;
    rd.Shaper = k->deps_.Shaper;
    rd.Pods = k->pods_.get();
    rd.Allowed = capabilities::Capabilities{.AllowPrivileged = config.AllowPrivileged};
    for (auto [list, out] : {std::pair{&config.HostNetworkSources, &rd.Allowed.PrivilegedSources.HostNetworkSources},
                             std::pair{&config.HostPIDSources, &rd.Allowed.PrivilegedSources.HostPIDSources},
                             std::pair{&config.HostIPCSources, &rd.Allowed.PrivilegedSources.HostIPCSources}}) {
      UNICORV_ASSIGN_OR_RETURN(*out, types::GetValidatedSources(*list));
    }
    status::Manager* statuses = k->statuses_.get();
    config::SourcesReady* ready = k->sources_ready_.get();
    rd.SourcesReady = [ready] { return ready->AllReady(); };
    // The lifecycle events, ticks and liveness verdicts wait with the main
    // loop while the runtime or its event generator is unhealthy.
    podsync::RuntimeState* state = k->runtime_state_.get();
    rd.RuntimeHealthy = [state] { return state->RuntimeErrors().empty(); };
    rd.NetworkErrors = [state] { return state->NetworkErrors(); };
    rd.Statuses = statuses;
    rd.TerminatePod = [statuses](const v1::Pod& pod) { statuses->TerminatePod(pod); };
    rd.ProbeStatus = prober::StatusManagerProvider(statuses);
    rd.Containers = k->deps_.ContainerManager;
    rd.ActivePods = [self] { return self->ActivePods(); };
    rd.PullSecrets = [self](const v1::Pod& pod) { return self->GetPullSecretsForPod(pod); };
    rd.Environment = k->MakeEnvironmentDeps(stop);
    rd.HostPathClaim = HostPathClaimOf(k->deps_.CorvClient);
    rd.SoftAdmit = [self](const v1::Pod& pod) { return self->admission_.CanRun(pod); };
    if (k->node_.ManageVolumes) {  // the volume manager
      UNICORV_ASSIGN_OR_RETURN(rd.Volumes, k->NewVolumes());
      rd.VolumeWaiter = k->volumes_.get();
    }
    rd.Mounter = k->deps_.Mounter;
    rd.Stop = stop;
    UNICORV_ASSIGN_OR_RETURN(k->pod_runtime_, PodRuntime::New(*k->node_.Runtime, std::move(rd)));
    k->StartVolumes(stop);
    PodRuntime* runtime = k->pod_runtime_.get();
    k->runtime_state_->AddHealthCheck("PLEG", [runtime] {
      base::Status st = runtime->PLEGHealthy();
      return std::pair{st.ok(), st};
    });
  }
  UNICORV_RETURN_IF_ERROR(k->admission_.Build({
      .Runtime = k->pod_runtime_.get(),
      .AllowedUnsafeSysctls = k->config_.AllowedUnsafeSysctls,
      .ContainerRuntime = k->config_.ContainerRuntime,
      .AppArmor = k->node_.AppArmor,
      .Node = [self] { return self->GetNodeAnyWay(); },
      .ActivePods = [self] { return self->ActivePods(); },
      .OutOfDisk = [self] { return self->IsOutOfDisk(); },
      .Recorder = k->deps_.Recorder,
      .Statuses = k->statuses_.get(),
  }));
  for (const Option& option : k->deps_.Options) option(*k);
  UNICORV_RETURN_IF_ERROR(k->StartSources(stop));
  return k;
}

envvars::EnvironmentDeps Corvlet::MakeEnvironmentDeps(std::stop_token stop) {
  envvars::EnvironmentDeps d;
  d.master_service_namespace = config_.MasterServiceNamespace.empty() ? "default" : config_.MasterServiceNamespace;
  d.has_client = deps_.CorvClient != nullptr;
  if (auto svc = ServiceCache::New(deps_.CorvClient.get(), stop); svc.ok()) {
    services_ = std::move(*svc);
    ServiceCache* cache = services_.get();
    d.services = [cache]() -> base::Result<std::vector<v1::Service>> { return cache->List(); };
  } else {
    base::LogError("Unable to follow the services: {}", svc.status().message());
    d.services = []() -> base::Result<std::vector<v1::Service>> { return base::Unavailable("no service cache"); };
  }
  d.config_map = volumes::ConfigMapsFrom(configmaps_);
  d.secret = volumes::SecretsFrom(secrets_);
  d.host_ip = [this]() -> base::Result<std::string> { return HostIPAnyWay(); };
  d.node_allocatable = [this]() -> base::Result<api::ResourceList> { return GetNodeAnyWay()->Status.Allocatable; };
  return d;
}

// A secret that cannot be read is a warning: the pull may still work. A
// stand-alone agent reads none, and says so for each.
std::vector<v1::Secret> Corvlet::GetPullSecretsForPod(const v1::Pod& pod) {
  std::vector<v1::Secret> out;
  for (const auto& ref : pod.Spec.ImagePullSecrets) {
    auto [secret, err] = secrets_->Get(pod.ObjectMeta.Namespace, ref.Name);
    if (err || !secret) {
      base::LogWarning("Unable to retrieve pull secret {}/{} for {}/{} due to {}.  The image pull may not succeed.",
                       pod.ObjectMeta.Namespace, ref.Name, pod.ObjectMeta.Namespace, pod.ObjectMeta.Name,
                       err ? err.Text() : "no such secret");
      continue;
    }
    out.push_back(std::move(*secret));
  }
  return out;
}

std::shared_ptr<const v1::Node> Corvlet::GetNodeAnyWay() {
  if (auto n = GetNode()) return n;
  // Not posted yet, or no API server.
  return node_status_.ToRegister();
}

// The node's own record names the address: with a cloud it is the
// cloud's, not necessarily the one chosen at start.
base::Result<std::string> Corvlet::HostIPAnyWay() {
  UNICORV_ASSIGN_OR_RETURN(auto ip, pkg::util::node::GetNodeHostIP(*GetNodeAnyWay()));
  return machinery::util::net::IPString(ip);
}

base::Status Corvlet::StartSources(std::stop_token stop) {
  UNICORV_ASSIGN_OR_RETURN(auto header, ManifestURLHeader(config_.ManifestURLHeader));
  if (!config_.PodManifestPath.empty()) {
    base::LogInfo("Adding manifest file: {}", config_.PodManifestPath);
    file_source_ = std::make_unique<config::SourceFile>(config_.PodManifestPath, node_.NodeName,
                                                        Millis(config_.FileCheckFrequency),
                                                        pod_config_->Channel(types::kFileSource), stop);
  }
  if (!config_.ManifestURL.empty()) {
    std::string names;
    for (const auto& [k, v] : header) names += k;
    // Header values may be credentials: only the name is logged.
    base::LogInfo("Adding manifest url {} with HTTP header {}", Quote(config_.ManifestURL), names);
    UNICORV_ASSIGN_OR_RETURN(
        url_source_,
        config::SourceURL::New({config_.ManifestURL, header, node_.ManifestURLCAFile, node_.ManifestURLAllowHTTP},
                               node_.NodeName, Millis(config_.HTTPCheckFrequency),
                               pod_config_->Channel(types::kHTTPSource), stop));
  }
  if (deps_.CorvClient) {
    base::LogInfo("Watching apiserver");
    UNICORV_ASSIGN_OR_RETURN(api_source_, config::SourceApiserver::New(*deps_.CorvClient, node_.NodeName,
                                                                       pod_config_->Channel(types::kApiserverSource),
                                                                       stop));
  }
  return base::OkStatus();
}

std::shared_ptr<const v1::Node> Corvlet::GetNode() const {
  if (node_cache_) {
    if (auto n = node_cache_->Get()) return n;
  }
  return node_status_.Posted();
}

v1::PodStatus Corvlet::GeneratePodStatus(const v1::Pod& pod) const {
  v1::PodStatus s;
  if (auto old = statuses_->GetPodStatus(pod.ObjectMeta.UID)) s = *old;
  s.Phase = "Pending";
  s.HostIP = node_.NodeIP;
  const char* reason = pod.Spec.InitContainers.empty() ? kContainerCreating : kPodInitializing;
  auto waiting = [&](const std::vector<v1::Container>& containers, std::vector<v1::ContainerStatus>& out) {
    std::vector<v1::ContainerStatus> next;
    for (const auto& c : containers) {
      v1::ContainerStatus cs{.Name = c.Name, .Image = c.Image};
      for (const auto& prev : out) {
        if (prev.Name == c.Name) {
          cs.RestartCount = prev.RestartCount;
          cs.LastTerminationState = prev.LastTerminationState;
        }
      }
      cs.State.Waiting = v1::ContainerStateWaiting{.Reason = reason};
      next.push_back(std::move(cs));
    }
    out = std::move(next);
  };
  waiting(pod.Spec.Containers, s.ContainerStatuses);
  waiting(pod.Spec.InitContainers, s.InitContainerStatuses);
  s.Conditions.clear();
  s.Conditions.push_back(status::GeneratePodInitializedCondition(pod.Spec, &s.InitContainerStatuses, s.Phase));
  s.Conditions.push_back(status::GeneratePodReadyCondition(pod.Spec, &s.ContainerStatuses, s.Phase));
  return s;
}

void Corvlet::SyncPod(const pod::PodPtr& p, types::SyncPodType type, base::clock::SteadyTime start) {
  const v1::Pod& pod = *p;
  if (pod::IsStaticPod(pod)) {
    pod::PodPtr mirror = pods_->GetMirrorPodByPod(pod);
    if (mirror && (mirror->ObjectMeta.DeletionTimestamp || !pod::Manager::IsMirrorPodOf(*mirror, pod))) {
      // Deleted through the API, or the manifest changed: the old mirror
      // goes, exactly that object, and a new one is made; while it stays,
      // no second one is made beside it.
      base::LogWarning("Deleting mirror pod {} because it is outdated", Quote(format::Pod(*mirror)));
      if (base::Status st = pods_->DeleteMirrorPod(types::GetPodFullName(pod), mirror->ObjectMeta.UID); !st.ok()) {
        base::LogError("Failed deleting mirror pod {}: {}", Quote(format::Pod(*mirror)), st.message());
      } else {
        mirror = nullptr;
      }
    }
    if (!mirror && !pod.ObjectMeta.DeletionTimestamp) {
      UNICORV_V(3)("Creating a mirror pod for static pod {}", Quote(format::Pod(pod)));
      if (auto st = pods_->CreateMirrorPod(pod); !st.ok() && st.code() != base::Code::kAlreadyExists) {
        base::LogError("Failed creating a mirror pod for {}: {}", Quote(format::Pod(pod)), st.message());
      }
    }
  }
  if (admission_.Rejected(pod.ObjectMeta.UID)) return;
  if (pod_runtime_) {
    pod_runtime_->SyncPod(p, type, start);
  } else {
    statuses_->SetPodStatus(pod, GeneratePodStatus(pod));
  }
}

void Corvlet::RemovePod(const pod::PodPtr& p) {
  pod::PodPtr mirror = pod::IsMirrorPod(*p) ? nullptr : pods_->GetMirrorPodByPod(*p);
  pods_->DeletePod(p);
  admission_.Forget(p->ObjectMeta.UID);
  if (pod_runtime_ && !pod::IsMirrorPod(*p)) {
    if (base::Status st = pod_runtime_->RemovePod(p); !st.ok()) {
      UNICORV_V(2)("Failed to delete pod {}, err: {}", Quote(format::Pod(*p)), st.message());
    }
  }
  if (mirror && pod::IsStaticPod(*p) && !pods_->GetPodByFullName(types::GetPodFullName(*p))) {
    (void)pods_->DeleteMirrorPod(types::GetPodFullName(*p), mirror->ObjectMeta.UID);
  }
}

// A status to reconcile: the pod manager takes the pod, and an evicted
// pod's dead containers go; no worker is involved.
void Corvlet::HandlePodReconcile(const std::vector<pod::PodPtr>& pods) {
  for (const auto& p : pods) {
    pods_->UpdatePod(p);
    if (pod_runtime_) pod_runtime_->ReconcilePod(*p);
  }
}

std::vector<pod::PodPtr> Corvlet::NonTerminatedPods() const {
  std::vector<pod::PodPtr> out;
  for (const auto& p : pods_->GetPods()) {
    if (!PodIsTerminated(*p, statuses_->GetPodStatus(p->ObjectMeta.UID))) out.push_back(p);
  }
  return out;
}

// Whatever happens to a mirror pod is an update of the static pod it
// mirrors, whose sync makes a missing or outdated mirror again.
void Corvlet::HandleMirrorPod(const v1::Pod& mirror, base::clock::SteadyTime start) {
  if (pod::PodPtr static_pod = pods_->GetPodByMirrorPod(mirror)) SyncPod(static_pod, types::SyncPodType::Update, start);
}

void Corvlet::HandleUpdate(const types::PodUpdate& u, std::stop_token stop) {
  // Every pod of the batch is timed from the moment the batch was taken up.
  const base::clock::SteadyTime start = loop_clock_.SteadyNow();
  std::string_view op = types::OperationName(u.Op);
  switch (u.Op) {
    case types::PodOperation::ADD:
    case types::PodOperation::UPDATE:
    case types::PodOperation::DELETE: {
      UNICORV_V(2)("SyncLoop ({}, {}): {}", op, Quote(u.Source),
                   Quote(u.Op == types::PodOperation::UPDATE ? format::PodsWithDeletionTimestamps(u.Pods)
                                                             : format::Pods(u.Pods)));
      for (const auto& p : pod::ByCreationTime(u.Pods)) {
        if (stop.stop_requested()) return;
        bool known = pods_->GetPodByUID(p->ObjectMeta.UID) != nullptr;
        pods_->UpdatePod(p);
        if (pod::IsMirrorPod(*p)) {
          HandleMirrorPod(*p, start);
          continue;
        }
        // A new pod that does not fit is failed, never started; one that has
        // finished already keeps its status.
        if (u.Op == types::PodOperation::ADD && !known &&
            !PodIsTerminated(*p, statuses_->GetPodStatus(p->ObjectMeta.UID)) && !admission_.Admit(p)) {
          continue;
        }
        SyncPod(p, SyncTypeOf(u.Op), start);
      }
      break;
    }
    case types::PodOperation::REMOVE:
      UNICORV_V(2)("SyncLoop (REMOVE, {}): {}", Quote(u.Source), Quote(format::Pods(u.Pods)));
      for (const auto& p : u.Pods) {
        if (stop.stop_requested()) return;
        RemovePod(p);
        if (pod::IsMirrorPod(*p)) HandleMirrorPod(*p, start);
      }
      break;
    case types::PodOperation::RECONCILE:
      UNICORV_V(4)("SyncLoop (RECONCILE, {}): {}", Quote(u.Source), Quote(format::Pods(u.Pods)));
      HandlePodReconcile(u.Pods);
      break;
    case types::PodOperation::SET:
      base::LogError("Corvlet does not support snapshot update");
      break;
  }
  sources_ready_->AddSource(u.Source);
}

base::Status Corvlet::Housekeeping(std::stop_token stop) {
  pods_->DeleteOrphanedMirrorPods();
  const base::clock::SteadyTime start = loop_clock_.SteadyNow();
  std::map<std::string, bool> live;
  for (const auto& p : pods_->GetPods()) {
    if (stop.stop_requested()) return base::OkStatus();
    live[p->ObjectMeta.UID] = true;
    // A mirror pod deleted behind the agent's back is made again.
    if (pod::IsStaticPod(*p) && !pods_->GetMirrorPodByPod(*p)) SyncPod(p, types::SyncPodType::Sync, start);
  }
  if (pod_runtime_) UNICORV_RETURN_IF_ERROR(pod_runtime_->Housekeeping(NonTerminatedPods()));
  statuses_->RemoveOrphanedStatuses(live);
  CleanupBandwidthLimits();
  return base::OkStatus();
}

// Limits of pods that no longer run go; a pod's status is the status
// manager's, else the runtime's. Without a runtime no pod runs here, and the
// pod's record is all there is.
void Corvlet::CleanupBandwidthLimits() {
  if (!deps_.Shaper) return;
  std::vector<v1::Pod> pods;
  for (const auto& p : pods_->GetPods()) pods.push_back(*p);
  base::Status st;
  if (pod_runtime_) {
    st = pod_runtime_->CleanupBandwidthLimits(pods);
  } else {
    auto status = [this](const v1::Pod& p) -> base::Result<v1::PodStatus> {
      if (auto s = statuses_->GetPodStatus(p.ObjectMeta.UID)) return *s;
      return p.Status;
    };
    st = netutil::CleanupBandwidthLimits(deps_.Shaper.get(), pods, status);
  }
  if (!st.ok()) base::LogError("Failed cleaning up bandwidth limits: {}", st.message());
}

void Corvlet::SyncNetworkStatus(network::NetworkPlugin* plugin) {
  if (plugin) runtime_state_->SetNetworkState(plugin->Status());
}

void Corvlet::Run(std::stop_token stop) {
  Start(stop);
  machinery::util::wait::AwaitStop(stop);
  EndLoops();
}

void Corvlet::Start(std::stop_token stop) {
  statuses_->Start(stop);
  Host().Start(stop);
  // The side loops run on the periodic pool's timers.
  namespace wait = machinery::util::wait;
  base::clock::Clock& clk = loop_clock_;
  // The pod runtime's loops start once the runtime first answers ready.
  if (pod_runtime_) loops_.push_back(StartRuntimeLoop(stop));
  // A network plug-in the agent itself holds (the app-container runtime's)
  // reports its health here; the other runtimes report theirs in their
  // status.
  if (network::NetworkPlugin* plugin = pod_runtime_ ? pod_runtime_->AgentNetworkPlugin() : nullptr) {
    loops_.push_back(std::make_unique<wait::Periodic>(
        [this, plugin] { SyncNetworkStatus(plugin); },
        wait::Periodic::Options{.period = kNetworkStatusPeriod}, clk, stop));
  }
  // With an API client the node's status is kept whether or not this agent
  // registers the node itself.
  if (deps_.CorvClient) {
    loops_.push_back(node_status_.Start(stop));
  } else {
    base::LogWarning("No api server defined - no node status update will be sent.");
  }
  if (config_.MakeIPTablesUtilChains) {
    util_chains_ = netutil::StartUtilChainsLoop(
        {.host = node_.IPTables, .masquerade_bit = config_.IPTablesMasqueradeBit, .drop_bit = config_.IPTablesDropBit},
        stop);
  }
  // A host resolver file the pods' resolvers could not take whole is
  // warned about on the node, again every half minute.
  if (!config_.ResolverConfig.empty()) {
    auto host_dns = std::make_shared<const dns::Configurer>(deps_.Recorder, NodeRef(), std::vector<std::string>{},
                                                            config_.ClusterDomain, config_.ResolverConfig);
    loops_.push_back(std::make_unique<wait::Periodic>([host_dns] { host_dns->CheckLimitsForResolvConf(); },
                                                      wait::Periodic::Options{.period = kResolvConfCheckPeriod}, clk,
                                                      stop));
  }
  next_housekeeping_ = loop_clock_.SteadyNow() + kHousekeepingPeriod;
  auto& updates = pod_config_->Updates();
  // Its updates and housekeeping wait on the runtime and the API server.
  sync_ = std::make_shared<base::SerialTurns>(wait::PeriodicPool(), [this, stop] { return SyncTurn(stop); }, true);
  base::LogInfo("Starting corvlet main sync loop.");
  updates.SetOnReady([t = sync_] { t->Wake(); });
  // The stop ends the queue, which ends the loop at once.
  end_updates_.emplace(stop, std::function<void()>([&updates] { updates.Close(); }));
  sync_->Wake();
}

void Corvlet::EndLoops() {
  end_updates_.reset();
  if (sync_) {
    pod_config_->Updates().SetOnReady(nullptr);
    sync_->Close();  // waits for a turn under way
    // A loop waiting for updates when the stop closed the queue ends here,
    // as one woken by the close would.
    if (!sync_ended_ && pod_config_->Updates().closed() &&
        loop_clock_.SteadyNow() >= held_until_) {
      base::LogError("Update channel is closed. Exiting the sync loop.");
    }
    sync_ended_ = true;
  }
  if (sync_timer_) sync_timer_->Stop();
  sync_timer_.reset();
  sync_.reset();
  loops_.clear();  // each waits for its run under way
  util_chains_ = {};
}

// The loop's monitor: the time an iteration began, and again when it ended,
// so a stale value means one is blocked.
void Corvlet::MarkLoopEntry() {
  loop_entry_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       loop_clock_.Now().time_since_epoch())
                       .count();
}

void Corvlet::WakeSyncIn(std::chrono::steady_clock::duration d) {
  auto pause = std::max(std::chrono::duration_cast<base::clock::Duration>(d), base::clock::Duration::zero());
  if (sync_timer_) {
    sync_timer_->Reset(pause);
    return;
  }
  sync_timer_ = loop_clock_.AfterFunc(pause, [t = sync_] { t->Wake(); });
}

bool Corvlet::SyncTurn(std::stop_token stop) {
  if (sync_ended_) return false;
  auto now = loop_clock_.SteadyNow();
  // Held: the timer wakes the loop at the hold's end; updates wait queued.
  if (now < held_until_) return false;
  if (!stop.stop_requested()) {
    if (auto errors = RuntimeErrors(); !errors.empty()) {
      base::LogInfo("skipping pod synchronization - [{}]", base::strings::Join(errors, " "));
      held_until_ = now + std::chrono::seconds(5);
      WakeSyncIn(std::chrono::seconds(5));
      return false;
    }
  }
  MarkLoopEntry();
  auto& updates = pod_config_->Updates();
  bool closed = false;
  std::optional<types::PodUpdate> u = updates.TryNext(&closed);
  if (u) {
    HandleUpdate(*u, stop);
  } else if (closed) {
    base::LogError("Update channel is closed. Exiting the sync loop.");
    sync_ended_ = true;
    return false;
  }
  if (stop.stop_requested()) {
    sync_ended_ = true;
    return false;
  }
  now = loop_clock_.SteadyNow();
  if (now >= next_housekeeping_) {
    if (sources_ready_->AllReady()) {
      UNICORV_V(4)("SyncLoop (housekeeping)");
      if (base::Status st = Housekeeping(stop); !st.ok()) base::LogError("Failed cleaning pods: {}", st.message());
    } else {
      UNICORV_V(4)("SyncLoop (housekeeping, skipped): sources aren't ready yet.");
    }
    now = loop_clock_.SteadyNow();
    next_housekeeping_ = now + kHousekeepingPeriod;
  }
  MarkLoopEntry();
  WakeSyncIn(next_housekeeping_ - now);
  return u.has_value();
}

base::http::Handler Corvlet::Handlers(bool secure) {
  server::ServerOptions o;
  if (secure) {
    o.Auth = deps_.Auth;
    o.EnableDebuggingHandlers = config_.EnableDebuggingHandlers;
    o.EnableContentionProfiling = config_.EnableContentionProfiling;
    o.Configz = deps_.Configz;
    o.Direct = Host().DirectStreaming();
    o.Limits = server::StreamLimits::New({.relay_users = node_.StreamRelayUsers});
    if (auto limit = Millis(config_.RuntimeRequestTimeout); limit > std::chrono::milliseconds::zero()) {
      o.LookupDeadline = limit;
    }
    if (pod_runtime_) {
      // The runtime's one-use streaming URLs, behind the same authentication.
      o.RuntimeStreaming = [this](base::http::ServerRequest& r, base::http::ResponseWriter& w,
                                  std::shared_ptr<void> hold) {
        pod_runtime_->ServeStreaming(r, w, std::move(hold));
      };
    }
  }
  auto srv = std::make_shared<server::Server>(&Host(), &Host().Analyzer(), std::move(o));
  return [srv](base::http::ServerRequest& r, base::http::ResponseWriter& w) { srv->ServeHTTP(r, w); };
}

base::Result<std::unique_ptr<base::http::Serving>> Corvlet::ListenAndServe(const std::string& address, int port,
                                                                           std::stop_token stop,
                                                                           std::function<void(int)> bound,
                                                                           std::function<void(base::Status)> on_end) {
  return Serve(address, port, true, stop, std::move(bound), std::move(on_end));
}

base::Result<std::unique_ptr<base::http::Serving>> Corvlet::ListenAndServeReadOnly(
    const std::string& address, int port, std::stop_token stop, std::function<void(base::Status)> on_end) {
  return Serve(address, port, false, stop, {}, std::move(on_end));
}

base::Result<std::unique_ptr<base::http::Serving>> Corvlet::Serve(const std::string& address, int port, bool secure,
                                                                  std::stop_token stop,
                                                                  std::function<void(int)> bound,
                                                                  std::function<void(base::Status)> on_end) {
  std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  UNICORV_ASSIGN_OR_RETURN(int fd, base::http::Listen(fmt::format("{}:{}", host, port)));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  // A client that takes nothing of its answer (a log it stopped reading)
  // is let go, and what the port holds for such clients is bounded as the
  // API server's is: an eighth for each user (whom the API server names
  // for what it relays), a quarter kept for the API server's own requests,
  // the administrators and the cluster's components. A body still
  // coming is read off the handlers, before authentication, held to its
  // sender's share. Its streams (followed logs) last: they are bounded by
  // the stream limits, and only connections waiting for a request are
  // ended, the oldest first, past the port's bound.
  // Requests wait for the port's handlers in a line per caller (its
  // certificate, else its address), each at most a sixteenth of the queue,
  // a quarter of it kept for the callers above: ten callers whose requests
  // wait (runs waiting for their commands, each holding a handler) leave
  // room for those and one more caller.
  base::http::HandlerPool pool;
  pool.max_queue_per_key = pool.bound.max_queue / 16;
  pool.queue_reserve = pool.bound.max_queue / 4;
  pool.reserved = ReservedCaller;
  base::http::ServerOptions opts = base::http::SidePortOptions();
  opts.max_waiting_conns = std::exchange(opts.max_conns, 0);
  if (secure) opts.tls = deps_.TLS;
  opts.min_tls_version = 0x0303;
  opts.write_timeout = kWriteTimeout;
  UNICORV_ASSIGN_OR_RETURN(
      std::unique_ptr<base::http::Server> srv,
      base::http::Server::New(base::http::WithAnswerBudget(base::http::WithHandlerPool(
                                                               base::http::WithSidePortBodies(Handlers(secure)), pool),
                                                           base::http::NewAnswerBudget(node_.HeldAnswerBytes,
                                                                                       node_.HeldAnswerBytes / 8,
                                                                                       node_.HeldAnswerBytes / 4)),
                              opts));
  std::string local = base::http::LocalAddress(fd);
  // The address as configured, the port as given (0: the kernel's pick,
  // which `bound` is told).
  if (secure) {
    base::LogInfo("Starting to listen on {}:{}", address, port);
  } else {
    UNICORV_V(1)("Starting to listen read-only on {}:{}", address, port);
  }
  if (bound) bound(std::stoi(local.substr(local.rfind(':') + 1)));
  closer.fd = -1;  // the serving's from here on
  return base::http::Serving::Start(std::move(srv), fd, std::move(on_end), std::move(stop));
}

CorvletHost& Corvlet::Host() {
  std::call_once(host_once_, [this] { host_ = std::make_unique<CorvletHost>(*this); });
  return *host_;
}

}  // namespace unicorv::pkg::corvlet
