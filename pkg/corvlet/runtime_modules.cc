// The modules around the pod runtime: the volume manager, built over the
// agent's managers before the runtime (whose syncs use its hooks) and
// started once the runtime exists (its populator lists the runtime's pods);
// the runtime's health check and what waits for its first ready answer:
// the container manager's start, then the pod runtime's loops.
#include <fmt/format.h>

#include "base/clock/clock.h"
#include "base/file.h"
#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include "pkg/corvlet/corvlet.h"
#include "pkg/corvlet/dirs/layout.h"
#include "pkg/corvlet/pod_dispatch.h"
#include "pkg/corvlet/server_host.h"
#include "pkg/util/io/io.h"
#include "pkg/util/mount/mount.h"

namespace unicorv::pkg::corvlet {
namespace {

// How often StartRuntimeLoop repeats UpdateRuntimeUp, so also roughly how long a change in the
// runtime's answer can go unnoticed.
constexpr auto kRuntimeCheckPeriod = std::chrono::seconds(5);

// A missing or negative measure becomes an absent one. Cast as it is, -1 would turn into
// 18446744073709551615; 0 is kept as a real value.
std::optional<uint64_t> Unsigned(const std::optional<int64_t>& v) {
  if (!v || *v < 0) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

// The volume plug-ins' measures as statistics records.
std::vector<stats::VolumeStat> PodVolumeStats(const std::map<std::string, volume::Metrics>& metrics) {
  // Records come out ordered by volume name, since the map is walked by key. A volume whose
  // measures are missing still gets its record, with those fields unset.
  std::vector<stats::VolumeStat> out;
  for (const auto& [name, m] : metrics) {
    stats::VolumeStat v{.Name = name};
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(m.Time.time_since_epoch()).count();
    // The whole time since the epoch goes into the nanosecond argument, with zero seconds: 1.5 s
    // after it is Unix(0, 1500000000).
    v.Fs.Time = metav1::Time::Unix(0, ns);
    v.Fs.UsedBytes = Unsigned(m.Used);
    v.Fs.CapacityBytes = Unsigned(m.Capacity);
    v.Fs.AvailableBytes = Unsigned(m.Available);
    v.Fs.InodesUsed = Unsigned(m.InodesUsed);
    v.Fs.Inodes = Unsigned(m.Inodes);
    v.Fs.InodesFree = Unsigned(m.InodesFree);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

void Corvlet::BirthCry() {
  if (deps_.Recorder) {
    deps_.Recorder->Event(machinery::runtime::Object::From(NodeRef()), "Normal", "Starting", "Starting corvlet.");
  }
}

void Corvlet::StartGarbageCollection(std::stop_token stop) {
  if (pod_runtime_) pod_runtime_->StartGarbageCollection(stop);
}

// Without a pod runtime the list is empty, whatever runtime_state_ holds; NetworkErrors follows
// the same rule.
std::vector<std::string> Corvlet::RuntimeErrors() const {
  return pod_runtime_ ? runtime_state_->RuntimeErrors() : std::vector<std::string>{};
}

std::vector<std::string> Corvlet::NetworkErrors() const {
  return pod_runtime_ ? runtime_state_->NetworkErrors() : std::vector<std::string>{};
}

v1::ObjectReference Corvlet::NodeRef() const { return NodeReference(node_.NodeName); }

// Gathers what the volume manager needs, creates it into volumes_ and returns hooks that call it.
// Much is passed as callbacks or raw pointers into this object, so pods_, statuses_, deps_ and
// volumes_ must stay in place for as long as the manager or the hooks can be called. If creation
// fails, the error is returned and no hooks exist.
base::Result<VolumeHooks> Corvlet::NewVolumes() {
  volumes::AgentVolumesDeps d;
  d.host.client = deps_.CorvClient;
  d.host.hostname = HostName();
  // node_.Runtime must be set by now; there is no check for it here.
  d.host.root_dir = node_.Runtime->RootDirectory;
  d.host.node_ip = node_.NodeIP;
  d.host.host_ip = [this] { return HostIPAnyWay(); };
  d.host.get_node = [this] { return GetNodeAnyWay(); };
  d.host.get_secret = volumes::SecretsFrom(secrets_);
  d.host.get_config_map = volumes::ConfigMapsFrom(configmaps_);
  // A default writer, and below a default mounter, is stored in deps_ before its raw pointer is
  // handed out: deps_ is what keeps the object alive after this method returns.
  if (!deps_.Writer) deps_.Writer = std::make_shared<::unicorv::pkg::util::io::StdWriter>();
  d.host.writer = deps_.Writer.get();
  if (!deps_.Mounter) deps_.Mounter = std::make_shared<::unicorv::pkg::util::mount::Mounter>(config_.ExperimentalMounterPath);
  d.host.mounter = deps_.Mounter.get();
  d.check_node_capabilities_before_mount = config_.ExperimentalCheckNodeCapabilitiesBeforeMount;
  d.host.cloud = node_status_.Cloud();
  d.node_name = node_.NodeName;
  d.controller_attach_detach_enabled = config_.EnableControllerAttachDetach;
  d.keep_terminated_pod_volumes = config_.KeepTerminatedPodVolumes;
  pod::Manager* pods = pods_.get();
  d.get_pods = [pods] { return pods->GetPods(); };
  d.get_pod_by_uid = [pods](const std::string& uid) { return pods->GetPodByUID(uid); };
  status::Manager* statuses = statuses_.get();
  d.get_status = [statuses](const std::string& uid) { return statuses->GetPodStatus(uid); };
  // Looked up at each call rather than now, because the runtime is made after the volume manager.
  d.runtime = [this] { return Runtime(); };
  d.recorder = deps_.Recorder;
  d.plugins = deps_.VolumePlugins;
  UNICORV_ASSIGN_OR_RETURN(volumes_, volumes::AgentVolumes::New(std::move(d)));
  volumes::AgentVolumes* v = volumes_.get();
  // The hooks hold the bare pointer, not a share in the manager: replacing or resetting volumes_
  // would leave them dangling.
  return VolumeHooks{
      .MountedVolumes = [v](const std::string& uid) { return v->MountedVolumes(uid); },
      .ExtraSupplementalGroups = [v](const v1::Pod& pod) { return v->ExtraSupplementalGroups(pod); },
      .VolumeStats = [v](const std::string& uid) { return PodVolumeStats(v->VolumeStats(uid)); }};
}

// Does nothing when NewVolumes has not filled volumes_. The manager gets a callback instead of a
// fixed answer, so it can ask again whether all pod sources have reported; sources_ready_ has to
// outlive that use.
void Corvlet::StartVolumes(std::stop_token stop) {
  if (!volumes_) return;
  config::SourcesReady* ready = sources_ready_.get();
  volumes_->Run([ready] { return ready->AllReady(); }, stop);
}

// The pods that still count as running work: mirror pods are left out, and so are those that
// PodIsTerminated finds finished. The result is a snapshot that shares the pod objects; the
// container manager gets this method as a callback and so sees a fresh list at each call.
std::vector<std::shared_ptr<const v1::Pod>> Corvlet::ActivePods() const {
  std::vector<std::shared_ptr<const v1::Pod>> out;
  for (const auto& p : pods_->GetPods()) {
    if (pod::IsMirrorPod(*p)) continue;
    // Judged with the status manager's answer for the UID as well as the pod object, which may not
    // carry the latest status.
    if (PodIsTerminated(*p, statuses_->GetPodStatus(p->ObjectMeta.UID))) continue;
    out.push_back(p);
  }
  return out;
}

base::Status Corvlet::SetupDataDirs() const { return dirs::MakeDataDirs(config_.RootDirectory); }

// Failure is only logged, so the modules start even without the directory. Nothing happens when no
// runtime settings are given.
void Corvlet::MakeContainerLogsDir() const {
  if (!node_.Runtime) return;
  const std::string& logs = node_.Runtime->ContainerLogsDir;
  std::error_code ec;
  // A directory that is already there keeps its permissions. An error in the lookup counts as "not
  // there" and leads on to the creation.
  if (std::filesystem::exists(logs, ec)) return;
  auto made = base::MakeDirs(logs, 0755);
  // Sets the mode explicitly, since a umask can cut the one given at creation: 0755 under a umask
  // of 077 would be 0700. On success this call also clears any error left in ec by the lookup
  // above.
  if (made.ok()) std::filesystem::permissions(logs, std::filesystem::perms(0755), ec);
  if (!made.ok() || ec) {
    base::LogError("Failed to create directory {}: {}", base::strings::Quote(logs),
                   made.ok() ? ec.message() : std::string(made.message()));
  }
}

// The caller owns the returned loop, and this object must outlive it, as the task holds `this`.
// The same stop token ends the loop and is passed on to the modules the first ready check starts.
std::unique_ptr<machinery::util::wait::Periodic> Corvlet::StartRuntimeLoop(std::stop_token stop) {
  return std::make_unique<machinery::util::wait::Periodic>(
      [this, stop] {
        // The status is the engine's answer; the first ready one starts
        // the modules, which may wait on it too.
        base::WorkerPool::Blocking away;
        UpdateRuntimeUp(stop, true);
      },
      machinery::util::wait::Periodic::Options{.period = kRuntimeCheckPeriod}, base::clock::RealClock::Get(), stop);
}

// A runtime that cannot say what runs (the engine down): none of the pods'
// containers passes for ready, until each pod's next sync on a runtime that
// answers tells again.
void Corvlet::PodsUnknown() {
  if (statuses_) statuses_->SetContainersNotReady();
}

// One health check. A failed status call or an unmet runtime condition marks the containers not
// ready and returns early, so neither the modules start nor the sync time moves. Otherwise the
// modules are started if they have not been, and the sync time is renewed.
void Corvlet::UpdateRuntimeUp(std::stop_token stop, bool pod_loops) {
  auto s = pod_runtime_->RuntimeStatus();
  if (!s.ok()) {
    base::LogError("Container runtime sanity check failed: {}", s.status().message());
    PodsUnknown();
    return;
  }
  // The app-container runtime reports no conditions of its own: a status
  // that answers is a ready runtime.
  if (config_.ContainerRuntime != "rkt") {
    UNICORV_V(4)("Container runtime status: {}", s->String());
    const container::RuntimeCondition* net = s->GetRuntimeCondition(container::kNetworkReady);
    // A missing condition counts as not ready and is shown as "<nil>". The check still goes on: a
    // network that is down holds back neither the modules nor the sync time.
    if (!net || !net->Status) {
      std::string cond = net ? net->String() : "<nil>";
      base::LogError("Container runtime network not ready: {}", cond);
      runtime_state_->SetNetworkState(base::Unavailable(fmt::format("runtime network not ready: {}", cond)));
    } else {
      runtime_state_->SetNetworkState(base::OkStatus());
    }
    const container::RuntimeCondition* ready = s->GetRuntimeCondition(container::kRuntimeReady);
    if (!ready || !ready->Status) {
      base::LogError("Container runtime not ready: {}", ready ? ready->String() : "<nil>");
      PodsUnknown();
      return;
    }
  }
  // The lambda returns normally even when the setup fails, so call_once counts it as done: later
  // checks do not try again, and the error stays recorded through SetInitError. The stop token and
  // pod_loops of the first ready check are thus the ones that count.
  std::call_once(modules_once_, [&] {
    if (base::Status st = InitializeRuntimeDependentModules(stop, pod_loops); !st.ok()) {
      // The node stays not ready; the agent goes on serving.
      if (deps_.Recorder) {
        deps_.Recorder->Event(machinery::runtime::Object::From(NodeRef()), "Warning", "CorvletSetupFailed",
                              st.message());
      }
      base::LogError("{}", st.message());
      runtime_state_->SetInitError(st);
    }
  });
  // Reached after a failed setup too: this time tells that the runtime answered, while the init
  // error is kept apart.
  runtime_state_->SetRuntimeSync(base::clock::RealClock::Get().Now());
}

// Runs the steps in order and returns at the first error, so a container manager or OOM watcher
// that fails to start also keeps the pod runtime from starting. Each wrapped error keeps its code
// and gains the name of the step.
base::Status Corvlet::InitializeRuntimeDependentModules(std::stop_token stop, bool pod_loops) {
  // The directories come first, before the modules that are started below.
  UNICORV_RETURN_IF_ERROR(SetupDataDirs());
  MakeContainerLogsDir();
  if (deps_.ContainerManager) {
    v1::Node node = *GetNodeAnyWay();
    base::Status st = deps_.ContainerManager->Start(node, [this] { return ActivePods(); }, stop);
    if (!st.ok()) return base::Status(st.code(), fmt::format("Failed to start ContainerManager {}", st.message()));
  }
  // No kernel message source set means no OOM watcher, which is not an error.
  if (!node_.KernelMessages.empty()) {
    oom_watcher_ = std::make_unique<oomwatcher::OOMWatcher>(
        [this](const statscollector::EventRequest& r) { return Host().Stats().WatchEvents(r); }, deps_.Recorder);
    v1::ObjectReference ref{.Kind = "Node", .Name = node_.NodeName, .UID = node_.NodeName};
    base::Status st = oom_watcher_->Start(ref, stop);
    if (!st.ok()) return base::Status(st.code(), fmt::format("Failed to start OOM watcher {}", st.message()));
  }
  // Last, so that pods are handled only once the container manager is up. With pod_loops false,
  // StartForPass is called in place of Start.
  if (pod_loops) {
    pod_runtime_->Start(stop);
  } else {
    pod_runtime_->StartForPass();
  }
  return base::OkStatus();
}

}  // namespace unicorv::pkg::corvlet
