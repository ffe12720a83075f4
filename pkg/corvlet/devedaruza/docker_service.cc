#include "pkg/corvlet/devedaruza/docker_service.h"

#include <fmt/format.h>

#include <fstream>

#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "pkg/corvlet/devedaruza/libdocker/instrumented.h"
#include "pkg/corvlet/devedaruza/security.h"
#include "pkg/corvlet/network/cni/cni.h"
#include "pkg/corvlet/network/corvnet/corvnet.h"

namespace unicorv::pkg::corvlet::devedaruza {

using base::strings::Quote;

namespace {

constexpr auto kVersionCacheTTL = std::chrono::seconds(60);

// This process's effective capabilities, from /proc/self/status.
uint64_t EffectiveCapabilities() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("CapEff:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

constexpr int kCapSysResource = 24;
constexpr uint64_t kAllCapabilities = (uint64_t{1} << 38) - 1;  // CAP_CHOWN .. CAP_PERFMON

}  // namespace

base::Result<std::unique_ptr<DockerService>> DockerService::New(std::shared_ptr<libdocker::Interface> client,
                                                                DockerServiceOptions opts) {
  std::unique_ptr<DockerService> ds(new DockerService);
  ds->raw_client_ = client;
  ds->client_ = libdocker::NewInstrumentedInterface(std::move(client));
  UNICORV_ASSIGN_OR_RETURN(ds->checkpoints_, NewPersistentCheckpointHandler(opts.root_directory));
  if (opts.exec_handler == "nsenter") {
    ds->nsenter_exec_ = true;
    base::LogWarning("Commands in containers run through nsenter with the node agent's own privileges");
  } else if (opts.exec_handler != "native") {
    base::LogWarning("Unknown Docker exec handler {}; defaulting to native", Quote(opts.exec_handler));
  }
  ds->opts_ = std::move(opts);
  UNICORV_RETURN_IF_ERROR(ds->CheckVersionCompatibility({}));
  UNICORV_RETURN_IF_ERROR(ds->InitNetwork());

  std::string driver = "cgroupfs";
  auto info = ds->client_->Info({});
  if (!info.ok()) {
    base::LogError("Failed to execute Info() call to the Docker client: {}", info.status().message());
    base::LogWarning("Falling back to use the default driver: {}", Quote(driver));
  } else if (info->CgroupDriver.empty()) {
    base::LogWarning("No cgroup driver is set in Docker");
    base::LogWarning("Falling back to use the default driver: {}", Quote(driver));
  } else {
    driver = info->CgroupDriver;
  }
  if (!ds->opts_.cgroup_driver.empty() && ds->opts_.cgroup_driver != driver) {
    return base::FailedPrecondition("misconfiguration: corvlet cgroup driver: " + Quote(ds->opts_.cgroup_driver) +
                                    " is different from docker cgroup driver: " + Quote(driver));
  }
  base::LogInfo("Setting cgroupDriver to {}", driver);
  ds->cgroup_driver_ = driver;

  uint64_t caps = EffectiveCapabilities();
  if (ds->opts_.oom_score_adj_floor) {
    ds->oom_floor_ = *ds->opts_.oom_score_adj_floor;
  } else if (!(caps & (uint64_t{1} << kCapSysResource))) {
    ds->oom_floor_ = 0;
  }
  ds->privileged_allowed_ = ds->opts_.privileged_allowed.value_or((caps & kAllCapabilities) == kAllCapabilities);
  ds->version_cache_on_ = true;
  if (ds->opts_.streaming) ds->streaming_ = server::streaming::Server::New(*ds->opts_.streaming, NewStreamingRuntime(ds.get()));
  return ds;
}

base::Status DockerService::InitNetwork() {
  DockerService* self = this;
  network_host_ = std::make_unique<ShimNetworkHost>(
      [self](const std::string& id) { return self->GetNetNS({}, id); },
      [self](const std::string& id) { return self->GetPodPortMappings(id); });
  std::shared_ptr<NetworkPlugin> plugin = opts_.network_plugin;
  if (plugin) {
    UNICORV_RETURN_IF_ERROR(plugin->Init(network_host_.get(), opts_.hairpin_mode, opts_.non_masquerade_cidr,
                                         opts_.network_plugin_mtu));
  } else {
    std::vector<std::shared_ptr<NetworkPlugin>> probed;
    if (!opts_.network_plugin_name.empty()) {
      probed = network::cni::ProbeNetworkPlugins(opts_.cni_conf_dir, opts_.cni_bin_dir, nullptr, opts_.cni_cache_dir);
      network::corvnet::Options co;
      co.vendor_dir = opts_.cni_bin_dir;
      if (!opts_.corvnet_address_store.empty()) co.address_store = opts_.corvnet_address_store;
      probed.push_back(network::corvnet::NewPlugin(std::move(co)));
    }
    auto sel = network::InitNetworkPlugin(std::move(probed), opts_.network_plugin_name, network_host_.get(),
                                          opts_.hairpin_mode, opts_.non_masquerade_cidr, opts_.network_plugin_mtu,
                                          opts_.noop);
    if (!sel.status.ok()) {
      return base::Status(sel.status.code(),
                          fmt::format("didn't find compatible CNI plugin with given settings {{HairpinMode:{} "
                                      "NonMasqueradeCIDR:{} PluginName:{} PluginBinDir:{} PluginConfDir:{} MTU:{}}}: {}",
                                      opts_.hairpin_mode, opts_.non_masquerade_cidr, opts_.network_plugin_name,
                                      opts_.cni_bin_dir, opts_.cni_conf_dir, opts_.network_plugin_mtu,
                                      sel.status.message()));
    }
    plugin = std::move(sel.plugin);
  }
  network_ = std::make_unique<PluginManager>(plugin);
  base::LogInfo("Docker cri networking managed by {}", plugin->Name());
  // The node's pod range as the agent knows it at start (corvnet needs it).
  if (!opts_.pod_cidr.empty()) {
    network_->Event(network::kPodCIDRChangeEvent, {{network::kPodCIDRDetailKey, opts_.pod_cidr}});
  }
  return base::OkStatus();
}

DockerService::~DockerService() {
  legacy_task_.request_stop();
}

base::Status DockerService::Start() {
  if (opts_.manage_engine_processes && !container_manager_) {
    auto o = opts_.engine_processes;
    o.oom_score_adj_floor = oom_floor_;
    container_manager_ = std::make_unique<ContainerManager>(raw_client_, std::move(o));
    container_manager_->Start();
  }
  if (CheckLegacyCleanup()) return base::OkStatus();
  legacy_task_ = std::jthread([this](std::stop_token stop) {
    while (base::SleepFor(stop, std::chrono::seconds(10))) {
      if (CheckLegacyCleanup()) return;
    }
  });
  return base::OkStatus();
}

base::Result<libdocker::EngineVersion> DockerService::GetDockerVersion(const Ctx& ctx) {
  auto v = client_->Version(ctx);
  if (!v.ok()) return base::Status(v.status().code(), "failed to get docker version: " + v.status().message());
  v->ApiVersion += ".0";
  return v;
}

base::Result<SemVer> DockerService::GetDockerAPIVersion(const Ctx& ctx) {
  libdocker::EngineVersion v;
  bool cached = false;
  if (version_cache_on_) {
    base::MutexLock l(version_mu_);
    if (version_cache_ && std::chrono::steady_clock::now() - version_cache_->second <= kVersionCacheTTL) {
      v = version_cache_->first;
      cached = true;
    }
  }
  if (!cached) {
    UNICORV_ASSIGN_OR_RETURN(v, GetDockerVersion(ctx));
    if (version_cache_on_) {
      base::MutexLock l(version_mu_);
      version_cache_ = std::make_pair(v, std::chrono::steady_clock::now());
    }
  }
  return ParseSemVer(v.ApiVersion);
}

base::Status DockerService::CheckVersionCompatibility(const Ctx& ctx) {
  UNICORV_ASSIGN_OR_RETURN(SemVer v, GetDockerAPIVersion(ctx));
  SemVer min = ParseSemVer(kMinimumDockerAPIVersion).value();
  if (v < min) return base::FailedPrecondition(std::string("docker API version is older than ") + kMinimumDockerAPIVersion);
  return base::OkStatus();
}

base::Result<rt::VersionResponse> DockerService::Version(const Ctx& ctx) {
  UNICORV_ASSIGN_OR_RETURN(auto v, GetDockerVersion(ctx));
  rt::VersionResponse r;
  r.set_version("0.1.0");
  r.set_runtime_name("docker");
  r.set_runtime_version(v.Version);
  r.set_runtime_api_version(v.ApiVersion);
  return r;
}

rt::RuntimeStatus DockerService::Status(const Ctx& ctx) {
  rt::RuntimeStatus s;
  auto* runtime = s.add_conditions();
  runtime->set_type("RuntimeReady");
  runtime->set_status(true);
  auto* net = s.add_conditions();
  net->set_type("NetworkReady");
  net->set_status(true);
  if (auto v = client_->Version(ctx); !v.ok()) {
    runtime->set_status(false);
    runtime->set_reason("DockerDaemonNotReady");
    runtime->set_message("docker: failed to get docker version: " + v.status().message());
  }
  if (auto st = network_->Status(); !st.ok()) {
    net->set_status(false);
    net->set_reason("NetworkPluginNotReady");
    net->set_message("docker: network plugin is not ready: " + st.message());
  }
  return s;
}

void DockerService::UpdateRuntimeConfig(const rt::RuntimeConfig* config) {
  if (!config) return;
  base::LogInfo("docker cri received runtime config {}", config->ShortDebugString());
  if (config->has_network_config() && !config->network_config().pod_cidr().empty()) {
    network_->Event("pod-cidr-change", {{"pod-cidr", config->network_config().pod_cidr()}});
  }
}

void DockerService::ServeHTTP(base::http::ServerRequest& req, base::http::ResponseWriter& w) {
  if (streaming_) return streaming_->ServeHTTP(req, w);
  (void)w.Send(base::http::PlainError(404, "404 page not found"));
}

base::Result<std::string> DockerService::GetNetNS(const Ctx& ctx, const std::string& sandbox_id) {
  UNICORV_ASSIGN_OR_RETURN(auto c, client_->InspectContainer(ctx, sandbox_id));
  return GetNetworkNamespace(c);
}

base::Result<std::vector<HostPortMapping>> DockerService::GetPodPortMappings(const std::string& sandbox_id) {
  auto [cp, err] = checkpoints_->GetCheckpoint(sandbox_id);
  if (base::Is(err, kErrCheckpointNotFound)) {
    base::LogWarning("Failed to retrieve checkpoint for sandbox {}: {}", Quote(sandbox_id), err.message());
    return std::vector<HostPortMapping>{};
  }
  if (!err.ok()) return err;
  std::vector<HostPortMapping> out;
  if (!cp.Data) return out;
  for (const auto& pm : cp.Data->PortMappings) {
    HostPortMapping m;
    m.HostPort = pm.HostPort.value_or(0);
    m.ContainerPort = pm.ContainerPort.value_or(0);
    std::string p = pm.Protocol.value_or("");
    if (p == "tcp") {
      m.Protocol = "TCP";
    } else if (p == "udp") {
      m.Protocol = "UDP";
    } else {
      base::LogWarning("Unknown protocol {}: defaulting to TCP", Quote(p));
      m.Protocol = "TCP";
    }
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<bool> IsCRISupportedLogDriver(libdocker::Interface& client, const libdocker::CallContext& ctx) {
  auto info = client.Info(ctx);
  if (!info.ok()) return base::Status(info.status().code(), "failed to get docker info: " + info.status().message());
  return info->LoggingDriver == "json-file";
}

base::Status GetContainerLogs(libdocker::Interface& client, const libdocker::CallContext& ctx,
                              const std::string& container_id, const LogOptions& opts, libdocker::ByteSink* out,
                              libdocker::ByteSink* err) {
  UNICORV_ASSIGN_OR_RETURN(auto c, client.InspectContainer(ctx, container_id));
  int64_t since = 0;
  if (opts.SinceSeconds) {
    since = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
            *opts.SinceSeconds;
  }
  if (opts.SinceTimeUnix) since = *opts.SinceTimeUnix;
  libdocker::EngineLogsOptions o;
  o.ShowStdout = o.ShowStderr = true;
  o.Since = std::to_string(since);
  o.Timestamps = opts.Timestamps;
  o.Follow = opts.Follow;
  if (opts.TailLines) o.Tail = std::to_string(*opts.TailLines);
  libdocker::StreamOptions so;
  so.OutputStream = out;
  so.ErrorStream = err;
  so.RawTerminal = c.Config && c.Config->Tty;
  return client.Logs(ctx, container_id, o, so);
}

std::string DockerService::GenerateExpectedCgroupParent(const std::string& cgroup_parent) const {
  std::string out = cgroup_parent;
  if (!out.empty() && cgroup_driver_ == "systemd") {
    std::string trimmed = out;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    out = trimmed.substr(trimmed.rfind('/') + 1);
  }
  UNICORV_V(3)("Setting cgroup parent to: {}", Quote(out));
  return out;
}

int64_t DockerService::ClampOomScoreAdj(int64_t v) {
  if (v >= oom_floor_) return v;
  if (!oom_clamp_logged_.exchange(true)) {
    base::LogWarning("This host does not let containers have an OOM score adjustment below {} (no CAP_SYS_RESOURCE): "
                     "{} and every lower value are raised to {}",
                     oom_floor_, v, oom_floor_);
  }
  return oom_floor_;
}

std::pair<bool, bool> DockerService::GetNetworkReady(const std::string& id) {
  base::MutexLock l(ready_mu_);
  auto it = network_ready_.find(id);
  if (it == network_ready_.end()) return {false, false};
  return {it->second, true};
}

void DockerService::SetNetworkReady(const std::string& id, bool ready) {
  base::MutexLock l(ready_mu_);
  network_ready_[id] = ready;
}

void DockerService::ClearNetworkReady(const std::string& id) {
  base::MutexLock l(ready_mu_);
  network_ready_.erase(id);
  without_network_.erase(id);
}

}  // namespace unicorv::pkg::corvlet::devedaruza
