#include "pkg/corvlet/devedaruza/docker_service.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/corvlet/devedaruza/libdocker/instrumented.h"
#include "pkg/corvlet/devedaruza/security.h"
#include "pkg/corvlet/network/corvnet/corvnet.h"

namespace unicorv::pkg::corvlet::devedaruza {

using base::strings::Quote;

base::Result<std::unique_ptr<DockerService>> DockerService::New(std::shared_ptr<libdocker::Interface> client,
                                                                DockerServiceOptions opts) {
  std::unique_ptr<DockerService> ds(new DockerService);
  ds->raw_client_ = client;
  ds->client_ = libdocker::NewInstrumentedInterface(std::move(client));
  ds->engine_ = std::make_unique<EngineSettings>(*ds->client_, opts.clock);
  UNICORV_ASSIGN_OR_RETURN(ds->checkpoints_, NewPersistentCheckpointHandler(opts.root_directory));
  std::optional<std::string> nsenter;
  if (opts.exec_handler == "nsenter") {
    nsenter = opts.nsenter;
    base::LogWarning("Commands in containers run through nsenter with the node agent's own privileges");
  } else if (opts.exec_handler != "native") {
    base::LogWarning("Unknown Docker exec handler {}; defaulting to native", Quote(opts.exec_handler));
  }
  ds->opts_ = std::move(opts);
  UNICORV_RETURN_IF_ERROR(ds->engine_->CheckVersionCompatibility({}));
  UNICORV_RETURN_IF_ERROR(ds->InitNetwork());
  UNICORV_RETURN_IF_ERROR(ds->engine_->TakeCgroupDriver(ds->opts_.cgroup_driver));
  ds->engine_->TakeHostLimits(ds->opts_.oom_score_adj_floor, ds->opts_.privileged_allowed);
  ds->engine_->EnableVersionCache();

  ds->legacy_ = std::make_unique<LegacyContainers>(*ds->client_);
  ds->images_ = std::make_unique<ImageService>(*ds->client_);
  ds->containers_ = std::make_unique<ContainerService>(*ds->client_, *ds->engine_, *ds->legacy_, ds->opts_);
  ds->sandboxes_ = std::make_unique<SandboxService>(*ds->client_, *ds->engine_, *ds->checkpoints_, *ds->network_,
                                                    *ds->containers_, *ds->legacy_, ds->opts_);
  ds->streams_ = std::make_unique<StreamingService>(*ds->raw_client_, std::move(nsenter), ds->opts_.streaming);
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
      network::corvnet::Options co;
      if (!opts_.corvnet_address_store.empty()) co.address_store = opts_.corvnet_address_store;
      co.plugin_timeout = opts_.cni_plugin_timeout;
      probed = network::corvnet::ProbeWithCNI(opts_.cni_conf_dir, opts_.cni_bin_dir, opts_.cni_cache_dir, std::move(co));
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
  if (legacy_) legacy_->Stop();
}

base::Status DockerService::Start() {
  legacy_->Start();
  if (opts_.manage_engine_processes && !container_manager_) {
    auto o = opts_.engine_processes;
    o.oom_score_adj_floor = engine_->oom_floor();
    container_manager_ = std::make_unique<ContainerManager>(raw_client_, std::move(o));
    container_manager_->Start();
  }
  return base::OkStatus();
}

base::Result<rt::VersionResponse> DockerService::Version(const Ctx& ctx) {
  UNICORV_ASSIGN_OR_RETURN(auto v, engine_->GetDockerVersion(ctx));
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
    m.Protocol = ToAPIProtocol(pm.Protocol.value_or(""));
    out.push_back(std::move(m));
  }
  return out;
}

std::string ToAPIProtocol(const std::string& protocol) {
  if (protocol == "tcp") return "TCP";
  if (protocol == "udp") return "UDP";
  base::LogWarning("Unknown protocol {}: defaulting to TCP", Quote(protocol));
  return "TCP";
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

}  // namespace unicorv::pkg::corvlet::devedaruza
