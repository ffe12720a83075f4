// The agent's header first: its authentication headers name the API
// server's namespaces unqualified.
#include "pkg/corvlet/corvlet.h"
#include "pkg/corvlet/server_host.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/corvlet/cm/container_manager.h"
#include "pkg/corvlet/container/helpers.h"
#include "pkg/corvlet/direct_streaming.h"
#include "pkg/corvlet/metrics/metrics.h"
#include "pkg/corvlet/server/log_handler.h"

namespace unicorv::pkg::corvlet {
namespace {

using base::strings::Quote;
namespace libdocker = ::unicorv::pkg::corvlet::devedaruza::libdocker;

constexpr char kSandboxName[] = "POD";
// A command run for /run when no runtime request deadline is set.
constexpr auto kRunTimeout = std::chrono::minutes(2);

// Integer division drops the part below a millisecond: 1,500,000 ns becomes 1 ms and 999,999 ns
// becomes 0. RunInContainer reads a zero as "no deadline set", so a timeout configured below one
// millisecond counts as none there.
std::chrono::milliseconds Millis(const ::unicorv::pkg::apis::componentconfig::Duration& d) {
  return std::chrono::milliseconds(d.Duration.nanos / 1000000);
}

// The engine's running containers by ID, as the collector sees them in the
// cgroup tree (cgroupfs: "<parent>/<id>", systemd: "docker-<id>.scope").
std::map<std::string, sc::ContainerMeta> EngineContainers(libdocker::Interface* engine) {
  // Stays empty when there is no engine or its first listing fails. Neither reaches the collector
  // as an error, it just gets no names or labels for that round.
  std::map<std::string, sc::ContainerMeta> out;
  if (!engine) return out;
  libdocker::CallContext ctx;
  ctx.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto list = engine->ListContainers(ctx, {});
  if (!list.ok()) {
    UNICORV_V(4)("Listing the engine's containers for statistics: {}", list.status().message());
    return out;
  }
  // Their writable layers' sizes (the summary's root file system usage)
  // come from a second listing: the engine walks every layer for it, and a
  // slow or failed answer costs only the sizes, never who the containers are.
  std::map<std::string, int64_t> sizes;
  // A fresh deadline: ctx still holds the first call's, part of which is already spent. The two
  // listings together can therefore hold the collector's caller for up to about 20 s.
  ctx.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Only containers that report a size get an entry in the map, so an unknown size stays apart
  // from a size of 0 when the records are filled in below.
  if (auto sized = engine->ListContainers(ctx, {.Size = true}); sized.ok()) {
    for (const auto& c : *sized)
      if (c.SizeRw) sizes[c.Id] = *c.SizeRw;
  } else {
    UNICORV_V(4)("Listing the engine's containers with their sizes: {}", sized.status().message());
  }
  for (const auto& c : *list) {
    sc::ContainerMeta m;
    m.Id = c.Id;
    // The engine may write names with a leading slash: "/web" is stored as "web", while a name
    // without one is kept as it is. The ID goes in last, so a container can also be found by it.
    for (const auto& n : c.Names) m.Aliases.push_back(n.starts_with('/') ? n.substr(1) : n);
    m.Aliases.push_back(c.Id);
    m.Labels = c.Labels;
    m.Image = c.Image;
    m.CreationTime = metav1::Time::Unix(c.Created, 0);
    auto name = c.Labels.find("io.corvane.container.name");
    // The label may be missing, so the end check has to come before the value is read. Only the
    // container labelled as the sandbox is marked as having the network.
    m.HasNetwork = name != c.Labels.end() && name->second == kSandboxName;
    // A container the sized listing left out keeps its writable layer size unset. A negative size
    // is raised to 0 before the cast, since -1 as an unsigned 64-bit number would read as
    // 18446744073709551615 bytes.
    if (auto size = sizes.find(c.Id); size != sizes.end())
      m.WritableLayerBytes = static_cast<uint64_t>(std::max<int64_t>(size->second, 0));
    // One record under both cgroup names, so the collector finds it whichever cgroup driver the
    // engine uses. The copy has to come before the move on the next line, which empties m.
    out["docker-" + c.Id + ".scope"] = m;
    out[c.Id] = std::move(m);
  }
  return out;
}

}  // namespace

// Picks the instance by a fixed order of states: running, terminated, last terminated, and only
// then waiting. A container in a crash loop is waiting but has a last termination, so it gets the
// crashed instance's ID, not a "waiting to start" error. With `previous` set only the last
// termination counts, even while the container runs.
base::Result<container::ContainerID> ValidateContainerLogStatus(const std::string& pod_name,
                                                                const v1::PodStatus& status,
                                                                const std::string& container, bool previous) {
  const v1::ContainerStatus* cs = nullptr;
  // Ordinary containers are searched before init containers, and the first match is kept, so an
  // init container is found only when no ordinary one has that name.
  for (const auto* list : {&status.ContainerStatuses, &status.InitContainerStatuses}) {
    for (const auto& s : *list) {
      if (!cs && s.Name == container) cs = &s;
    }
  }
  // No status under that name: the container is either not in the pod or has not been reported
  // yet. The message does not tell the two apart.
  if (!cs) {
    return base::NotFound(fmt::format("container {} in pod {} is not available", Quote(container), Quote(pod_name)));
  }
  std::string id;
  if (previous) {
    if (!cs->LastTerminationState.Terminated) {
      return base::NotFound(
          fmt::format("previous terminated container {} in pod {} not found", Quote(container), Quote(pod_name)));
    }
    id = cs->LastTerminationState.Terminated->ContainerID;
  } else if (cs->State.Running) {
    id = cs->ContainerID;
  } else if (cs->State.Terminated) {
    id = cs->State.Terminated->ContainerID;
  } else if (cs->LastTerminationState.Terminated) {
    // Has to be tested before Waiting: a container between two restarts has both set, and its last
    // run is the one with something to read.
    id = cs->LastTerminationState.Terminated->ContainerID;
  } else if (cs->State.Waiting) {
    const std::string& reason = cs->State.Waiting->Reason;
    // The two image pull reasons are put into words. Any other reason, such as ContainerCreating,
    // goes into the message unchanged.
    std::string why = reason == "ErrImagePull"       ? "image can't be pulled"
                      : reason == "ImagePullBackOff" ? "trying and failing to pull image"
                                                     : reason;
    return base::InvalidArgument(
        fmt::format("container {} in pod {} is waiting to start: {}", Quote(container), Quote(pod_name), why));
  } else {
    return base::InvalidArgument(
        fmt::format("container {} in pod {} is waiting to start - no logs yet", Quote(container), Quote(pod_name)));
  }
  return container::ParseContainerID(id);
}

// Builds the collector first, then what reads from it. The callbacks handed out here look up the
// runtime or the engine through `k` each time they are called, so they cope with an agent that has
// none, but they keep a reference to the agent, which therefore has to outlive this host.
CorvletHost::CorvletHost(Corvlet& k, base::clock::PassiveClock* clock) : k_(k) {
  sc::Options o;
  // An unset root leaves the collector's own default in place. The three machine paths below are
  // passed on as configured, set or not.
  if (!k.node_.CgroupfsRoot.empty()) o.CgroupRoot = k.node_.CgroupfsRoot;
  o.MachineIDFile = k.node_.MachineIDFile;
  o.SystemUUIDFile = k.node_.SystemUUIDFile;
  o.MachineProcRoot = k.node_.MachineProcRoot;
  // Ten seconds between readings of a container, which dynamic housekeeping may stretch to at most
  // 15.
  o.Housekeeping = std::chrono::seconds(10);
  o.DynamicHousekeeping = true;
  o.MaxHousekeeping = std::chrono::seconds(15);
  collector_ = std::make_unique<sc::Collector>(o, [&k] {
    return EngineContainers(k.pod_runtime_ ? k.pod_runtime_->Engine() : nullptr);
  });
  // The analyzer is given this host while running_, events_ and stats_ are still null. It must not
  // ask the host for statistics before the constructor is done; its own work begins in Start.
  analyzer_ = std::make_unique<server::stats::ResourceAnalyzer>(
      this, Millis(k.config_.VolumeStatsAggPeriod), [&k]() -> base::Result<uint64_t> {
        container::Runtime* rt = k.Runtime();
        if (!rt) return base::Unavailable("no container runtime");
        UNICORV_ASSIGN_OR_RETURN(auto st, rt->ImageStats());
        return st.TotalStorageBytes;
      });
  // What the cache calls when its listing is too old. Without a runtime it answers an error,
  // unlike the metrics callback in Start, which checks for the runtime first.
  running_ = container::NewRuntimeCache([&k](bool all) -> base::Result<std::vector<container::PodPtr>> {
    container::Runtime* rt = k.Runtime();
    if (!rt) return base::Unavailable("no container runtime");
    return rt->GetPods(all);
  }, clock);
  events_ = std::make_unique<sc::EventStream>(k.node_.KernelMessages);
  // Takes plain pointers to the collector and the event stream, so both have to be made first. The
  // header declares them before stats_, and members are destroyed in reverse order, so the client
  // goes before what it points to. Keep that order when adding members.
  stats_ = sc::NewClient({.Runtime = k.config_.ContainerRuntime,
                          .RootPath = k.config_.RootDirectory,
                          .FsByLabel = [this](const std::string& label) { return ImageFileSystems(label); }},
                         collector_.get(), events_.get());
  log_server_ = server::LogFileServer(k.node_.LogDirectory.empty() ? "/var/log/" : k.node_.LogDirectory, "/logs/");
}

CorvletHost::~CorvletHost() {
  // The registered callback reads running_ through this host, so it has to be withdrawn here,
  // before the members are destroyed. A host that was never started registered nothing.
  if (started_) metrics::Unregister(this);  // this agent's pods go with it
}

// Call it once the agent is ready to be asked for its pods: from the first line on, a metrics
// scrape may reach the runtime through this host. `this` is the key under which the destructor
// withdraws the callback.
void CorvletHost::Start(std::stop_token stop) {
  Corvlet& k = k_;
  // From the runtime cache: scrapes in a burst list the runtime once.
  metrics::Register([this, &k]() -> base::Result<std::vector<container::PodPtr>> {
    // An agent without a runtime reports no running pods, not a failed scrape.
    if (!k.Runtime()) return std::vector<container::PodPtr>{};
    return running_->GetPods();
  }, this);
  // Set right after the registration, so the destructor withdraws the callback whatever the later
  // steps do.
  started_ = true;
  (void)stats_->Start(stop);
  ExportStats(k.config_.CAdvisorPort, stop);
  analyzer_->Start(stop);
}

// Asks the runtime for a new listing, not the cache GetContainerInfo uses, so a command or a
// stream is not sent to a container that ended a moment ago. A pod or container that is not found
// is no error here: the result is ok and holds a null pointer, which each caller has to check.
base::Result<container::ContainerPtr> CorvletHost::FindContainer(const std::string& pod_full_name,
                                                                 const std::string& uid,
                                                                 const std::string& container) {
  container::Runtime* rt = k_.Runtime();
  if (!rt) return base::Unavailable("no container runtime");
  UNICORV_ASSIGN_OR_RETURN(auto pods, rt->GetPods(false));
  // A static pod is known to the API server by its mirror pod's UID, to the runtime by its own.
  // The translation turns the first into the second, so a request with either finds the pod.
  std::string translated = k_.PodManager().TranslatePodUID(uid);
  container::Pod pod = container::FindPod(pods, pod_full_name, translated);
  return pod.FindContainerByName(container);
}

base::Result<sc::ContainerInfo> CorvletHost::GetContainerInfo(const std::string& pod_full_name, const std::string& uid,
                                                              const std::string& container_name,
                                                              const sc::ContainerInfoRequest& req) {
  // From the runtime cache: a burst of statistics requests lists the
  // runtime once.
  UNICORV_ASSIGN_OR_RETURN(auto pods, running_->GetPods());
  auto c = container::FindPod(pods, pod_full_name, k_.PodManager().TranslatePodUID(uid))
               .FindContainerByName(container_name);
  // A missing pod and a missing container give the same error, as the lookup in an absent pod's
  // record also ends in null.
  if (!c) return base::Status(server::stats::kErrContainerNotFound);
  auto info = stats_->DockerContainer(c->ID.ID, req);
  // The cached listing may still name a container the collector no longer has, or does not have
  // yet. That gets the same "not found" as above; other collector errors pass through as they are.
  if (!info.ok() && info.status().code() == base::Code::kNotFound) {
    return base::Status(server::stats::kErrContainerNotFound);
  }
  return info;
}

std::pair<std::map<std::string, sc::ContainerInfoV2>, base::Status> CorvletHost::GetContainerInfoV2(
    const std::string& name, const sc::RequestOptions& opts) {
  // The interface wants a map and a status side by side, so a failure comes with an empty map.
  auto infos = stats_->ContainerInfoV2(name, opts);
  if (!infos.ok()) return {{}, infos.status()};
  return {std::move(*infos), base::OkStatus()};
}

base::Result<v1::Node> CorvletHost::GetNode() {
  // The registered node when the agent knows one. Otherwise the caller gets a node with nothing
  // but a name, so its labels, status and other fields must not be relied on.
  if (auto n = k_.GetNode()) return *n;
  // Not registered (yet, or stand-alone): the node as the agent names it.
  v1::Node n;
  n.ObjectMeta.Name = k_.NodeName();
  return n;
}

server::stats::NodeCgroups CorvletHost::GetNodeConfig() {
  // The container manager's names: the engine's and the agent's cgroups it
  // finds on the host take the place of the configured ones.
  if (const auto& containers = k_.deps_.ContainerManager) {
    // Read anew for each request, so a cgroup the manager discovers later shows up without a
    // restart of the server.
    cm::NodeConfig c = containers->GetNodeConfig();
    return {.RuntimeCgroupsName = c.RuntimeCgroupsName,
            .SystemCgroupsName = c.SystemCgroupsName,
            .CorvletCgroupsName = c.CorvletCgroupsName};
  }
  return {.RuntimeCgroupsName = k_.config_.RuntimeCgroups,
          .SystemCgroupsName = k_.config_.SystemCgroups,
          .CorvletCgroupsName = k_.config_.CorvletCgroups};
}

std::optional<v1::Pod> CorvletHost::GetPodByName(const std::string& ns, const std::string& name) {
  auto p = k_.PodManager().GetPodByName(ns, name);
  if (!p) return std::nullopt;
  // A copy, so the caller can keep or change it without touching the pod manager's record.
  return *p;
}

std::vector<v1::Pod> CorvletHost::GetPods() {
  std::vector<v1::Pod> out;
  // The pods the agent is meant to run, from the pod manager. GetRunningPods answers what the
  // runtime actually has, and the two can differ.
  for (const auto& p : k_.PodManager().GetPods()) out.push_back(*p);
  return out;
}

std::pair<std::map<std::string, sc::ContainerInfo>, base::Status> CorvletHost::GetRawContainerInfo(
    const std::string& name, const sc::ContainerInfoRequest& req, bool subcontainers) {
  std::map<std::string, sc::ContainerInfo> out;
  // With subcontainers the client's own map is passed on, holding the cgroup's descendants too.
  // Without them the map has a single entry, or none when the lookup failed.
  if (subcontainers) return stats_->SubcontainerInfo(name, req);
  auto one = stats_->ContainerInfo(name, req);
  if (!one.ok()) return {out, one.status()};
  // Keyed by the name the collector gives it.
  out[one->Ref.Name] = std::move(*one);
  return {out, base::OkStatus()};
}

// A runtime's image store is the file system of its data directory: the
// engine's, or the one the app-container back end's API service reports.
// Another runtime's store is not known.
base::Result<std::vector<sc::FsInfo>> CorvletHost::ImageFileSystems(const std::string& label) {
  std::vector<sc::FsInfo> out;
  std::string dir;
  // A label that matches neither branch leaves `dir` empty and ends in an empty list with an ok
  // status: an unknown store is not a failure.
  if (label == "docker-images") {
    libdocker::Interface* engine = k_.pod_runtime_ ? k_.pod_runtime_->Engine() : nullptr;
    if (!engine) return out;
    libdocker::CallContext ctx;
    // Ten seconds for the engine to answer, so one that hangs cannot hold up a statistics request
    // for good.
    ctx.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    UNICORV_ASSIGN_OR_RETURN(auto info, engine->Info(ctx));
    // An engine without a data directory of its own (the in-memory one)
    // keeps its images with the agent's.
    dir = info.DockerRootDir.empty() ? k_.config_.RootDirectory : info.DockerRootDir;
  } else if (label == "rkt-images" && k_.pod_runtime_) {
    dir = k_.pod_runtime_->RktDataDir();
  }
  if (dir.empty()) return out;
  UNICORV_ASSIGN_OR_RETURN(auto fs, sc::FsInfoOf(dir));
  // The result carries just the label that was asked for, which is how the client tells the image
  // store's file system from the others.
  fs.Labels = {label};
  out.push_back(std::move(fs));
  return out;
}

base::Result<sc::FsInfo> CorvletHost::ImagesFsInfo() { return stats_->ImagesFsInfo(); }

// The volume manager's view; none without it or while the pod has no
// volume mounted.
std::optional<server::stats::VolumeMap> CorvletHost::ListVolumesForPod(const std::string& uid) {
  if (!k_.volumes_) return std::nullopt;
  return k_.volumes_->MetricsProviders(uid);
}

base::Result<sc::FsInfo> CorvletHost::RootFsInfo() { return stats_->RootFsInfo(); }

// The cast gives null for a missing runtime as well as for one of another kind, so both answer
// false.
bool CorvletHost::StreamsDirectly() { return dynamic_cast<container::DirectStreamingRuntime*>(k_.Runtime()); }

server::DirectStreaming CorvletHost::DirectStreaming() {
  auto* rt = dynamic_cast<container::DirectStreamingRuntime*>(k_.Runtime());
  if (!rt) return {};
  DirectStreamingTargets t;
  // These lookups run when a stream is opened, not now, so they see the pods of that moment. They
  // hold `this`, so the host has to outlive what is returned here. The runtime passed as *rt, by
  // contrast, is the one found now.
  t.container = [this](const std::string& pod, const std::string& uid, const std::string& name) {
    return FindContainer(pod, uid, name);
  };
  t.pod = [this](const std::string& pod, const std::string& uid) -> base::Result<container::Pod> {
    container::Runtime* r = k_.Runtime();
    if (!r) return base::Unavailable("no container runtime");
    UNICORV_ASSIGN_OR_RETURN(auto pods, r->GetPods(false));
    return container::FindPod(pods, pod, k_.PodManager().TranslatePodUID(uid));
  };
  return NewDirectStreaming(*rt, std::move(t), StreamingConnectionIdleTimeout());
}

// Three kinds of answer: an error; a URL, when the runtime serves the stream itself; or an ok
// result without a URL, which tells the server to stream through DirectStreaming. GetAttach and
// GetPortForward answer the same way.
server::StreamURL CorvletHost::GetExec(const std::string& pod_full_name, const std::string& uid,
                                       const std::string& container, const std::vector<std::string>& cmd,
                                       const server::StreamOptions& opts) {
  auto* indirect = dynamic_cast<container::IndirectStreamingRuntime*>(k_.Runtime());
  // Also the answer without any runtime, since both casts then give null. The container is checked
  // before the URL is asked for, so a wrong name gets "not found" from here, not an error of the
  // runtime's own.
  if (!indirect && !StreamsDirectly()) return base::Unimplemented("container runtime does not support exec");
  UNICORV_ASSIGN_OR_RETURN(auto c, FindContainer(pod_full_name, uid, container));
  if (!c) return base::NotFound(fmt::format("container not found ({})", Quote(container)));
  if (!indirect) return std::optional<std::string>();  // streamed here
  UNICORV_ASSIGN_OR_RETURN(auto url, indirect->GetExec(c->ID, cmd, opts.Stdin, opts.Stdout, opts.Stderr, opts.TTY));
  return std::optional<std::string>(std::move(url));
}

server::StreamURL CorvletHost::GetAttach(const std::string& pod_full_name, const std::string& uid,
                                         const std::string& container, const server::StreamOptions& opts) {
  auto* indirect = dynamic_cast<container::IndirectStreamingRuntime*>(k_.Runtime());
  if (!indirect && !StreamsDirectly()) return base::Unimplemented("container runtime does not support attach");
  std::string not_found = fmt::format("container {} not found in pod {}", container, pod_full_name);
  UNICORV_ASSIGN_OR_RETURN(auto c, FindContainer(pod_full_name, uid, container));
  if (!c) return base::NotFound(not_found);
  auto pod = k_.PodManager().GetPodByFullName(pod_full_name);
  // Attach also needs the pod's record, for its spec. A UID, when given, has to equal the
  // record's: "u9" for a pod whose UID is "u1" is answered as a pod not found, though the name
  // matches.
  if (!pod || (!uid.empty() && uid != pod->ObjectMeta.UID)) {
    return base::NotFound(fmt::format("pod {} not found", pod_full_name));
  }
  // The running container alone is not enough: it must also be in the spec, the source of the
  // terminal setting used below.
  const v1::Container* spec = container::GetContainerSpec(*pod, container);
  if (!spec) return base::NotFound(not_found);
  if (!indirect) return std::optional<std::string>();  // streamed here
  // The container's own terminal setting decides, not the request's.
  UNICORV_ASSIGN_OR_RETURN(auto url, indirect->GetAttach(c->ID, opts.Stdin, opts.Stdout, opts.Stderr, spec->TTY));
  return std::optional<std::string>(std::move(url));
}

server::StreamURL CorvletHost::GetPortForward(const std::string& pod_name, const std::string& pod_ns,
                                              const std::string& uid, const server::PortForwardOptions& opts) {
  auto* indirect = dynamic_cast<container::IndirectStreamingRuntime*>(k_.Runtime());
  if (!indirect && !StreamsDirectly()) return base::Unimplemented("container runtime does not support port-forward");
  // The runtime cannot be null here: one of the two casts above succeeded.
  UNICORV_ASSIGN_OR_RETURN(auto pods, k_.Runtime()->GetPods(false));
  std::string translated = k_.PodManager().TranslatePodUID(uid);
  // The runtime's pods are matched by "name_namespace": "web" in "default" becomes "web_default".
  std::string full = container::BuildPodFullName(pod_name, pod_ns);
  container::Pod pod = container::FindPod(pods, full, translated);
  // Ports belong to the pod as a whole, so no container is looked up. FindPod answers an empty pod
  // when nothing matches.
  if (pod.IsEmpty()) return base::NotFound(fmt::format("pod not found ({})", Quote(full)));
  if (!indirect) return std::optional<std::string>();  // streamed here
  UNICORV_ASSIGN_OR_RETURN(auto url, indirect->GetPortForward(pod.Name, pod.Namespace, translated, opts.Ports));
  return std::optional<std::string>(std::move(url));
}

base::Result<sc::MachineInfo> CorvletHost::GetCachedMachineInfo() { return k_.GetCachedMachineInfo(); }

base::Result<sc::VersionInfo> CorvletHost::GetVersionInfo() { return stats_->VersionInfo(); }

base::Result<CorvletHost::LogTarget> CorvletHost::FindLogTarget(const std::string& pod_full_name,
                                                                const std::string& container, bool previous) {
  auto names = container::ParsePodFullName(pod_full_name);
  if (!names.ok()) {
    return base::InvalidArgument(
        fmt::format("unable to parse pod full name {}: {}", Quote(pod_full_name), names.status().message()));
  }
  // The parsed pair holds the name first and the namespace second, while GetPodByName takes the
  // namespace first, hence the swapped order.
  auto pod = k_.PodManager().GetPodByName(names->second, names->first);
  if (!pod) return base::NotFound(fmt::format("pod {} cannot be found - no logs available", Quote(names->first)));
  std::string uid = pod->ObjectMeta.UID;
  // The status manager keeps a static pod's status under its mirror pod's UID, so asking with the
  // static pod's own would miss it. When no status is kept, the one in the pod record is used.
  if (auto mirror = k_.PodManager().GetMirrorPodByPod(*pod)) uid = mirror->ObjectMeta.UID;
  v1::PodStatus status = k_.StatusManager().GetPodStatus(uid).value_or(pod->Status);
  // Checked before the runtime, so a container that has not started gets its reason even when no
  // runtime is there.
  UNICORV_ASSIGN_OR_RETURN(container::ContainerID id,
                           ValidateContainerLogStatus(pod->ObjectMeta.Name, status, container, previous));
  container::Runtime* rt = k_.Runtime();
  if (!rt) return base::Unavailable("no container runtime");
  // The pod is copied, but the runtime is a plain pointer to the agent's own, valid only as long
  // as the agent keeps it.
  return LogTarget{*pod, id, rt};
}

base::Status CorvletHost::GetCorvletContainerLogs(const std::string& pod_full_name, const std::string& container,
                                                  const v1::PodLogOptions& opts,
                                                  machinery::util::framer::Writer& out,
                                                  machinery::util::framer::Writer& err) {
  UNICORV_ASSIGN_OR_RETURN(LogTarget t, FindLogTarget(pod_full_name, container, opts.Previous));
  // An empty write comes first: if the writer refuses even that, no log is opened and its error is
  // the answer. It follows the lookup, so a wrong pod or container is reported before anything is
  // written.
  if (auto r = out.Write({}); !r.status.ok()) return r.status;
  if (k_.pod_runtime_ && k_.pod_runtime_->EngineLogs()) return k_.pod_runtime_->EngineContainerLogs(t.id, opts, out, err);
  return t.runtime->GetContainerLogs(t.pod, t.id, opts, out, err);
}

base::Result<server::HostInterface::LogStreamStart> CorvletHost::PrepareCorvletContainerLogs(
    const std::string& pod_full_name, const std::string& container, const v1::PodLogOptions& opts) {
  // Looked up before the engine check, so a wrong pod or a container without logs gets its own
  // error and not "unimplemented".
  UNICORV_ASSIGN_OR_RETURN(LogTarget t, FindLogTarget(pod_full_name, container, opts.Previous));
  // Logs read from the engine are copied on the request's own thread.
  if (k_.pod_runtime_ && k_.pod_runtime_->EngineLogs()) return base::Unimplemented("logs read from the engine");
  return t.runtime->PrepareContainerLogs(t.pod, t.id, opts);
}

base::Result<std::vector<v1::Pod>> CorvletHost::GetRunningPods() {
  container::Runtime* rt = k_.Runtime();
  // No runtime means nothing runs: an empty list, where FindContainer would answer an error.
  if (!rt) return std::vector<v1::Pod>{};
  UNICORV_ASSIGN_OR_RETURN(auto pods, rt->GetPods(false));
  std::vector<v1::Pod> out;
  for (const auto& p : pods) out.push_back(p->ToAPIPod());
  return out;
}

std::chrono::system_clock::time_point CorvletHost::LatestLoopEntryTime() {
  // The stored number is nanoseconds since the clock's epoch, read atomically. A value of 0 stands
  // for 1 January 1970, so it looks like a loop that has been stuck for a very long time.
  return std::chrono::system_clock::time_point(std::chrono::nanoseconds(k_.loop_entry_ns_.load()));
}

std::chrono::milliseconds CorvletHost::ResyncInterval() { return Millis(k_.config_.SyncFrequency); }

base::Result<std::string> CorvletHost::RunInContainer(const std::string& pod_full_name, const std::string& uid,
                                                      const std::string& container,
                                                      const std::vector<std::string>& cmd) {
  UNICORV_ASSIGN_OR_RETURN(auto c, FindContainer(pod_full_name, uid, container));
  if (!c) return base::NotFound(fmt::format("container not found ({})", Quote(container)));
  auto* runner = dynamic_cast<container::ContainerCommandRunner*>(k_.Runtime());
  // A missing runtime has already been answered by FindContainer, so null here means a runtime
  // that cannot run commands.
  if (!runner) return base::Unimplemented("container runtime does not run commands");
  // The request's thread waits for the command: a command that never ends
  // is ended at the runtime's request deadline, answered with its error.
  auto limit = Millis(k_.config_.RuntimeRequestTimeout);
  // Zero and negative settings both fall back to two minutes, so the command always has a limit.
  if (limit <= std::chrono::milliseconds::zero()) limit = kRunTimeout;
  container::CommandOutput r = runner->RunInContainer(c->ID, cmd, limit);
  // When the command fails its output is dropped and only the error is answered.
  if (!r.Err.ok()) return r.Err.status;
  return r.Output;
}

void CorvletHost::ServeLogs(base::http::ServerRequest& r, base::http::ResponseWriter& w) { log_server_(r, w); }

std::chrono::milliseconds CorvletHost::StreamingConnectionIdleTimeout() {
  return Millis(k_.config_.StreamingConnectionIdleTimeout);
}

}  // namespace unicorv::pkg::corvlet
