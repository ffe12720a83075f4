#include "pkg/unicorv/command.h"

#include <atomic>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/freed_memory.h"
#include "base/log.h"
#include "base/stop.h"
#include "base/tls/keys_ahead.h"
#include "cmd/corv-apiserver/app/install.h"
#include "machinery/util/net/interface.h"
#include "pkg/capabilities/capabilities.h"
#include "pkg/cloudprovider/providers/gce/lb_src_ranges.h"
#include "pkg/credentialprovider/install/install.h"
#include "pkg/features/feature_gate.h"
#include "pkg/unicorv/apiserver.h"
#include "pkg/unicorv/controller_manager_component.h"
#include "pkg/unicorv/corvlet_component.h"
#include "pkg/unicorv/proxy_component.h"
#include "pkg/unicorv/provisioner_component.h"
#include "pkg/unicorv/scheduler_component.h"
#include "pkg/unicorv/corvconfig.h"
#include "pkg/unicorv/hoard_server.h"
#include "pkg/version/verflag/verflag.h"
#include "machinery/util/net/ip.h"
#include "plugin/pkg/admission/defaulttolerationseconds/admission.h"
#include "plugin/pkg/admission/initialresources/admission.h"

namespace unicorv::pkg::unicorv {
namespace {

namespace net = machinery::util::net;
namespace features = pkg::features;
namespace capabilities = pkg::capabilities;

// How long the components get, together, to stop at shutdown.
constexpr auto kStopGrace = std::chrono::seconds(30);

// Set when the store stopped by itself: the process then ends with 1.
std::atomic<bool> store_failed{false};

CLI::Validator IPAddress() {
  return CLI::Validator(
      [](std::string& v) { return net::ParseIP(v) ? std::string() : "invalid IP address: " + v; }, "IP", "IP");
}

}  // namespace

int ParseFlags(int argc, char** argv, UnicorvServer& s) {
  CLI::App app("unicorv is an all-in-one corvane binary that runs all Corvane server binaries.", "unicorv");
  app.allow_windows_style_options(false);
  std::string cluster_range = "10.0.0.1/24";
  std::vector<std::string> runtime_config, extra;
  std::string node_ip;
  int verbosity = 0;

  app.add_flag("--containerized", s.Containerized, "If corvlet should run in containerized mode");
  app.add_flag("--enable-dns", s.EnableDNS, "DEPRECATED: Please run corv-dns as a cluster addon");
  app.add_option("--dns-domain", s.DNSDomain, "The cluster dns domain")->capture_default_str();
  app.add_option("--dns-ip", s.DNSIP, "The cluster dns IP")->capture_default_str()->check(IPAddress());
  app.add_option("--unicorv-directory", s.UnicorvDirectory, "The directory unicorv will store files in")
      ->capture_default_str();
  app.add_option("--service-cluster-ip-range", cluster_range, "The service-cluster-ip-range for the apiserver")
      ->capture_default_str();
  app.add_option("--apiserver-address", s.APIServerAddress, "The address the apiserver will listen securely on")
      ->capture_default_str()->check(IPAddress());
  app.add_option("--apiserver-port", s.APIServerPort, "The port the apiserver will listen securely on")
      ->capture_default_str();
  app.add_option("--apiserver-insecure-address", s.APIServerInsecureAddress,
                 "The address the apiserver will listen insecurely on")
      ->capture_default_str()->check(IPAddress());
  app.add_option("--apiserver-insecure-port", s.APIServerInsecurePort,
                 "The port the apiserver will listen insecurely on")
      ->capture_default_str();
  app.add_option("--apiserver-name", s.APIServerName,
                 "The apiserver name which is used in the generated certificate for unicorv/corvane.  This can be "
                 "used if you want to make the API server available from outside the machine")
      ->capture_default_str();
  // A flag's help has no place for its default, and this one is on unless
  // turned off (--generate-certs=false), so its help says so.
  app.add_flag("--generate-certs", s.ShouldGenerateCerts,
               "If unicorv should generate it's own certificates (default true)");
  app.add_flag("--show-version", s.ShowVersion, "If unicorv should just print the version and exit.");
  app.add_flag("--host-ip", s.ShowHostIP, "If unicorv should just print the host IP and exit.");
  app.add_option("--runtime-config", runtime_config,
                 "A set of key=value pairs that describe runtime configuration that may be passed to apiserver. "
                 "apis/<groupVersion> key can be used to turn on/off specific api versions. "
                 "apis/<groupVersion>/<resource> can be used to turn on/off specific resources. api/all and "
                 "api/legacy are special keys to control all and legacy api versions respectively.")
      ->default_str(s.RuntimeConfig.String())
      ->allow_extra_args(false);
  app.add_option("--node-ip", node_ip,
                 "IP address of the node. If set, corvlet will use this IP address for the node.")
      ->check(IPAddress());
  app.add_option("--container-runtime", s.ContainerRuntime, "The container runtime to be used");
  app.add_option("--network-plugin", s.NetworkPlugin, "The name of the network plugin");
  app.add_option("--feature-gates", s.FeatureGates,
                 "A set of key=value pairs that describe feature gates for alpha/experimental features.");
  app.add_option("--extra-config", extra,
                 "A set of key=value pairs that describe configuration that may be passed to different "
                 "components. The key should be '.' separated, and the first part before the dot is the "
                 "component to apply the configuration to.")
      ->type_name("ExtraOption")
      ->allow_extra_args(false)
      ->each([&](const std::string& v) {
        if (auto st = s.ExtraConfig.Set(v); !st.ok()) throw CLI::ValidationError(st.message());
      });
  app.add_option("-v,--v", verbosity, "number for the log level verbosity");
  // The image credential providers' own options, part of this command line;
  // the Google key file option is accepted but left out of the help.
  credentialprovider::install::BuiltinSettings credentials = credentialprovider::install::ProcessSettings();
  app.add_option("--azure-container-registry-config", credentials.azure.config_file,
                 "Path to the file container Azure container registry configuration information.");
  app.add_option("--google-json-key", credentials.gcp.json_key_path,
                 "The Google Cloud Platform Service Account JSON Key to use for authentication.")
      ->group("");
  // A process-wide value of the cloud provider, given at most once.
  std::vector<std::string> lb_src_cidrs;
  app.add_option(std::string("--") + cloudprovider::gce::kLbSrcCidrsFlag, lb_src_cidrs,
                 cloudprovider::gce::kLbSrcCidrsUsage)
      ->type_name("CIDRS")
      ->default_str(cloudprovider::gce::LbSrcCidrs().String())
      ->allow_extra_args(false)
      ->each([](const std::string& v) {
        if (auto st = cloudprovider::gce::LbSrcCidrs().Set(v); !st.ok()) throw CLI::ValidationError(st.message());
      });

  // Options of the admission plugins, part of this command line; the plugins
  // read them when the API server builds its chain.
  auto& tolerations = plugin::pkg::admission::defaulttolerationseconds::ProcessSettings();
  app.add_option("--default-not-ready-toleration-seconds", tolerations.not_ready_seconds,
                 "Seconds a new pod tolerates its node being not ready (DefaultTolerationSeconds)")
      ->capture_default_str();
  app.add_option("--default-unreachable-toleration-seconds", tolerations.unreachable_seconds,
                 "Seconds a new pod tolerates its node being unreachable (DefaultTolerationSeconds)")
      ->capture_default_str();
  auto& ir = plugin::pkg::admission::initialresources::ProcessSettings();
  app.add_option("--ir-data-source", ir.data_source, "Usage data source of InitialResources")->capture_default_str();
  app.add_option("--ir-percentile", ir.percentile, "Percentile of the usage samples that InitialResources requests")
      ->capture_default_str();
  app.add_flag("--ir-namespace-only", ir.namespace_only,
               "InitialResources estimates from the pod's own namespace only");
  app.add_option("--ir-influxdb-host", ir.influxdb_host, "InitialResources: address of the InfluxDB usage store");
  app.add_option("--ir-user", ir.user, "InitialResources: user name for the InfluxDB usage store");
  app.add_option("--ir-password", ir.password, "InitialResources: password for the InfluxDB usage store");
  app.add_option("--ir-dbname", ir.dbname, "InitialResources: database of the InfluxDB usage store");
  app.add_option("--ir-hawkular", ir.hawkular, "InitialResources: URL of the Hawkular usage store");
  // The version flag: a bare --version means true (what the parser gives a
  // flag without a value, so the help names the flag as it is typed), "raw"
  // is accepted too.
  std::string version_text;
  app.add_flag(std::string("--") + std::string(version::verflag::kFlagName), version_text,
               std::string(version::verflag::kUsage))
      ->type_name("version")
      ->each([](const std::string& v) {
        if (auto st = version::verflag::ProcessVersionFlag().Set(v); !st.ok()) {
          throw CLI::ValidationError(st.message());
        }
      });

  try {
    app.parse(argc, argv);
    auto cidr = net::ParseCIDR(cluster_range);
    if (!cidr.ok()) throw CLI::ValidationError(cidr.status().message());
    s.ServiceClusterIPRange = cidr->net.String();
  } catch (const CLI::CallForHelp& e) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << e.what() << "\n" << app.help();
    return 2;
  }
  // Every path under the state directory reaches other programs (volume
  // host paths the engine mounts, files the components open later): a
  // relative directory is taken from where the launcher started.
  if (std::filesystem::path dir(s.UnicorvDirectory); !dir.empty() && dir.is_relative()) {
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    if (!ec) s.UnicorvDirectory = (here / dir).lexically_normal().string();
  }
  for (const auto& item : runtime_config) (void)s.RuntimeConfig.Set(item);  // never fails
  credentialprovider::install::SetProcessSettings(credentials);
  // The address flags hold addresses: kept in the one text form of each
  // (lower case, compressed, an IPv4-mapped address as IPv4), which is what
  // the components report and the certificates list.
  for (std::string* ip : {&s.DNSIP, &s.APIServerAddress, &s.APIServerInsecureAddress, &node_ip}) {
    if (auto parsed = net::ParseIP(*ip)) *ip = net::IPString(*parsed);
  }
  if (!node_ip.empty()) s.NodeIP = node_ip;
  // Its usage promises to print the version and quit, so it does what
  // --show-version does rather than start the cluster.
  if (version::verflag::ProcessVersionFlag().Get() != version::verflag::VersionValue::kFalse) s.ShowVersion = true;
  base::SetVerbosity(verbosity);
  return -1;
}

base::Status SetupServer(UnicorvServer& s, std::ostream& out, std::stop_source shutdown) {
  // A version restriction naming what no group serves stops the start
  // before anything runs: the API server could never be built.
  UNICORV_RETURN_IF_ERROR(::unicorv::cmd::corv_apiserver::app::CheckRequestedVersionsInstalled());
  // The API server makes a new key for its calls to itself at every start,
  // well after this: begun now, it is done by then.
  base::tls::MakeRSAKeysAhead(2048, 1);
  if (s.ShouldGenerateCerts) {
    CertSettings settings{s.Certs(), s.APIServerName, s.DNSDomain};
    if (auto st = GenerateCerts(settings, out); !st.ok()) {
      out << "Failed to create certificates!\n";
      return st;
    }
    out.flush();
  }
  if (!s.FeatureGates.empty()) {
    base::LogInfo("Setting Feature Gates: {}", s.FeatureGates);
    if (auto st = features::ProcessFeatureGate().Set(s.FeatureGates); !st.ok()) {
      out << "Error setting feature gates: " << st.message();
      out.flush();
    }
  }
  // Pods from every source (manifest files, URLs, the API server) may run
  // privileged and use the host's network, PID and IPC namespaces.
  const std::vector<std::string> all_sources = {"file", "http", "api"};
  capabilities::Initialize(capabilities::Capabilities{
      .AllowPrivileged = true,
      .PrivilegedSources = {all_sources, all_sources, all_sources},
      .PerConnectionBandwidthLimitBytesPerSec = 0,
  });
  // Before the store and the API server listen on loopback.
  PrepareProxyHost(s);
  // The store runs for the life of the process; it is not a supervised
  // component and is never stopped at shutdown.
  auto* hoard = new HoardServer(s.HoardDataDirectory(), s.ExtraConfig, s.Certs());
  if (auto st = hoard->Start(); !st.ok()) base::LogFatal("{}", st.message());
  s.Store = hoard;
  // Unless the store stops by itself: a fail-stop on a storage fault ends
  // the process through the same shutdown as an interrupt.
  new std::stop_callback(hoard->StoreStopToken(), [hoard, shutdown]() mutable {
    base::LogError("hoard stopped: {}", hoard->StoreFault().message());
    store_failed = true;
    shutdown.request_stop();
  });

  // The supervised components, in start order.
  s.Servers.Add(NewAPIServer(s, hoard->Config().ACUrls, out));
  const std::string corvconfig = CorvconfigPath(s.UnicorvDirectory);
  if (auto st = WriteCorvconfig(corvconfig, s.APIServerPort, s.Certs()); !st.ok()) {
    return st.WithContext("writing the controllers' client configuration");
  }
  const CertPaths certs = s.Certs();
  s.Servers.Add(NewControllerManagerServer({.corvconfig = corvconfig,
                                            .service_account_key_file = certs.PrivateKeyCertPath(),
                                            .root_ca_file = certs.CAPublicKeyCertPath(),
                                            .cluster_signing_cert_file = certs.CAPublicKeyCertPath(),
                                            .cluster_signing_key_file = certs.CAPrivateKeyCertPath()},
                                           s.ExtraConfig, out));
  s.Servers.Add(NewSchedulerServer(corvconfig, s.ExtraConfig, out));
  s.Servers.Add(NewCorvletServer(s, corvconfig, out));
  s.Servers.Add(NewProxyServer(s, corvconfig, out));
  s.Servers.Add(NewStorageProvisionerServer({corvconfig, s.UnicorvDirectory}, out));

  auto ip = GetHostIP();
  out << "unicorv host ip address: " << (ip.ok() ? *ip : std::string()) << "\n";
  out.flush();
  return base::OkStatus();
}

int StartUnicorv(UnicorvServer& s, std::ostream& out) {
  if (s.ShowVersion) {
    out << "unicorv version: " << kVersion << "\n";
    return 0;
  }
  if (s.ShowHostIP) {
    auto ip = GetHostIP();
    out << "unicorv host ip:  " << (ip.ok() ? *ip : std::string()) << "\n";
    return 0;
  }

  // SIGINT is taken by one waiting thread; every other thread has it blocked
  // so the components' threads never receive it. SIGTERM keeps its default.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::stop_source interrupted;
  std::thread waiter([set, interrupted]() mutable {
    int sig = 0;
    sigwait(&set, &sig);
    interrupted.request_stop();
  });
  // On every way out the waiter is woken with the signal it waits for, so it
  // ends and is joined before this frame goes.
  struct JoinWaiter {
    std::thread& t;
    ~JoinWaiter() {
      pthread_kill(t.native_handle(), SIGINT);
      t.join();
    }
  } join_waiter{waiter};

  if (auto st = SetupServer(s, out, interrupted); !st.ok()) {
    out << st.message() << "\n";
    return 255;
  }
  if (s.Servers.StartAll(out, interrupted.get_token())) {
    // Much of the code and read-only data mapped so far ran only to start;
    // what the running components use is mapped again as they touch it.
    size_t released = base::ReleaseCleanFilePages();
    base::LogInfo("gave back {} KB of file pages mapped while starting", released >> 10);
  }
  base::SleepFor(interrupted.get_token(), std::chrono::hours(24 * 365 * 100));
  out << "Shutting down...\n";
  // Components that do not stop within the grace period are left behind:
  // the process ends all the same, but not with success.
  base::Status stopped = s.Servers.StopAll(out, base::Service::Clock::now() + kStopGrace);
  // The store outlives the components, but its leadership should not
  // outlive the process: the other members need not wait out an election.
  if (s.Store != nullptr) s.Store->HandOverLeadership();
  out.flush();
  // The log says why the exit status is not 0, as the output does.
  if (!stopped.ok()) {
    base::LogError("exiting with status 1: {} within {} s of the interrupt", stopped.message(), kStopGrace.count());
  }
  return store_failed.load() || !stopped.ok() ? 1 : 0;
}

base::Result<std::string> GetHostIP() {
  UNICORV_ASSIGN_OR_RETURN(net::IP ip, net::ChooseBindAddress(net::ParseIP("0.0.0.0")));
  return ip.to_string();
}

}  // namespace unicorv::pkg::unicorv
