#include "pkg/corvlet/devedaruza/sandbox_service.h"

#include <set>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/reflect/print.h"
#include "pkg/corvlet/devedaruza/convert.h"
#include "pkg/corvlet/devedaruza/helpers.h"
#include "pkg/corvlet/devedaruza/naming.h"
#include "pkg/corvlet/devedaruza/security.h"

namespace unicorv::pkg::corvlet::devedaruza {

using base::strings::Quote;

namespace {

constexpr int64_t kSandboxStopGrace = 10;

std::string ToCheckpointProtocol(rt::Protocol p) {
  if (p == rt::TCP) return "tcp";
  if (p == rt::UDP) return "udp";
  base::LogWarning("Unknown protocol {}: defaulting to TCP", Quote(std::to_string(p)));
  return "tcp";
}

PodSandboxCheckpoint ConstructPodSandboxCheckpoint(const rt::PodSandboxConfig& c) {
  PodSandboxCheckpoint cp;
  cp.Version = "v1";
  cp.Name = c.metadata().name();
  cp.Namespace = c.metadata().namespace_();
  cp.Data = CheckpointData{};
  for (const auto& pm : c.port_mappings()) {
    CheckpointPortMapping m;
    m.Protocol = ToCheckpointProtocol(pm.protocol());
    m.ContainerPort = pm.container_port();
    m.HostPort = pm.host_port();
    cp.Data->PortMappings.push_back(std::move(m));
  }
  return cp;
}

base::Status Aggregate(const std::vector<base::Status>& errs) {
  if (errs.empty()) return base::OkStatus();
  if (errs.size() == 1) return errs[0];
  std::string text = "[";
  for (size_t i = 0; i < errs.size(); ++i) text += (i ? ", " : "") + errs[i].message();
  return base::UnknownError(text + "]");
}

std::map<std::string, std::string> ToMap(const google::protobuf::Map<std::string, std::string>& m) {
  return {m.begin(), m.end()};
}

}  // namespace

void SandboxService::ApplySandboxLinuxOptions(libdocker::EngineHostConfig& hc, const rt::LinuxPodSandboxConfig& lc,
                                              libdocker::EngineContainerCreateConfig& cc, char sep) {
  hc.CgroupParent = engine_.GenerateExpectedCgroupParent(lc.cgroup_parent());
  std::string plugin = network_.PluginName();
  ApplySandboxSecurityContext(&lc, *cc.Config, hc, &plugin, sep);
  hc.Sysctls = ToMap(lc.sysctls());
}

base::Result<libdocker::EngineContainerCreateConfig> SandboxService::MakeSandboxDockerConfig(
    const Ctx& ctx, const rt::PodSandboxConfig& c, const std::string& image) {
  Labels labels = MakeLabels(c.labels(), c.annotations());
  labels[kContainerTypeLabelKey] = kContainerTypeLabelSandbox;
  labels[kContainerNameLabel] = kSandboxContainerName;
  auto api = engine_.GetDockerAPIVersion(ctx);
  if (!api.ok()) return base::Status(api.status().code(), "unable to get the docker API version: " + api.status().message());
  char sep = GetSecurityOptSeparator(*api);
  libdocker::EngineContainerCreateConfig cc;
  cc.Name = MakeSandboxName(c);
  cc.Config = libdocker::EngineConfig{};
  cc.Config->Hostname = c.hostname();
  cc.Config->Image = image;
  cc.Config->Labels = std::move(labels);
  cc.HostConfig = libdocker::EngineHostConfig{};
  auto& hc = *cc.HostConfig;
  if (c.has_linux()) ApplySandboxLinuxOptions(hc, c.linux(), cc, sep);
  // Engines that made a container's IPC namespace private by default let
  // others join it only when it says so: the pod's containers must.
  if (hc.IpcMode.empty() && !(*api < SemVer{1, 32, 0, ""})) hc.IpcMode = "shareable";
  MakePortsAndBindings(c.port_mappings(), cc.Config->ExposedPorts, hc.PortBindings);
  hc.Memory = hc.MemorySwap = hc.CpuPeriod = hc.CpuQuota = 0;
  hc.CpuShares = 2;
  hc.OomScoreAdj = engine_.ClampOomScoreAdj(-998);
  hc.CgroupParent = c.has_linux() ? engine_.GenerateExpectedCgroupParent(c.linux().cgroup_parent()) : "";
  auto sec = GetSecurityOpts(kSandboxContainerName, &c, opts_.seccomp_profile_root, sep);
  if (!sec.ok()) {
    return base::Status(sec.status().code(), "failed to generate sandbox security options for sandbox " +
                                                 Quote(c.metadata().name()) + ": " + sec.status().message());
  }
  for (auto& o : *sec) hc.SecurityOpt.push_back(std::move(o));
  return cc;
}

base::Result<std::string> SandboxService::RunPodSandbox(const Ctx& ctx, const rt::PodSandboxConfig* config) {
  if (!config || !config->has_metadata()) return base::InvalidArgument("a pod sandbox needs its configuration and metadata");
  const auto& c = *config;
  const std::string& pod = c.metadata().name();
  std::string image = opts_.pod_sandbox_image.empty() ? kDefaultSandboxImage : opts_.pod_sandbox_image;
  UNICORV_RETURN_IF_ERROR(EnsureSandboxImageExists(client_, ctx, image));
  auto cc = MakeSandboxDockerConfig(ctx, c, image);
  if (!cc.ok()) {
    return base::Status(cc.status().code(), "failed to make sandbox docker config for pod " + Quote(pod) + ": " +
                                                cc.status().message());
  }
  auto created = client_.CreateContainer(ctx, *cc);
  if (!created.ok()) created = RecoverFromCreationConflictIfNeeded(client_, ctx, *cc, created.status());
  if (!created.ok()) {
    return base::Status(created.status().code(),
                        "failed to create a sandbox for pod " + Quote(pod) + ": " + created.status().message());
  }
  const std::string id = created->Id;
  SetNetworkReady(id, false);
  auto fail = [&](base::Status st) -> base::Result<std::string> {
    // The sandbox exists: its ID goes with the error in the log, so that the
    // caller's clean-up finds it through the listing.
    UNICORV_V(2)("RunPodSandbox {} for pod {} failed: {}", id, Quote(pod), st.message());
    return st;
  };
  PodSandboxCheckpoint cp = ConstructPodSandboxCheckpoint(c);
  if (auto st = checkpoints_.CreateCheckpoint(id, cp); !st.ok()) return fail(st);
  if (auto st = client_.StartContainer(ctx, id); !st.ok()) {
    return fail(base::Status(st.code(), "failed to start sandbox container for pod " + Quote(pod) + ": " + st.message()));
  }
  if (c.has_dns_config()) {
    auto inspected = client_.InspectContainer(ctx, id);
    if (!inspected.ok()) {
      return fail(base::Status(inspected.status().code(), "failed to inspect sandbox container for pod " + Quote(pod) +
                                                              ": " + inspected.status().message()));
    }
    const auto& d = c.dns_config();
    auto st = RewriteResolvFile(inspected->ResolvConfPath, {d.servers().begin(), d.servers().end()},
                                {d.searches().begin(), d.searches().end()}, {d.options().begin(), d.options().end()});
    if (!st.ok()) return fail(base::Status(st.code(), "rewrite resolv.conf failed for pod " + Quote(pod) + ": " + st.message()));
  }
  bool host_network = c.has_linux() && c.linux().has_security_context() &&
                      c.linux().security_context().has_namespace_options() &&
                      c.linux().security_context().namespace_options().host_network();
  if (!host_network) {
    auto st = network_.SetUpPod(c.metadata().namespace_(), pod, {"docker", id}, ToMap(c.annotations()));
    if (!st.ok()) {
      if (auto stop = client_.StopContainer(ctx, id, kSandboxStopGrace); !stop.ok()) {
        base::LogWarning("Failed to stop sandbox container {} for pod {}: {}", Quote(id), Quote(pod), stop.message());
      }
      return fail(st);
    }
  }
  SetNetworkReady(id, true);
  return id;
}

base::Status SandboxService::StopPodSandbox(const Ctx& ctx, const std::string& id) {
  std::string ns, name;
  bool teardown = true;
  auto status = PodSandboxStatus(ctx, id);
  if (status.ok()) {
    ns = status->metadata().namespace_();
    name = status->metadata().name();
    const auto& opts = status->linux().namespaces().options();
    teardown = status->linux().namespaces().has_options() && !opts.host_network();
  } else {
    auto [cp, cerr] = checkpoints_.GetCheckpoint(id);
    if (cerr.ok()) {
      ns = cp.Namespace;
      name = cp.Name;
    } else if (libdocker::IsContainerNotFoundError(status.status()) && base::Is(cerr, kErrCheckpointNotFound)) {
      base::LogWarning("Both sandbox container and checkpoint for id {} could not be found. Proceed without further "
                       "sandbox information.",
                       Quote(id));
    } else {
      if (base::Is(cerr, kErrCheckpointCorrupted)) RemoveCorruptedCheckpoint(id, cp);
      return Aggregate({base::Status(cerr.code(), "failed to get checkpoint for sandbox " + Quote(id) + ": " + cerr.message()),
                        base::Status(status.status().code(), "failed to get sandbox status: " + status.status().message())});
    }
  }
  std::vector<base::Status> errs;
  if (teardown) {
    auto st = network_.TearDownPod(ns, name, {"docker", id});
    if (st.ok()) {
      SetNetworkReady(id, false);
    } else {
      errs.push_back(st);
    }
  }
  if (auto st = client_.StopContainer(ctx, id, kSandboxStopGrace); !st.ok()) {
    base::LogError("Failed to stop sandbox {}: {}", Quote(id), st.message());
    if (!libdocker::IsContainerNotFoundError(st)) errs.push_back(st);
  }
  return Aggregate(errs);
}

base::Status SandboxService::RemovePodSandbox(const Ctx& ctx, const std::string& id) {
  std::vector<base::Status> errs;
  libdocker::EngineContainerListOptions o;
  o.All = true;
  DockerFilter(&o.Filters).AddLabel(kSandboxIDLabelKey, id);
  auto listed = client_.ListContainers(ctx, o);
  if (!listed.ok()) errs.push_back(listed.status());
  for (const auto& c : listed.ok() ? *listed : std::vector<libdocker::EngineContainerSummary>{}) {
    if (auto st = containers_.RemoveContainer(ctx, c.Id); !st.ok() && !libdocker::IsContainerNotFoundError(st)) errs.push_back(st);
  }
  libdocker::EngineContainerRemoveOptions ro;
  ro.RemoveVolumes = true;
  ro.Force = true;
  if (auto st = client_.RemoveContainer(ctx, id, ro); !st.ok() && !libdocker::IsContainerNotFoundError(st)) {
    errs.push_back(st);
  }
  ClearNetworkReady(id);
  if (auto st = checkpoints_.RemoveCheckpoint(id); !st.ok()) errs.push_back(st);
  return Aggregate(errs);
}

std::string SandboxService::GetIP(const Ctx&, const std::string& id, const libdocker::EngineContainerDetails& c) {
  if (!c.NetworkSettings) return "";
  if (c.HostConfig && c.HostConfig->NetworkMode == "host") return "";
  if (auto [ready, found] = GetNetworkReady(id); found && !ready) return "";
  auto from_plugin = GetIPFromPlugin(c);
  if (from_plugin.ok()) return *from_plugin;
  if (!c.NetworkSettings->IPAddress.empty()) return c.NetworkSettings->IPAddress;
  if (!c.NetworkSettings->GlobalIPv6Address.empty()) return c.NetworkSettings->GlobalIPv6Address;
  base::LogWarning("failed to read pod IP from plugin/docker: {}", from_plugin.status().message());
  return "";
}

base::Result<std::string> SandboxService::GetIPFromPlugin(const libdocker::EngineContainerDetails& c) {
  UNICORV_ASSIGN_OR_RETURN(auto md, ParseSandboxName(c.Name));
  UNICORV_ASSIGN_OR_RETURN(auto st, network_.GetPodNetworkStatus(md.namespace_(), md.name(), {"docker", c.Id}));
  if (!st) {
    return base::NotFound("Couldn't find network status for " + md.namespace_() + "/" + md.name() +
                          " through plugin: invalid network status for");
  }
  return st->IP;
}

// The record is shown as it was read, so that what went wrong with it can
// be seen after it is gone.
void SandboxService::RemoveCorruptedCheckpoint(const std::string& id, const PodSandboxCheckpoint& cp) {
  base::LogWarning("Removing corrupted checkpoint {}: {}", Quote(id), machinery::reflect::FieldsText(cp));
  if (auto rm = checkpoints_.RemoveCheckpoint(id); !rm.ok()) {
    base::LogWarning("Unable to remove corrupted checkpoint {}: {}", Quote(id), rm.message());
  }
}

bool SandboxService::CheckNetworkOfUnknownSandbox(const std::string& id, const libdocker::EngineContainerDetails& c) {
  {
    base::MutexLock l(ready_mu_);
    if (without_network_.contains(id)) return false;
    // Made by this shim: set up, being set up, or torn down with its stop.
    if (network_ready_.contains(id)) return true;
  }
  // Made before this shim started (the agent restarted): its network is
  // whatever the plug-in finds. A set-up that a crash cut short left none,
  // and the sandbox is then not ready, so the pod gets a new one.
  if (!c.State.Running) return true;
  auto md = ParseSandboxName(c.Name);
  if (!md.ok()) return true;  // not one of ours
  auto st = network_.GetPodNetworkStatus(md->namespace_(), md->name(), {"docker", c.Id});
  base::MutexLock l(ready_mu_);
  if (!st.ok()) {
    base::LogWarning("Sandbox {} of pod {} has no network: {}", Quote(id), Quote(md->name() + "_" + md->namespace_()),
                     st.status().message());
    without_network_.insert(id);
  }
  network_ready_[id] = st.ok();
  return st.ok();
}

base::Result<rt::PodSandboxStatus> SandboxService::PodSandboxStatus(const Ctx& ctx, const std::string& id) {
  UNICORV_ASSIGN_OR_RETURN(auto c, client_.InspectContainer(ctx, id));
  auto created = libdocker::ParseDockerTimestamp(c.Created);
  if (!created.ok()) {
    return base::Status(created.status().code(),
                        "failed to parse timestamp for container " + Quote(id) + ": " + created.status().message());
  }
  rt::PodSandboxStatus s;
  bool host_network = c.HostConfig && c.HostConfig->NetworkMode == "host";
  bool network_ready = host_network || CheckNetworkOfUnknownSandbox(id, c);
  s.set_state(c.State.Running && network_ready ? rt::SANDBOX_READY : rt::SANDBOX_NOTREADY);
  s.mutable_network()->set_ip(GetIP(ctx, id, c));
  std::vector<std::string> names{c.Name};
  Labels labels = c.Config ? c.Config->Labels : Labels{};
  if (!labels.contains(kContainerTypeLabelKey)) {
    UNICORV_RETURN_IF_ERROR(ConvertLegacyNameAndLabels(names, labels));
    host_network = !host_network;
  }
  UNICORV_ASSIGN_OR_RETURN(auto md, ParseSandboxName(names[0]));
  auto [l, a] = ExtractLabels(labels);
  s.set_id(c.Id);
  *s.mutable_metadata() = md;
  s.set_created_at(TimeForAPI(*created));
  auto* ns = s.mutable_linux()->mutable_namespaces()->mutable_options();
  ns->set_host_network(host_network);
  ns->set_host_pid(c.HostConfig && c.HostConfig->PidMode == "host");
  ns->set_host_ipc(c.HostConfig && c.HostConfig->IpcMode == "host");
  for (const auto& [k, v] : l) (*s.mutable_labels())[k] = v;
  for (const auto& [k, v] : a) (*s.mutable_annotations())[k] = v;
  return s;
}

libdocker::EngineContainerListOptions SandboxListOptions(const rt::PodSandboxFilter* f, bool* drop_ready) {
  libdocker::EngineContainerListOptions o;
  o.All = true;
  *drop_ready = false;
  if (!f) return o;
  DockerFilter filter(&o.Filters);
  if (!f->id().empty()) filter.Add("id", f->id());
  if (f->has_state()) {
    if (f->state().state() == rt::SANDBOX_READY) {
      o.All = false;
    } else {
      *drop_ready = true;
    }
  }
  for (const auto& [k, v] : f->label_selector()) filter.AddLabel(k, v);
  return o;
}

base::Result<std::vector<rt::PodSandbox>> SandboxService::ListPodSandbox(const Ctx& ctx, const rt::PodSandboxFilter* f) {
  bool drop_ready = false;
  libdocker::EngineContainerListOptions o = SandboxListOptions(f, &drop_ready);
  DockerFilter(&o.Filters).AddLabel(kContainerTypeLabelKey, kContainerTypeLabelSandbox);
  std::vector<std::string> checkpoint_ids;
  if (!f) {
    auto ids = checkpoints_.ListCheckpoints();
    if (ids.ok()) {
      checkpoint_ids = std::move(ids).value();
    } else {
      base::LogError("Failed to list checkpoints: {}", ids.status().message());
    }
  }
  UNICORV_ASSIGN_OR_RETURN(auto listed, client_.ListContainers(ctx, o));
  std::vector<rt::PodSandbox> out;
  std::set<std::string> seen;
  for (const auto& c : listed) {
    auto s = ContainerToRuntimeAPISandbox(c);
    if (!s.ok()) {
      UNICORV_V(4)("Unable to convert docker to runtime API sandbox {}: {}", machinery::reflect::FieldsText(c),
                   s.status().message());
      continue;
    }
    if (drop_ready && s->state() == rt::SANDBOX_READY) continue;
    seen.insert(s->id());
    out.push_back(std::move(s).value());
  }
  for (const auto& id : checkpoint_ids) {
    if (seen.contains(id)) continue;
    auto [cp, err] = checkpoints_.GetCheckpoint(id);
    if (!err.ok()) {
      base::LogError("Failed to retrieve checkpoint for sandbox {}: {}", Quote(id), err.message());
      if (base::Is(err, kErrCheckpointCorrupted)) RemoveCorruptedCheckpoint(id, cp);
      continue;
    }
    rt::PodSandbox s;
    s.set_id(id);
    s.mutable_metadata()->set_name(cp.Name);
    s.mutable_metadata()->set_namespace_(cp.Namespace);
    s.set_state(rt::SANDBOX_NOTREADY);
    out.push_back(std::move(s));
  }
  if (!legacy_.Done()) {
    UNICORV_ASSIGN_OR_RETURN(auto legacy, legacy_.ListPodSandbox(ctx, f));
    for (auto& s : legacy) out.push_back(std::move(s));
  }
  return out;
}

std::pair<bool, bool> SandboxService::GetNetworkReady(const std::string& id) {
  base::MutexLock l(ready_mu_);
  auto it = network_ready_.find(id);
  if (it == network_ready_.end()) return {false, false};
  return {it->second, true};
}

void SandboxService::SetNetworkReady(const std::string& id, bool ready) {
  base::MutexLock l(ready_mu_);
  network_ready_[id] = ready;
}

void SandboxService::ClearNetworkReady(const std::string& id) {
  base::MutexLock l(ready_mu_);
  network_ready_.erase(id);
  without_network_.erase(id);
}

}  // namespace unicorv::pkg::corvlet::devedaruza
