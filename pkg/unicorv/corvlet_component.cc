#include "pkg/unicorv/corvlet_component.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "cmd/corvlet/app/server.h"
#include "machinery/reflect/setter.h"
#include "machinery/util/net/interface.h"
#include "pkg/unicorv/certs.h"
#include "pkg/unicorv/controller_manager_component.h"
#include "pkg/util/hostpaths/hostpaths.h"

namespace unicorv::pkg::unicorv {
namespace {

namespace options = ::unicorv::cmd::corvlet::app::options;
namespace componentconfig = ::unicorv::pkg::apis::componentconfig;

std::string CorvletCertPath(const CertPaths& p) { return (std::filesystem::path(p.directory) / "corvlet.crt").string(); }
std::string CorvletKeyPath(const CertPaths& p) { return (std::filesystem::path(p.directory) / "corvlet.key").string(); }

// The agent's serving pair, signed by the launcher's CA, for loopback, the
// address the Node advertises (the node IP, or the host interface the agent
// picks without one) and the host's name. A pair that chains to the CA but
// lacks one of these addresses (the host's address changed) is made anew.
base::Status EnsureCorvletCert(const UnicorvServer& s, const std::string& node_ip) {
  CertPaths p = s.Certs();
  std::vector<std::string> ips = {"127.0.0.1"};
  if (!node_ip.empty()) {
    // Compared below with the addresses read back from the pair, which come
    // in the one text form of each (an entry may spell it otherwise).
    auto parsed = machinery::util::net::ParseIP(node_ip);
    ips.push_back(parsed ? machinery::util::net::IPString(*parsed) : node_ip);
  } else if (auto ip = machinery::util::net::ChooseHostInterface(); ip.ok()) {
    ips.push_back(ip->to_string());
  }
  if (CheckCertPair(CorvletCertPath(p), CorvletKeyPath(p), p.CAPublicKeyCertPath()).ok()) {
    auto have = CertificateIPs(CorvletCertPath(p));
    const std::set<std::string> named = have.ok() ? std::set<std::string>(have->begin(), have->end())
                                                  : std::set<std::string>{};
    if (std::all_of(ips.begin(), ips.end(), [&](const std::string& ip) { return named.contains(ip); })) {
      return base::OkStatus();
    }
  }
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::vector<std::string> dns = {"localhost"};
  if (host[0]) dns.push_back(host);
  base::LogInfo("Generating the corvlet serving certificate for {}", fmt::join(ips, ", "));
  return GenerateSignedCert(CorvletCertPath(p), CorvletKeyPath(p), ips, dns, p.CAPublicKeyCertPath(),
                            p.CAPrivateKeyCertPath());
}

// The process holds the store and the API server as well: neither it nor
// the host's processes (which include it) are moved into the system or the
// agent's cgroup, whatever the user's extra configuration says. The runtime
// cgroup moves only the engine's processes and is kept.
void KeepProcessesInPlace(componentconfig::CorvletConfiguration& c) {
  for (auto [name, value] : {std::pair{"systemCgroups", &c.SystemCgroups}, std::pair{"corvletCgroups", &c.CorvletCgroups}}) {
    if (value->empty()) continue;
    base::LogWarning(
        "{} {} is not applied in the single-node server: it would move the process that holds the "
        "store and the API server",
        name, base::strings::Quote(*value));
    value->clear();
  }
}

// Another state directory is another node: the paths one agent owns go
// under it, so that it never sees the pods, checkpoints or logs of an agent
// of the default directory (or of another one) on the same host.
void PlaceAgentPaths(const UnicorvServer& s, options::CorvletServer& o) {
  auto normal = [](const std::string& d) {
    std::string n = std::filesystem::path(d).lexically_normal().string();
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    return n;
  };
  if (normal(s.UnicorvDirectory) == normal(UnicorvServer{}.UnicorvDirectory)) return;
  const auto p = pkg::util::hostpaths::AgentPathsUnder(s.UnicorvDirectory);
  auto& r = o.CorvletFlags.ContainerRuntimeOptions;
  o.CorvletConfiguration.RootDirectory = p.corvlet_root;
  o.CorvletConfiguration.RemoteRuntimeEndpoint = "unix://" + p.runtime_socket;
  r.DevedaruzaRootDirectory = p.runtime_root;
  r.PodLogsRoot = p.pod_logs;
  r.ContainerLogsDir = p.container_logs;
}

// Whether the user's controller-manager entries turn on node range
// allocation: those entries applied, as the controller manager applies them,
// to a scratch record, without the lines the controller manager's own
// application logs.
bool ControllerAssignsNodeRanges(const ExtraOptionSlice& extra) {
  auto scratch = ::unicorv::cmd::corv_controller_manager::app::options::NewCMServer();
  for (const auto& e : extra.ForComponent("controller-manager")) {
    if (e.key == "AllocateNodeCIDRs") (void)machinery::reflect::SetByPath(&scratch, e.key, e.value);
  }
  return scratch.CorvControllerManagerConfiguration.AllocateNodeCIDRs;
}

}  // namespace

base::Result<options::CorvletServer> CorvletOptions(const UnicorvServer& s, const std::string& corvconfig) {
  options::CorvletServer o = options::NewCorvletServer();
  auto& f = o.CorvletFlags;
  auto& c = o.CorvletConfiguration;
  f.CorvConfig = corvconfig;
  f.CorvConfigProvided = false;
  f.RequireCorvConfig = true;
  c.Containerized = s.Containerized;
  c.AllowPrivileged = true;
  // Host namespaces for pods of every source, in the agent's own settings,
  // which its privilege check reads (narrowed with --extra-config).
  c.HostNetworkSources = c.HostPIDSources = c.HostIPCSources = {"*"};
  c.PodManifestPath = "/etc/corvane/manifests";
  c.ClusterDomain = s.DNSDomain;
  c.ClusterDNS = {s.DNSIP};
  // The launcher's own range is for a Node no controller gives one: where
  // the controller manager assigns node ranges, the agent hands the Node's
  // assigned podCIDR to the network plug-in instead (corvnet builds its bridge
  // from the first range it gets).
  c.PodCIDR = ControllerAssignsNodeRanges(s.ExtraConfig) ? "" : kLauncherPodCIDR;
  if (s.NodeIP) f.NodeIP = *s.NodeIP;
  if (!s.NetworkPlugin.empty()) f.ContainerRuntimeOptions.NetworkPluginName = s.NetworkPlugin;
  if (!s.ContainerRuntime.empty()) c.ContainerRuntime = s.ContainerRuntime;
  // The pod workers and the status manager share the agent's client: at the
  // agent's own rate a burst of pods waits tens of seconds for its statuses.
  c.CorvAPIQPS = 50;
  c.CorvAPIBurst = 100;
  PlaceAgentPaths(s, o);
  // The pause image the node imports itself; no registry is asked for it.
  f.ContainerRuntimeOptions.PodSandboxImage = "unicorv.local/pause-amd64:3.0";
  // The agent's port: the launcher's CA on both sides, every request asked
  // of the API server, nobody anonymous, no read-only or statistics port.
  const CertPaths certs = s.Certs();
  c.TLSCertFile = CorvletCertPath(certs);
  c.TLSPrivateKeyFile = CorvletKeyPath(certs);
  c.Authentication.X509.ClientCAFile = certs.CAPublicKeyCertPath();
  c.Authentication.Anonymous.Enabled = false;
  c.Authorization.Mode = componentconfig::kCorvletAuthorizationModeWebhook;
  // The API server comes with the serving pair: what it relays for its
  // users, each held to a share there, takes the agent's relay share.
  f.StreamRelayUsers = {kServingCommonName};
  c.ReadOnlyPort = 0;
  c.CAdvisorPort = 0;
  SetExtraConfigForComponent(s.ExtraConfig, "corvlet", &o);
  // After the user's entries: the node address may come from them, and a
  // serving pair of the user's own is left alone.
  if (s.ShouldGenerateCerts && c.TLSCertFile == CorvletCertPath(certs)) {
    UNICORV_RETURN_IF_ERROR(EnsureCorvletCert(s, f.NodeIP));
  }
  KeepProcessesInPlace(c);
  c.ResolverConfig = s.Containerized ? "/rootfs/etc/resolv.conf" : "/etc/resolv.conf";
  return o;
}

std::unique_ptr<Server> NewCorvletServer(const UnicorvServer& s, const std::string& corvconfig, std::ostream& out) {
  auto opts = std::make_shared<base::Result<options::CorvletServer>>(CorvletOptions(s, corvconfig));
  return std::make_unique<SimpleServer>(
      "corvlet", std::chrono::milliseconds(200),
      [opts](std::stop_token stop) {
        if (!opts->ok()) return opts->status();
        return cmd::corvlet::app::Run(**opts, stop);
      },
      Noop(), out);
}

}  // namespace unicorv::pkg::unicorv
