/*
 * Builds the proxy in one pass and then runs it on the caller's thread. NewProxyServer fills a
 * heap-allocated Server step by step, picks a mode through GetProxyMode, and points the provider,
 * services and endpoints pointers at the objects of that mode. Run hands services and endpoints to
 * two change feeds driven by shared informers, then blocks in the provider's sync loop. Proxiers,
 * feeds and callbacks refer to one another by raw pointer or reference, so declaration order and
 * the explicit teardown steps decide whether a callback can reach a destroyed object. In clean-up
 * mode the assembly stops early, and Run removes rules without touching the API clients or those
 * three pointers.
 */
#include "cmd/corv-proxy/app/server.h"
// First: it names client:: from inside pkg::, before pkg::client exists.
#include "client/corvane/events/event_sink.h"

#include <sched.h>
#include <unistd.h>

#include <thread>

#include "base/http/http.h"
#include "base/http/side_port.h"
#include "base/log.h"
#include "base/metrics/metrics.h"
#include "base/profiler/handlers.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "client/corvane/clientset.h"
#include "client/tools/clientcmd/merged_client_builder.h"
#include "client/tools/record/event.h"
#include "cmd/corv-proxy/app/conntrack.h"
#include "machinery/runtime/object.h"
#include "machinery/util/runtime/runtime.h"
#include "machinery/util/net/ip.h"
#include "pkg/client/clientset_generated/internalclientset/clientset.h"
#include "pkg/client/informers/informers_generated/internalversion/factory.h"
#include "pkg/proxy/config/config.h"
#include "pkg/proxy/healthcheck/healthcheck.h"
#include "pkg/proxy/iptables/metrics.h"
#include "pkg/proxy/iptables/proxier.h"
#include "pkg/proxy/userspace/proxier.h"
#include "pkg/util/dbus/dbus.h"
#include "pkg/util/exec/exec.h"
#include "pkg/util/node/node.h"
#include "pkg/util/oom/oom.h"
#include "pkg/util/resourcecontainer/resourcecontainer.h"
#include "pkg/util/sysctl/sysctl.h"
#include "pkg/util/configz/configz.h"
#include "server/server/healthz/healthz.h"

namespace unicorv::cmd::corv_proxy::app {
namespace {

namespace clientcmd = ::unicorv::client::tools::clientcmd;
namespace ipt = ::unicorv::pkg::util::iptables;
namespace net = ::unicorv::machinery::util::net;
namespace proxy = ::unicorv::pkg::proxy;
namespace record = ::unicorv::client::tools::record;
using InternalClientset = ::unicorv::pkg::client::clientset_generated::internalclientset::Clientset;
using InformerFactory = ::unicorv::pkg::client::informers::informers_generated::internalversion::SharedInformerFactory;

std::chrono::nanoseconds Nanos(const componentconfig::Duration& d) { return std::chrono::nanoseconds(d.Duration.nanos); }

// Counts the CPUs this process may run on, not those of the machine: pinned to 2 of 16, it gives
// 2. The fallback covers a failed affinity call, for instance when the kernel's mask is larger
// than cpu_set_t; hardware_concurrency may itself return 0 when the number is unknown.
int Processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

class Server final : public ProxyServer {
 public:
  // Members in the order they must go: the informers (which call the
  // proxier) before the proxier, the proxier before the runner.
  componentconfig::CorvProxyConfiguration config;
  HostSettings host;
  bool cleanup = false;
  // Both proxiers and the default iptables runner are given this by raw pointer or reference, so
  // it is declared ahead of them and destroyed after them.
  std::unique_ptr<pkg::util::exec::Interface> exec;
  std::unique_ptr<ipt::Interface> iptables;
  std::unique_ptr<pkg::util::sysctl::Interface> sysctl;
  std::shared_ptr<InternalClientset> client;
  ::unicorv::client::corvane::events::EventRecording events;
  std::string hostname;
  std::unique_ptr<proxy::healthcheck::HealthzServer> healthz;
  // Set once during assembly and not written afterwards, which is what lets request threads read
  // it without a lock. Stays empty in clean-up mode.
  std::string mode;
  // Set in userspace mode alone. The userspace proxier keeps a raw pointer to it, so it has to be
  // declared before us_proxier.
  std::unique_ptr<proxy::userspace::LoadBalancerRR> balancer;
  std::unique_ptr<proxy::iptables::Proxier> ipt_proxier;
  std::unique_ptr<proxy::userspace::Proxier> us_proxier;
  // These three own nothing: they point into ipt_proxier, us_proxier or balancer. They are null in
  // clean-up mode, so Run may use them only after its clean-up branch has returned.
  proxy::ProxyProvider* provider = nullptr;
  proxy::ServiceHandler* services = nullptr;
  proxy::EndpointsHandler* endpoints = nullptr;
  pkg::util::configz::Registry configz;
  base::http::Mux mux;

  ~Server() override {
    // The firewall listener calls the proxier's Sync: it ends first.
    if (iptables) iptables->Destroy();
    // The proxiers go while the runner, sysctl, exec, healthz and balancer they point to still
    // exist; those are released afterwards with the other members.
    ipt_proxier.reset();
    us_proxier.reset();
  }

  std::string ProxyMode() const override { return mode; }

  // Does nothing without a recorder, as in clean-up mode, where events is never filled. The
  // reference is built from the host name alone, used as both name and UID, so no API look-up is
  // needed to report on the node.
  void NodeEvent(const std::string& type, const std::string& reason, const std::string& message) const {
    if (!events.recorder) return;
    pkg::api::ObjectReference ref{.Kind = "Node", .Name = hostname, .UID = hostname};
    events.recorder->Event(machinery::runtime::Object::From(ref), type, reason, message);
  }

  // Announces the start on the node, once per run, just before the sync loop.
  void BirthCry() const { NodeEvent(record::kEventTypeNormal, "Starting", "Starting corv-proxy."); }

  // Like NodeEvent, but for the object a proxier names, with that object's own namespace and UID.
  void ObjectEvent(const proxy::iptables::ObjectRef& o, const std::string& type, const std::string& reason,
                   const std::string& message) const {
    if (!events.recorder) return;
    pkg::api::ObjectReference ref{.Kind = o.kind, .Namespace = o.namespace_, .Name = o.name, .UID = o.uid,
                                  .APIVersion = "v1"};
    events.recorder->Event(machinery::runtime::Object::From(ref), type, reason, message);
  }

  // Blocks until the sync loop ends. An error is returned only from clean-up or the conntrack
  // settings; a failed OOM adjustment or resource container is logged and the start goes on.
  base::Status Run(std::stop_token stop) override {
    if (cleanup) {
      bool failed = proxy::userspace::CleanupLeftovers(*iptables);
      // The call stands on the left of the || on purpose: with failed first, a failure in the
      // userspace clean-up would short-circuit and leave the iptables mode's rules in place.
      failed = proxy::iptables::CleanupLeftovers(*iptables) || failed;
      if (failed) return base::UnknownError("encountered an error while tearing down rules.");
      return base::OkStatus();
    }
    // An unset value leaves the process's score as it is, while a value of 0 is still applied.
    if (config.OOMScoreAdj) {
      auto adj = pkg::util::oom::NewOOMAdjuster();
      if (auto st = adj->ApplyOOMScoreAdj(0, *config.OOMScoreAdj); !st.ok()) { UNICORV_V(2)("{}", st.message()); }
    }
    if (!config.ResourceContainer.empty()) {
      // The whole process moves: every component of it runs there.
      const std::string& rc = config.ResourceContainer;
      if (auto st = pkg::util::resourcecontainer::RunInResourceContainerAt(rc, ::getpid(), host.mountinfo);
          !st.ok()) {
        base::LogWarning("Failed to start in resource-only container {}: {}", base::strings::Quote(rc), st.message());
      } else {
        UNICORV_V(2)("Running in resource-only container {}", base::strings::Quote(rc));
      }
    }
    if (healthz) healthz->Run();
    // Declared outside the if so that it lasts until Run returns. Its destructor requests a stop
    // and joins, so the early return on a conntrack error below also ends the thread before the
    // caller can destroy the server it uses.
    std::jthread metrics;
    if (!config.MetricsBindAddress.empty()) metrics = std::jthread([this](std::stop_token s) { ServeMetrics(s); });

    Conntracker ct(sysctl.get(), {host.conntrack_hashsize, host.mounts});
    // Runs before any informer exists, so a failure here returns with no feed to unwind. Warnings
    // it raises become events on the node.
    UNICORV_RETURN_IF_ERROR(ApplyConntrackSettings(config.Conntrack, ct, Processors(),
                                                   [this](const std::string& reason, const std::string& msg) {
                                                     NodeEvent(record::kEventTypeWarning, reason, msg);
                                                   }));

    // One period serves both the informer factory and the two feeds.
    const auto resync = Nanos(config.ConfigSyncPeriod);
    std::shared_ptr<InformerFactory> factory =
        ::unicorv::pkg::client::informers::informers_generated::internalversion::NewSharedInformerFactory(client,
                                                                                                     resync);
    auto core = factory->Core().InternalVersion();
    proxy::config::ServiceConfig service_feed(core.Services().Informer(), resync);
    // Handlers are registered before the feed tasks and the informers start, so no early change
    // arrives at a feed without its handler.
    service_feed.RegisterEventHandler(services);
    proxy::config::EndpointsConfig endpoints_feed(core.Endpoints().Informer(), resync);
    endpoints_feed.RegisterEventHandler(endpoints);
    // Both tasks hold the feeds by reference. Being declared after them, the threads are joined
    // before the feeds are destroyed.
    std::jthread service_task([&](std::stop_token s) { service_feed.Run(s); });
    std::jthread endpoints_task([&](std::stop_token s) { endpoints_feed.Run(s); });
    // A separate source, because the informers must be stopped below even if the sync loop returns
    // without a request on stop.
    std::stop_source informers_stop;
    // If stop was already requested, this callback runs inside its constructor, so the factory
    // starts with a token that is already stopped.
    std::stop_callback forward(stop, [&] { informers_stop.request_stop(); });
    factory->Start(informers_stop.get_token());

    BirthCry();
    provider->SyncLoop(stop);
    // The informers call the feeds' handlers: they end first.
    informers_stop.request_stop();
    factory.reset();
    // Both are told to stop before either is joined; the joins happen when the two threads go out
    // of scope at the return.
    service_task.request_stop();
    endpoints_task.request_stop();
    return base::OkStatus();
  }

  // Health, mode, metrics, the configuration and (when asked for, on a
  // loopback address only: the port has no access control) profiling.
  void InstallMetricsRoutes() {
    server::server::healthz::InstallHandler(mux, {});
    // The handler keeps this, so the server must outlive the serving of mux; Run ensures it by
    // joining the metrics thread. The 11 is Beast's form of HTTP/1.1.
    mux.Handle("/proxyMode", [this](base::http::ServerRequest&, base::http::ResponseWriter& w) {
      base::http::Response res{boost::beast::http::status::ok, 11};
      res.body() = mode;
      (void)w.Send(std::move(res));
    });
    mux.Handle("/metrics", [](base::http::ServerRequest&, base::http::ResponseWriter& w) {
      base::http::Response res{boost::beast::http::status::ok, 11};
      res.set(boost::beast::http::field::content_type, std::string(base::metrics::kTextContentType));
      res.body() = base::metrics::DefaultRegistry().TextExposition();
      (void)w.Send(std::move(res));
    });
    configz.InstallHandler(mux);
    if (config.EnableProfiling) {
      const std::string& a = config.MetricsBindAddress;
      std::string host = a.substr(0, a.rfind(':'));
      if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      base::profiler::InstallOnLoopback(mux, host, false);
    }
  }

  // Tries to serve the metrics routes, again 5 s after each failure.
  void ServeMetrics(std::stop_token stop) {
    // Done once, ahead of the loop, so a retry does not register the routes again, and before
    // listening, so no request meets a half-filled mux.
    InstallMetricsRoutes();
    while (!stop.stop_requested()) {
      auto server = base::http::Server::New(base::http::WithSidePortBodies(mux.AsHandler()), base::http::SidePortOptions());
      // A failure to create the server is carried in the same Result as a failure to listen, so
      // one branch logs both, and no socket is opened without a server to use it.
      auto fd = server.ok() ? base::http::Listen(config.MetricsBindAddress) : base::Result<int>(server.status());
      if (fd.ok()) {
        // Scoped inside this block so that it is unregistered before server is destroyed; a late
        // stop then cannot call into a dead object.
        std::stop_callback cb(stop, [&] { (*server)->RequestStop(); });
        auto st = (*server)->Serve(*fd);
        ::close(*fd);
        // A return from Serve after a stop is the normal end and is not logged. Any other return
        // counts as a failure and leads to another attempt.
        if (stop.stop_requested()) return;
        base::LogError("starting metrics server failed: {}", st.message());
      } else {
        base::LogError("starting metrics server failed: {}", fd.status().message());
      }
      base::SleepFor(stop, std::chrono::seconds(5));
    }
  }
};

// Resolved from the file and the server override; the in-cluster
// configuration only when they give nothing usable.
base::Result<clientcmd::RestConfig> RestConfigFor(const std::string& file, const std::string& master,
                                                 const clientcmd::InClusterEnvironment& env) {
  auto rules = std::make_shared<clientcmd::ClientConfigLoadingRules>();
  rules->ExplicitPath = file;
  auto overrides = std::make_shared<clientcmd::ConfigOverrides>();
  overrides->ClusterInfo.Server = master;
  // The same overrides object goes to both the deferred configuration and its in-cluster fallback,
  // so master is visible to each.
  clientcmd::DeferredLoadingClientConfig deferred(rules, overrides,
                                                  std::make_shared<clientcmd::InClusterClientConfig>(overrides, env));
  return deferred.ToRestConfig();
}

// Returns an empty string on failure instead of an error, so an unreachable API server or a node
// without a usable address costs a warning and the assembly continues.
std::string NodeIP(InternalClientset& client, const std::string& hostname) {
  auto [node, err] = client.Core()->Nodes().Get(hostname, {});
  if (err) {
    base::LogWarning("Failed to retrieve node info: {}", err.Text());
    return "";
  }
  auto ip = pkg::util::node::InternalGetNodeHostIP(node);
  if (!ip.ok()) {
    base::LogWarning("Failed to retrieve node IP: {}", ip.status().message());
    return "";
  }
  return ip->to_string();
}

}  // namespace

// Matches the text exactly. "userspace" returns without touching iptables; "" and "iptables" go
// straight to the check; "ipvs" logs a warning and then goes to the same check, so an unknown text
// can still end as either mode.
std::string GetProxyMode(const std::string& requested, ipt::Interface& iptables, const std::string& proc_sys) {
  if (requested == componentconfig::kProxyModeUserspace) return componentconfig::kProxyModeUserspace;
  if (!requested.empty() && requested != componentconfig::kProxyModeIPTables) {
    base::LogWarning("Flag proxy-mode={} unknown, assuming iptables proxy", base::strings::Quote(requested));
  }
  return TryIPTablesProxy(iptables, proc_sys);
}

std::string TryIPTablesProxy(ipt::Interface& iptables, const std::string& proc_sys) {
  auto sys = pkg::util::sysctl::New(proc_sys);
  auto ok = proxy::iptables::CanUseIPTablesProxier(iptables, *sys);
  if (!ok.ok()) {
    // Keeps the original status code and puts the consequence in front of the message. A plain
    // "no" from the check is an expected answer and gets just a verbose log line.
    machinery::util::runtime::HandleError(base::Status(
        ok.status().code(),
        fmt::format("can't determine whether to use iptables proxy, using userspace proxier: {}", ok.status().message())));
    return componentconfig::kProxyModeUserspace;
  }
  if (!*ok) {
    UNICORV_V(1)("Can't use iptables proxy, using userspace proxier");
    return componentconfig::kProxyModeUserspace;
  }
  return componentconfig::kProxyModeIPTables;
}

base::Result<Clients> CreateClients(const componentconfig::ClientConnectionConfiguration& cc, const std::string& master,
                                    const clientcmd::InClusterEnvironment& in_cluster) {
  if (cc.CorvConfigFile.empty() && master.empty()) {
    base::LogWarning("Neither --corvconfig nor --master was specified. Using default API client. This might not work.");
  }
  // Both clients are built from this one configuration, so they share server, credentials, content
  // types and rate settings.
  UNICORV_ASSIGN_OR_RETURN(auto rest, RestConfigFor(cc.CorvConfigFile, master, in_cluster));
  rest.AcceptContentTypes = cc.AcceptContentTypes;
  rest.ContentType = cc.ContentType;
  rest.QPS = cc.QPS;
  rest.Burst = static_cast<int>(cc.Burst);
  Clients out;
  UNICORV_ASSIGN_OR_RETURN(out.internal, InternalClientset::NewForConfig(rest));
  // If this second client fails, the error is returned and out releases the first, so a caller
  // gets both or neither.
  UNICORV_ASSIGN_OR_RETURN(out.events, client::corvane::Clientset::NewForConfig(rest));
  return out;
}

// Builds its own IPv4 runner from the host's program paths. It takes no bus and does not consult
// iptables_runner, so an injected runner has no effect here.
void RemoveEarlierLocalnetGuard(const HostSettings& host) {
  auto ex = pkg::util::exec::New();
  auto runner = ipt::New(*ex, ipt::Protocol::kIPv4, host.iptables);
  (void)proxy::iptables::RemoveLegacyLocalnetGuard(*runner);
}

base::Result<std::unique_ptr<ProxyServer>> NewProxyServer(const componentconfig::CorvProxyConfiguration& config,
                                                           bool cleanup_and_exit, const std::string& master,
                                                           HostSettings host) {
  // Held by unique_ptr from the start, so each error return below destroys whatever has been
  // built; the destructor therefore has to cope with a runner or proxier that was never set.
  auto s = std::make_unique<Server>();
  s->config = config;
  s->host = host;
  // A failed registration is logged and the assembly goes on.
  if (auto entry = s->configz.New("componentconfig"); entry.ok()) {
    (*entry)->Set(config);
  } else {
    base::LogError("unable to register configz: {}", entry.status().message());
  }
  auto bind = net::ParseIP(config.BindAddress);
  const auto family = bind && bind->is_v4() ? ipt::Protocol::kIPv4 : ipt::Protocol::kIPv6;
  s->exec = pkg::util::exec::New();
  s->iptables = host.iptables_runner
                    ? host.iptables_runner(family)
                    : ipt::New(*s->exec, pkg::util::dbus::New({.system = host.system_bus}), family, host.iptables);
  s->sysctl = pkg::util::sysctl::New(host.proc_sys);
  // Clean-up leaves here, before any client is created, so it works with no API server configured.
  // Only the runner and the members set above are available to Run.
  if (cleanup_and_exit) {
    s->cleanup = true;
    return std::unique_ptr<ProxyServer>(std::move(s));
  }

  const auto& cc = config.ClientConnection;
  UNICORV_ASSIGN_OR_RETURN(auto clients, CreateClients(cc, master, host.in_cluster));
  s->client = std::move(clients.internal);
  auto events_client = std::move(clients.events);
  // Must be set before the recorder and the proxier are built, as both take the name.
  s->hostname = pkg::util::node::GetHostname(config.HostnameOverride);
  s->events = ::unicorv::client::corvane::events::NewEventRecording(events_client, "corv-proxy", s->hostname);
  if (!config.HealthzBindAddress.empty()) {
    // The second argument is twice the sync period: 30 s gives 60 s.
    s->healthz = std::make_unique<proxy::healthcheck::HealthzServer>(config.HealthzBindAddress,
                                                                     2 * Nanos(config.IPTables.SyncPeriod));
  }
  s->mode = GetProxyMode(config.Mode.Value, *s->iptables, host.proc_sys);
  // The recorder callbacks below keep this pointer. It stays valid after the return because moving
  // the unique_ptr hands over ownership without moving the Server itself.
  Server* raw = s.get();
  if (s->mode == componentconfig::kProxyModeIPTables) {
    base::LogInfo("Using iptables Proxier.");
    std::string node_ip = config.BindAddress == "0.0.0.0" ? NodeIP(*s->client, s->hostname)
                                                          : (bind ? bind->to_string() : std::string());
    // Checked before the dereference further down, since the bit is optional and has no default
    // here.
    if (!config.IPTables.MasqueradeBit) return base::InvalidArgument("unable to read IPTables MasqueradeBit from config");
    proxy::iptables::ProxierConfig pc;
    pc.iptables = s->iptables.get();
    pc.sysctl = s->sysctl.get();
    pc.exec = s->exec.get();
    pc.sync_period = Nanos(config.IPTables.SyncPeriod);
    pc.min_sync_period = Nanos(config.IPTables.MinSyncPeriod);
    pc.masquerade_all = config.IPTables.MasqueradeAll;
    pc.masquerade_bit = *config.IPTables.MasqueradeBit;
    pc.cluster_cidr = config.ClusterCIDR;
    pc.hostname = s->hostname;
    pc.node_ip = node_ip;
    pc.recorder = [raw](const std::string& reason, const std::string& msg) {
      raw->NodeEvent(record::kEventTypeWarning, reason, msg);
    };
    pc.object_recorder = [raw](const proxy::iptables::ObjectRef& o, const std::string& reason, const std::string& msg) {
      raw->ObjectEvent(o, record::kEventTypeWarning, reason, msg);
    };
    // Null when no health address is configured.
    pc.healthz = s->healthz.get();
    auto p = proxy::iptables::Proxier::New(std::move(pc));
    if (!p.ok()) return base::UnknownError(fmt::format("unable to create proxier: {}", p.status().message()));
    s->ipt_proxier = std::move(*p);
    proxy::iptables::RegisterMetrics();
    // The other mode's rules are removed only once this proxier exists, so a failed build leaves
    // them standing. The result is dropped: leftovers do not stop the start.
    base::LogInfo("Tearing down userspace rules.");
    (void)proxy::userspace::CleanupLeftovers(*s->iptables);
    s->provider = s->ipt_proxier.get();
    s->services = s->ipt_proxier.get();
    s->endpoints = s->ipt_proxier.get();
  } else {
    base::LogInfo("Using userspace Proxier.");
    // Parsed before anything of this mode is built, so a bad range such as "80" ends the assembly
    // with the quoted text and the cause.
    auto range = net::ParsePortRange(config.PortRange);
    if (!range.ok()) {
      return base::Status(range.status().code(), fmt::format("couldn't parse port range {}: {}",
                                                             base::strings::Quote(config.PortRange),
                                                             range.status().message()));
    }
    s->balancer = std::make_unique<proxy::userspace::LoadBalancerRR>();
    proxy::userspace::ProxierConfig pc;
    pc.load_balancer = s->balancer.get();
    pc.listen_ip = bind ? bind->to_string() : "0.0.0.0";
    pc.iptables = s->iptables.get();
    pc.exec = s->exec.get();
    pc.port_range = *range;
    pc.sync_period = Nanos(config.IPTables.SyncPeriod);
    pc.min_sync_period = Nanos(config.IPTables.MinSyncPeriod);
    // The cast drops any fraction of a millisecond: 1.5 ms becomes 1 ms.
    pc.udp_idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(Nanos(config.UDPIdleTimeout));
    auto p = proxy::userspace::Proxier::New(std::move(pc));
    if (!p.ok()) return base::UnknownError(fmt::format("unable to create proxier: {}", p.status().message()));
    s->us_proxier = std::move(*p);
    base::LogInfo("Tearing down pure-iptables proxy rules.");
    (void)proxy::iptables::CleanupLeftovers(*s->iptables);
    s->provider = s->us_proxier.get();
    s->services = s->us_proxier.get();
    // Unlike iptables mode, where one proxier takes every role, endpoint changes go to the
    // balancer here, and the proxier reaches them through its load_balancer pointer.
    s->endpoints = s->balancer.get();
  }
  proxy::ProxyProvider* provider = s->provider;
  // Registered last, when the proxier is complete, because a reload may call Sync from then on.
  // The lambda copies the pointer without owning it, which is why the destructor ends the runner's
  // listener before it releases the proxiers.
  s->iptables->AddReloadFunc([provider] { provider->Sync(); });
  return std::unique_ptr<ProxyServer>(std::move(s));
}

}  // namespace unicorv::cmd::corv_proxy::app
