#include "cmd/corvlet/app/server.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "base/http/side_port.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "cmd/corvlet/app/client_cert.h"
#include "cmd/corvlet/app/host_mounts.h"
#include "cmd/corvlet/app/run_steps.h"
#include "cmd/corvlet/app/serving_cert.h"
#include "client/tools/clientcmd/merged_client_builder.h"
#include "machinery/util/net/interface.h"
#include "machinery/util/net/ip.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/capabilities/capabilities.h"
#include "client/corvane/events/event_sink.h"
#include "pkg/corvlet/agent_config.h"
#include "pkg/corvlet/cloud_node.h"
#include "pkg/corvlet/dns/dns.h"
#include "pkg/corvlet/netutil/netutil.h"
#include "pkg/corvlet/nodestatus/node_address.h"
#include "pkg/corvlet/types/types.h"
#include "pkg/corvlet/volumes/plugins.h"
#include "pkg/credentialprovider/config.h"
#include "pkg/features/feature_gate.h"
#include "pkg/features/features.h"
#include "pkg/util/flock/flock.h"
#include "pkg/util/hostpaths/hostpaths.h"
#include "pkg/version/version.h"
#include "server/server/healthz/healthz.h"

namespace unicorv::cmd::corvlet::app {
namespace {

using base::strings::Quote;
namespace types = ::unicorv::pkg::corvlet::types;

// The first failure of the agent's threads, which ends the run.
class FirstError {
 public:
  explicit FirstError(std::stop_source* stop) : stop_(stop) {}
  void Set(base::Status st) {
    {
      base::MutexLock lock(mu_);
      if (err_.ok()) err_ = std::move(st);
    }
    stop_->request_stop();
  }
  base::Status Get() const {
    base::MutexLock lock(mu_);
    return err_;
  }

 private:
  std::stop_source* stop_;
  mutable base::Mutex mu_;
  base::Status err_ GUARDED_BY(mu_);
};

// "/healthz" over the ping check, and the check's own "/healthz/ping".
base::http::Handler HealthzHandler() {
  namespace healthz = ::unicorv::server::server::healthz;
  healthz::CheckerPtr ping = healthz::PingHealthz();
  return [root = healthz::RootHandler({ping}), one = healthz::CheckHandler(ping)](
             base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    if (r.path == "/healthz") {
      root(r, w);
    } else if (r.path == "/healthz/ping") {
      one(r, w);
    } else {
      (void)w.Send(base::http::PlainError(404, "404 page not found"));
    }
  };
}

// The health endpoint on HealthzBindAddress:HealthzPort, plain HTTP; a
// failure to serve is logged and tried again 5 s later.
void ServeHealthz(const std::string& address, int port, std::stop_token stop) {
  std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  base::http::Handler h = HealthzHandler();
  while (!stop.stop_requested()) {
    auto fd = base::http::Listen(fmt::format("{}:{}", host, port));
    base::Status st = fd.status();
    if (fd.ok()) {
      auto srv = base::http::Server::New(base::http::WithSidePortBodies(h), base::http::SidePortOptions());
      if (srv.ok()) {
        std::stop_callback cb(stop, [&] { (*srv)->RequestStop(); });
        st = (*srv)->Serve(*fd);
      } else {
        st = srv.status();
      }
      ::close(*fd);
    }
    if (stop.stop_requested()) return;
    base::LogError("Starting health server failed: {}", st.message());
    if (!base::SleepFor(stop, std::chrono::seconds(5))) return;
  }
}

// ServeHealthz on the event loops: a thread of its own (ServeHealthz's
// tries) only once serving failed. Dropping it stops and waits.
class Healthz {
 public:
  Healthz(std::string address, int port, std::stop_token stop)
      : address_(std::move(address)), port_(port), stop_(std::move(stop)) {
    std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
    base::Status st = [&]() -> base::Status {
      UNICORV_ASSIGN_OR_RETURN(int fd, base::http::Listen(fmt::format("{}:{}", host, port_)));
      auto srv = base::http::Server::New(base::http::WithSidePortBodies(HealthzHandler()), base::http::SidePortOptions());
      if (!srv.ok()) {
        ::close(fd);
        return srv.status();
      }
      auto serving = base::http::Serving::Start(
          std::move(*srv), fd, [this](base::Status st) { Ended(std::move(st)); }, stop_);
      if (!serving.ok()) return serving.status();
      serving_ = std::move(*serving);
      return base::OkStatus();
    }();
    if (!st.ok()) Ended(std::move(st));
  }
  ~Healthz() {
    {
      base::MutexLock l(mu_);
      closing_ = true;
    }
    serving_.reset();
    base::MutexLock l(mu_);
    retry_ = {};  // joins
  }

 private:
  void Ended(base::Status st) {
    if (stop_.stop_requested()) return;
    base::MutexLock l(mu_);
    if (closing_ || retry_.joinable()) return;
    base::LogError("Starting health server failed: {}", st.message());
    retry_ = std::jthread([this] {
      if (base::SleepFor(stop_, std::chrono::seconds(5))) ServeHealthz(address_, port_, stop_);
    });
  }

  const std::string address_;
  const int port_;
  const std::stop_token stop_;
  std::unique_ptr<base::http::Serving> serving_;
  base::Mutex mu_;
  bool closing_ GUARDED_BY(mu_) = false;
  std::jthread retry_ GUARDED_BY(mu_);
};

std::chrono::milliseconds Millis(const pkg::apis::componentconfig::Duration& d) {
  return std::chrono::milliseconds(d.Duration.nanos / 1000000);
}

// The app-container back end's settings.
corvlet::RktRuntimeOptions RktOptions(const options::ContainerRuntimeOptions& r) {
  corvlet::RktRuntimeOptions o;
  o.Path = r.RktPath;
  o.Stage1Image = r.RktStage1Image;
  o.InsecureOptions = r.RktInsecureOptions;
  if (!r.RktAPIEndpoint.empty()) o.APIEndpoint = r.RktAPIEndpoint;
  if (!r.RktUnitDir.empty()) o.UnitDir = r.RktUnitDir;
  if (!r.RktNetnsDir.empty()) o.NetnsDir = r.RktNetnsDir;
  o.SystemdBus = r.RktSystemdBus;
  return o;
}

}  // namespace

base::Result<pkg::corvlet::eviction::Config> EvictionConfig(const componentconfig::CorvletConfiguration& c) {
  pkg::corvlet::eviction::Config e;
  // Ignoring the thresholds in node allocatable drops the allocatable ones.
  std::vector<std::string> enforced;
  if (!c.ExperimentalNodeAllocatableIgnoreEvictionThreshold) enforced = c.EnforceNodeAllocatable;
  UNICORV_ASSIGN_OR_RETURN(e.Thresholds, pkg::corvlet::eviction::ParseThresholdConfig(
                                              enforced, c.EvictionHard, c.EvictionSoft,
                                              c.EvictionSoftGracePeriod, c.EvictionMinimumReclaim));
  e.KernelMemcgNotification = c.ExperimentalKernelMemcgNotification;
  e.PressureTransitionPeriod = Millis(c.EvictionPressureTransitionPeriod);
  e.MaxPodGracePeriodSeconds = c.EvictionMaxPodGracePeriod;
  return e;
}

std::pair<std::string, std::string> NetworkPluginDirs(const options::ContainerRuntimeOptions& r) {
  return {r.CNIConfDir.empty() ? r.NetworkPluginDir : r.CNIConfDir,
          r.CNIBinDir.empty() ? r.NetworkPluginDir : r.CNIBinDir};
}

// The pods' runtime from the settings: "docker" is the in-process shim on
// the engine at DockerEndpoint, served on RemoteRuntimeEndpoint; "remote" an
// external runtime on RemoteRuntimeEndpoint and RemoteImageEndpoint (empty:
// the runtime's); "rkt" the app-container back end; "none" runs no pods.
// Any other name (an empty one too) is refused.
base::Result<std::optional<corvlet::PodRuntimeOptions>> RuntimeOptions(const options::CorvletServer& s,
                                                                      const std::string& node_name,
                                                                      const std::string& node_ip) {
  const auto& c = s.CorvletConfiguration;
  const auto& r = s.CorvletFlags.ContainerRuntimeOptions;
  if (c.ContainerRuntime == "none") return std::optional<corvlet::PodRuntimeOptions>();
  if (c.ContainerRuntime != "docker" && c.ContainerRuntime != "rkt" && c.ContainerRuntime != "remote") {
    return base::InvalidArgument(fmt::format("unsupported CRI runtime: {}", Quote(c.ContainerRuntime)));
  }
  if (c.ContainerRuntime == "docker" && !c.RemoteImageEndpoint.empty() &&
      c.RemoteImageEndpoint != c.RemoteRuntimeEndpoint) {
    return base::InvalidArgument("the in-process runtime serves images on its runtime endpoint");
  }
  if (c.ContainerRuntime == "remote" && c.RemoteRuntimeEndpoint.empty()) {
    return base::InvalidArgument("the remote runtime needs a remote runtime endpoint");
  }
  corvlet::PodRuntimeOptions o;
  o.Remote = c.ContainerRuntime == "remote";
  o.ImageEndpoint = c.RemoteImageEndpoint;
  o.DockerEndpoint = r.DockerEndpoint;
  o.RuntimeEndpoint = c.RemoteRuntimeEndpoint;
  o.ShimRootDirectory = r.DevedaruzaRootDirectory;
  o.SandboxImage = r.PodSandboxImage;
  o.SeccompProfileRoot = c.SeccompProfileRoot;
  o.CgroupDriver = c.CgroupDriver;
  o.RuntimeCgroups = c.RuntimeCgroups;
  o.ExecHandler = r.DockerExecHandlerName;
  o.DisableSharedPID = r.DockerDisableSharedPID;
  o.NetworkPluginName = r.NetworkPluginName;
  auto [conf_dir, bin_dir] = NetworkPluginDirs(r);
  // The agent's own plug-ins (the app-container road's, and those chosen
  // beside an external runtime) read their configurations from the plug-in
  // directory when none is set; the in-process shim reads only its own
  // setting (empty: its default directory), never the directory of plug-in
  // programs.
  o.CNIConfDir = c.ContainerRuntime == "docker" ? r.CNIConfDir : conf_dir;
  // Without a directory of its own the agent runs the node's plug-ins:
  // /opt/cni/bin, or the distribution's directory when that one is empty.
  o.CNIBinDir = bin_dir.empty() ? pkg::util::hostpaths::CniBinDir({}) : bin_dir;
  o.NetworkPluginMTU = r.NetworkPluginMTU;
  o.CorvnetAddressStore = r.CorvnetAddressStore;
  o.ProcSys = r.ProcSys;
  o.Modprobe = r.Modprobe;
  if (!r.SysVirtualNet.empty()) o.SysVirtualNet = r.SysVirtualNet;
  // An unknown mode fails the agent's construction with the reason (the
  // process holds the other components too: it is not ended here).
  auto hairpin = corvlet::netutil::EffectiveHairpinMode(c.HairpinMode, c.ContainerRuntime, r.NetworkPluginName);
  if (!hairpin.ok()) return hairpin.status().WithContext("Invalid hairpin mode");
  o.HairpinMode = *hairpin;
  base::LogInfo("Hairpin mode set to {}", Quote(o.HairpinMode));
  if (!c.NonMasqueradeCIDR.empty()) o.NonMasqueradeCIDR = c.NonMasqueradeCIDR;
  o.PodCIDR = c.PodCIDR;
  o.RequestTimeout = Millis(c.RuntimeRequestTimeout);
  o.PullProgressDeadline = Millis(r.ImagePullProgressDeadline);
  o.RootDirectory = c.RootDirectory;
  if (!r.PodLogsRoot.empty()) o.PodLogsRoot = r.PodLogsRoot;
  if (!r.ContainerLogsDir.empty()) o.ContainerLogsDir = r.ContainerLogsDir;
  o.ClusterDomain = c.ClusterDomain;
  o.ClusterDNS = pkg::corvlet::dns::ClusterDNSAddresses(c.ClusterDNS);
  o.ResolverConfig = c.ResolverConfig;
  o.HostUserNamespaceDefaulting =
      pkg::features::ProcessFeatureGate().Enabled(pkg::features::kExperimentalHostUserNamespaceDefaulting);
  if (o.HostUserNamespaceDefaulting) base::LogInfo("Experimental host user namespace defaulting is enabled.");
  o.NodeName = node_name;
  o.NodeIP = node_ip;
  o.SerializeImagePulls = c.SerializeImagePulls;
  o.RegistryPullQPS = static_cast<float>(c.RegistryPullQPS);
  o.RegistryBurst = c.RegistryBurst;
  o.CPUCFSQuota = c.CPUCFSQuota;
  o.KeepTerminatedPodVolumes = c.KeepTerminatedPodVolumes;
  o.CgroupsPerQOS = c.CgroupsPerQOS;
  if (Millis(c.SyncFrequency).count() > 0) o.SyncFrequency = Millis(c.SyncFrequency);
  if (Millis(c.StreamingConnectionIdleTimeout).count() > 0) {
    o.StreamingIdleTimeout = Millis(c.StreamingConnectionIdleTimeout);
  }
  o.GCPolicy = {.MinAge = Millis(c.MinimumGCAge),
                .MaxPerPodContainer = c.MaxPerPodContainerCount,
                .MaxContainers = c.MaxContainerCount};
  if (c.ContainerRuntime == "rkt") o.Rkt = RktOptions(r);
  o.ImageGC = {.HighThresholdPercent = c.ImageGCHighThresholdPercent,
               .LowThresholdPercent = c.ImageGCLowThresholdPercent,
               .MinAge = Millis(c.ImageMinimumGCAge)};
  UNICORV_ASSIGN_OR_RETURN(o.Eviction, EvictionConfig(c));
  if (!s.CorvletFlags.GPUDeviceRoot.empty()) o.GPUDeviceRoot = s.CorvletFlags.GPUDeviceRoot;
  return std::optional<corvlet::PodRuntimeOptions>(std::move(o));
}

namespace {

// The configuration published in the cluster replaces the local one; a
// later change of it ends the run with an error, so the restart loop starts
// the agent again with the new one (the process, shared with the store and
// the API server, goes on).
base::Status InitCorvletConfigSync(options::CorvletServer& s, base::Result<pkg::util::configz::Config*>& holder,
                                   FirstError& first, std::stop_token stop, std::vector<std::jthread>& threads) {
  auto changed = [&first] {
    first.Set(base::Unavailable("Found new Corvlet configuration via API server, restarting!"));
  };
  RemoteFetch fetch = [&s] { return GetRemoteCorvletConfig(s); };
  auto text = fetch();
  threads.push_back(
      StartCorvletConfigSyncLoop(fetch, text.ok() ? *text : "", std::chrono::seconds(30), changed, stop));
  if (!text.ok()) {
    base::LogError("failed to init dynamic Corvlet configuration sync: {}", text.status().message());
    return base::OkStatus();
  }
  auto remote = DecodeCorvletConfig(*text);
  if (!remote.ok()) {
    base::LogError("failed to init dynamic Corvlet configuration sync: {}", remote.status().message());
    return base::OkStatus();
  }
  s.CorvletConfiguration = std::move(*remote);
  if (!holder.ok()) {
    base::LogError("was unable to register configz before due to {}, will not be able to set now",
                   holder.status().message());
  } else if (auto st = SetConfigz(*holder, s.CorvletConfiguration); !st.ok()) {
    base::LogError("unable to publish configz: {}", st.message());
  }
  const auto& gates = s.CorvletConfiguration.FeatureGates;
  if (!gates.empty()) UNICORV_RETURN_IF_ERROR(pkg::features::ProcessFeatureGate().Set(gates));
  return base::OkStatus();
}

base::Status RunInner(options::CorvletServer& s, std::stop_token outer, const RunHooks& hooks) {
  auto& f = s.CorvletFlags;
  auto& c = s.CorvletConfiguration;
  bool standalone = f.APIServerList.empty() && !f.RequireCorvConfig;
  if (c.ExitOnLockContention && c.LockFilePath.empty()) {
    return base::InvalidArgument("cannot exit on lock file contention: no lock file specified");
  }
  // The run's end signal: the caller's stop, lock contention, a changed
  // remote configuration or the first failure of the agent's threads.
  std::stop_source inner;
  std::stop_callback forward(outer, [&] { inner.request_stop(); });
  FirstError first(&inner);
  std::vector<std::jthread> early;  // threads started before the agent
  struct EndRun {
    std::stop_source* s;
    ~EndRun() { s->request_stop(); }
  } end_run{&inner};  // destroyed first: the early threads see the stop
  if (!c.LockFilePath.empty()) {
    base::LogInfo("acquiring file lock on {}", Quote(c.LockFilePath));
    if (auto st = pkg::util::flock::Acquire(c.LockFilePath); !st.ok()) {
      return base::Unavailable(fmt::format("unable to acquire file lock on {}: {}", Quote(c.LockFilePath), st.message()));
    }
    if (c.ExitOnLockContention) {
      base::LogInfo("watching for inotify events for: {}", c.LockFilePath);
      UNICORV_ASSIGN_OR_RETURN(std::jthread w, WatchForLockfileContention(
                                                   c.LockFilePath, [&] { inner.request_stop(); }, inner.get_token()));
      early.push_back(std::move(w));
    }
  }
  if (!c.FeatureGates.empty()) UNICORV_RETURN_IF_ERROR(pkg::features::ProcessFeatureGate().Set(c.FeatureGates));
  // Each run keeps its own registry, served on the agent's port, so a run
  // after a restart publishes its own configuration, never a stale one.
  pkg::util::configz::Registry configz;
  auto holder = configz.New("componentconfig");
  if (!holder.ok()) {
    base::LogError("unable to register configz: {}", holder.status().message());
  } else if (auto st = SetConfigz(*holder, c); !st.ok()) {
    base::LogError("unable to publish configz: {}", st.message());
  }
  if (pkg::features::ProcessFeatureGate().Enabled(pkg::features::kDynamicCorvletConfig) && !f.RunOnce) {
    UNICORV_RETURN_IF_ERROR(InitCorvletConfigSync(s, holder, first, inner.get_token(), early));
  }
  UNICORV_RETURN_IF_ERROR(ValidateConfig(s));
  // The agent's own settings are refused before the node is named, the
  // cloud asked or anything is built from them.
  if (base::Status st = pkg::corvlet::CheckAgentConfiguration(c); !st.ok()) {
    return st.WithContext("failed to create corvlet");
  }
  UNICORV_ASSIGN_OR_RETURN(std::string node_name, GetNodeName(s));
  // A cloud provider names the node after the host.
  UNICORV_ASSIGN_OR_RETURN(std::shared_ptr<pkg::cloudprovider::Interface> cloud, pkg::corvlet::NodeCloud(c));
  const std::string hostname = node_name;
  pkg::corvlet::CloudServingNames cloud_serving;
  if (cloud) {
    UNICORV_ASSIGN_OR_RETURN(node_name, pkg::corvlet::CloudNodeName(*cloud, node_name));
    // The serving certificate also names the instance as the cloud knows it.
    if (pkg::features::ProcessFeatureGate().Enabled(pkg::features::kRotateCorvletServerCertificate)) {
      UNICORV_ASSIGN_OR_RETURN(cloud_serving, pkg::corvlet::CloudServingNamesOf(*cloud, node_name));
    }
  }

  if (!f.BootstrapCorvconfig.empty()) {
    UNICORV_RETURN_IF_ERROR(
        BootstrapClientCert(f.CorvConfig, f.BootstrapCorvconfig, c.CertDirectory, node_name, outer));
  }
  std::shared_ptr<client::corvane::Clientset> corv_client, event_client;
  auto rest = CreateAPIServerClientConfig(s);
  std::shared_ptr<pkg::corvlet::certificate::Manager> client_certs;
  if (rest.ok() && pkg::features::ProcessFeatureGate().Enabled(pkg::features::kRotateCorvletClientCertificate)) {
    UNICORV_ASSIGN_OR_RETURN(client_certs, InitializeClientCertificateManager(c.CertDirectory, node_name,
                                                                              rest->CertData, rest->KeyData,
                                                                              rest->CertFile, rest->KeyFile));
    UNICORV_RETURN_IF_ERROR(UpdateTransport(*rest, [client_certs] { return client_certs->Current(); }));
  }
  if (rest.ok()) {
    auto cs = client::corvane::Clientset::NewForConfig(*rest);
    if (cs.ok()) {
      corv_client = *cs;
      if (client_certs) {
        UNICORV_V(2)("Starting client certificate rotation.");
        UNICORV_RETURN_IF_ERROR(
            client_certs->SetCertificateSigningRequestClient(pkg::corvlet::certificate::CSRClientOf(corv_client)));
        client_certs->Start(inner.get_token());
      }
    } else {
      base::LogWarning("New corvClient from clientConfig error: {}", cs.status().message());
    }
    client::rest::Config events = *rest;
    events.QPS = static_cast<float>(c.EventRecordQPS);
    events.Burst = c.EventBurst;
    auto ecs = client::corvane::Clientset::NewForConfig(events);
    if (ecs.ok()) {
      event_client = *ecs;
    } else {
      base::LogWarning("Failed to create API Server client: {}", ecs.status().message());
    }
  } else if (f.RequireCorvConfig) {
    return rest.status().WithContext("invalid corvconfig");
  } else {
    if (f.CorvConfigProvided && !standalone) base::LogWarning("Invalid corvconfig: {}", rest.status().message());
    if (standalone) base::LogWarning("No API client: {}", rest.status().message());
  }

  corvlet::CorvletDeps deps;
  deps.CorvClient = corv_client;
  deps.Cloud = cloud;
  UNICORV_ASSIGN_OR_RETURN(base::http::TlsFiles tls, InitializeTLS(s));
  deps.TLS = tls;
  HostMounts mounts = NewHostMounts(c);
  deps.Mounter = std::move(mounts.mounter);
  deps.Writer = std::move(mounts.writer);
  // A mount program of the node's own switches off the capability check.
  if (!c.ExperimentalMounterPath.empty()) c.ExperimentalCheckNodeCapabilitiesBeforeMount = false;
  std::shared_ptr<pkg::corvlet::certificate::Manager> server_certs;
  if (pkg::features::ProcessFeatureGate().Enabled(pkg::features::kRotateCorvletServerCertificate)) {
    UNICORV_ASSIGN_OR_RETURN(server_certs, StartServerCertificateRotation(s, corv_client, node_name, hostname, cloud_serving, *deps.TLS,
                                                                          inner.get_token()));
  }
  UNICORV_ASSIGN_OR_RETURN(deps.Auth, BuildAuth(node_name, corv_client, c));
  if (event_client) {
    UNICORV_V(4)("Sending events to api server.");
  } else {
    base::LogWarning("No api server defined - no events will be sent to API server.");
  }
  // Every event is in the log from verbosity 3 on.
  ::unicorv::client::corvane::events::EventRecording events =
      ::unicorv::client::corvane::events::NewEventRecording(event_client, "corvlet", node_name, 3);
  deps.Recorder = events.recorder;
  deps.Configz = holder.ok() ? &configz : nullptr;

  CheckPermissions(::getuid());
  machinery::util::runtime::SetCrashOnPanic(f.ReallyCrashForTesting);
  std::srand(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
  ApplyOwnOOMScore(*pkg::util::oom::NewOOMAdjuster(), c.OOMScoreAdj);

  // RunCorvlet.
  std::vector<std::string> host_sources[3];
  const std::vector<std::string>* lists[3] = {&c.HostNetworkSources, &c.HostPIDSources, &c.HostIPCSources};
  for (int i = 0; i < 3; ++i) {
    auto valid = types::GetValidatedSources(*lists[i]);
    if (!valid.ok()) return valid.status();
    host_sources[i] = std::move(*valid);
  }
  pkg::capabilities::Setup(c.AllowPrivileged, {host_sources[0], host_sources[1], host_sources[2]}, 0);
  // Registry credentials kept in the agent's root directory come before
  // the working and home directories'.
  pkg::credentialprovider::SetPreferredDockercfgPath(c.RootDirectory);
  UNICORV_V(2)("Using root directory: {}", c.RootDirectory);

  // A node IP that is no address counts as none given: the host's address
  // is chosen instead of the text reaching pods as their host's IP. A given
  // one is kept in its one text form, the form the node's addresses, its
  // annotation and the cloud's addresses are compared and published in.
  std::string node_ip;
  bool node_ip_given = false;
  if (auto given = machinery::util::net::ParseIP(f.NodeIP)) {
    node_ip = machinery::util::net::IPString(*given);
    node_ip_given = true;
  } else if (!f.NodeIP.empty()) {
    base::LogWarning("Node IP {} is not an IP address; it is ignored", Quote(f.NodeIP));
  }
  if (node_ip.empty()) {
    auto chosen = pkg::corvlet::nodestatus::ChooseNodeAddress(hostname, node_name,
                                                             pkg::corvlet::nodestatus::HostAddressSources());
    if (chosen.ok()) {
      node_ip = *chosen;
    } else {
      base::LogWarning("{}", chosen.status().message());
    }
  }
  corvlet::NodeOptions node{node_name, node_ip, f.ManifestURLCAFile, f.ManifestURLAllowHTTP};
  node.LogDirectory = f.NodeLogDirectory;
  node.CgroupfsRoot = f.CgroupfsRoot;
  node.KernelMessages = f.KernelMessagesFile;
  node.IPTables = {f.IPTables.Iptables, f.IPTables.IptablesSave, f.IPTables.IptablesRestore, f.IPTables.XtablesLock,
                   f.IPTables.Netns};
  node.MachineIDFile = f.MachineIDFile;
  node.SystemUUIDFile = f.SystemUUIDFile;
  node.MachineProcRoot = f.MachineProcRoot;
  node.StreamRelayUsers = {f.StreamRelayUsers.begin(), f.StreamRelayUsers.end()};
  if (f.HeldAnswerMB > 0) node.HeldAnswerBytes = static_cast<size_t>(f.HeldAnswerMB) << 20;
  node.NodeIPGiven = node_ip_given;
  node.ProviderID = f.ProviderID;
  node.Hostname = hostname;
  UNICORV_ASSIGN_OR_RETURN(node.Runtime, RuntimeOptions(s, node_name, node_ip));
  // The root is written back into the caller's record: the agent and a run
  // after a restart see the root the container manager works under.
  if (c.CgroupsPerQOS && c.CgroupRoot.empty()) {
    base::LogInfo("--cgroups-per-qos enabled, but --cgroup-root was not specified.  defaulting to /");
    c.CgroupRoot = "/";
  }
  // The in-memory engine runs no container that could use a mounted volume.
  node.ManageVolumes = node.Runtime && node.Runtime->DockerEndpoint != "fake://";
  if (node.ManageVolumes) deps.VolumePlugins = pkg::corvlet::volumes::ProbeVolumePlugins(c.VolumePluginDir);
  if (node.Runtime) {
    auto containers = NewContainerManager(c, f, deps.Recorder);
    if (!containers.ok()) return containers.status();
    deps.ContainerManager = std::move(*containers);
  }
  if (hooks.deps) hooks.deps(deps);
  auto agent = corvlet::Corvlet::New(c, deps, node, inner.get_token());
  if (!agent.ok()) return agent.status().WithContext("failed to create corvlet");
  corvlet::Corvlet& k = **agent;
  k.BirthCry();
  k.StartGarbageCollection(inner.get_token());
  if (auto st = SetMaxOpenFiles(c.MaxOpenFiles); !st.ok()) base::LogWarning("{}", st.message());
  if (f.RunOnce) {
    auto results = k.RunOnce(inner.get_token(), hooks.run_once_first_delay);
    // Before the manifest was taken no pod was touched: the restart loop
    // may try the whole run again.
    if (!results.ok() && !k.RunOnceTookManifest()) return results.status().WithContext("runonce failed");
    // Once it was, the pass is over whatever its outcome: a return now
    // would have the restart loop run the manifest's pods a second time,
    // so the agent stays until stopped, its pods as they are, and a
    // failure is the run's result at the stop.
    base::Status st = results.ok() ? base::OkStatus() : results.status().WithContext("runonce failed");
    if (st.ok()) {
      base::LogInfo("Started corvlet {} as runonce", pkg::version::Get().GitVersion);
      base::LogInfo("Run-once: {} pods done; the agent waits for its stop", results->size());
    } else {
      base::LogError("{}; the agent waits for its stop", st.message());
    }
    // The health endpoint serves in both modes, once the agent ran.
    std::optional<Healthz> healthz;
    if (c.HealthzPort > 0) healthz.emplace(c.HealthzBindAddress, c.HealthzPort, inner.get_token());
    if (hooks.started) hooks.started(k);
    base::Notification done;
    std::stop_callback wake(inner.get_token(), [&] { done.Notify(); });
    done.Wait();
    healthz.reset();
    return st;
  }

  k.Start(inner.get_token());
  // The ports accept on the event loops; each ends at the stop or with the run.
  std::vector<std::unique_ptr<base::http::Serving>> servings;
  auto serve = [&](base::Result<std::unique_ptr<base::http::Serving>> started) {
    if (started.ok()) {
      servings.push_back(std::move(*started));
    } else {
      first.Set(started.status());
    }
  };
  auto ended = [&first, &inner](const char* what) {
    return [&first, &inner, what](base::Status st) {
      if (!inner.stop_requested()) first.Set(st.ok() ? base::Unavailable(what) : st);
    };
  };
  if (c.EnableServer) {
    serve(k.ListenAndServe(c.Address, c.Port, inner.get_token(), hooks.serving, ended("the agent's server stopped")));
  }
  if (c.ReadOnlyPort > 0) {
    serve(k.ListenAndServeReadOnly(c.Address, c.ReadOnlyPort, inner.get_token(),
                                   ended("the read-only server stopped")));
  }
  std::optional<Healthz> healthz;
  if (c.HealthzPort > 0) healthz.emplace(c.HealthzBindAddress, c.HealthzPort, inner.get_token());
  base::LogInfo("Started corvlet {}", pkg::version::Get().GitVersion);
  if (hooks.started) hooks.started(k);
  base::Notification done;
  std::stop_callback wake(inner.get_token(), [&] { done.Notify(); });
  done.Wait();
  k.EndLoops();
  servings.clear();  // stops and waits
  healthz.reset();
  return first.Get();
}

}  // namespace

base::Status ValidateConfig(const options::CorvletServer& s) {
  const auto& c = s.CorvletConfiguration;
  if (!c.CgroupsPerQOS && !c.EnforceNodeAllocatable.empty()) {
    return base::InvalidArgument(
        "Node Allocatable enforcement is not supported unless Cgroups Per QOS feature is turned on");
  }
  if (!c.SystemCgroups.empty() && c.CgroupRoot.empty()) {
    return base::InvalidArgument("invalid configuration: system container was specified and cgroup root was not specified");
  }
  for (const auto& v : c.EnforceNodeAllocatable) {
    if (v != "pods" && v != "system-reserved" && v != "corv-reserved") {
      return base::InvalidArgument(fmt::format(
          "invalid option {} specified for EnforceNodeAllocatable setting. Valid options are {}, {} or {}", Quote(v),
          Quote("pods"), Quote("system-reserved"), Quote("corv-reserved")));
    }
  }
  return base::OkStatus();
}

base::Result<std::string> GetNodeName(const options::CorvletServer& s) {
  std::string name = s.CorvletFlags.HostnameOverride;
  if (name.empty()) {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) {
      return base::Internal(fmt::format("Couldn't determine hostname: {}", std::strerror(errno)));
    }
    name = buf;
  }
  name = std::string(base::strings::TrimSpace(name));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (name.empty()) return base::InvalidArgument("empty hostname is invalid");
  return name;
}

base::Result<client::rest::Config> CorvconfigClientConfig(const options::CorvletServer& s) {
  const auto& f = s.CorvletFlags;
  const bool server_override = !f.RequireCorvConfig && !f.APIServerList.empty();
  return client::tools::clientcmd::BuildConfigFromFlags(server_override ? f.APIServerList[0] : "", f.CorvConfig);
}

base::Result<client::rest::Config> LoadRESTClientConfig(const std::string& path) {
  return client::tools::clientcmd::BuildConfigFromFlags("", path);
}

base::Result<client::rest::Config> CreateClientConfig(const options::CorvletServer& s) {
  const auto& f = s.CorvletFlags;
  base::Result<client::rest::Config> config = base::Internal("unset");
  if (f.RequireCorvConfig) {
    config = CorvconfigClientConfig(s);
  } else if (f.APIServerList.empty()) {
    return base::InvalidArgument("no api servers specified");
  } else {
    if (f.APIServerList.size() > 1) base::LogInfo("Multiple api servers specified.  Picking first one");
    // The default path is read too; only a file set explicitly must load.
    config = CorvconfigClientConfig(s);
    if (!config.ok() && !f.CorvConfigProvided) {
      base::LogWarning("Could not load corvconfig file {}: {}. Using default client config instead.", f.CorvConfig,
                       config.status().message());
      client::rest::Config plain;
      plain.Host = f.APIServerList[0];
      config = plain;
    }
  }
  return config;
}

base::Result<client::rest::Config> CreateAPIServerClientConfig(const options::CorvletServer& s) {
  const auto& c = s.CorvletConfiguration;
  auto config = CreateClientConfig(s);
  if (!config.ok()) return config.status();
  config->ContentType = c.ContentType;
  config->QPS = static_cast<float>(c.CorvAPIQPS);
  config->Burst = c.CorvAPIBurst;
  AddChaosToClientConfig(s, *config);
  return config;
}

base::Result<std::shared_ptr<client::corvane::Clientset>> GetCorvClient(const options::CorvletServer& s) {
  UNICORV_ASSIGN_OR_RETURN(client::rest::Config rest, CreateAPIServerClientConfig(s));
  return client::corvane::Clientset::NewForConfig(rest);
}

base::Status Run(options::CorvletServer& s, std::stop_token stop, const RunHooks& hooks) {
  base::Status st = RunInner(s, stop, hooks);
  if (!st.ok()) return base::Status(st.code(), fmt::format("failed to run Corvlet: {}", st.message()));
  return st;
}

}  // namespace unicorv::cmd::corvlet::app
