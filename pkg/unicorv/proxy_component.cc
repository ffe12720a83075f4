/*
 * Turns the launcher's settings into the service proxy's options and wraps the proxy in a
 * restartable server. Fixed single-node values are laid down first and the user's entries over
 * them. The host paths among those entries are read twice: by PrepareProxyHost for the cleanup
 * before startup, and by ProxyComponentOptions for the component itself. Both pass through
 * ToHostSettings, so cleanup and proxy work with the same mapping.
 */
#include "pkg/unicorv/proxy_component.h"

#include "cmd/corv-proxy/app/server.h"
#include "machinery/reflect/setter.h"
#include "pkg/unicorv/extra_config.h"

namespace unicorv::pkg::unicorv {

// Names the fields for access by path, which is how an entry such as "proxy.Host.Iptables" finds
// its member. A new host setting needs a line here as well as one in ToHostSettings.
UNICORV_RECORD(ProxyHostSettings,
    UNICORV_FIELD(Iptables, "iptables"),
    UNICORV_FIELD(Ip6tables, "ip6tables"),
    UNICORV_FIELD(IptablesSave, "iptablesSave"),
    UNICORV_FIELD(Ip6tablesSave, "ip6tablesSave"),
    UNICORV_FIELD(IptablesRestore, "iptablesRestore"),
    UNICORV_FIELD(Ip6tablesRestore, "ip6tablesRestore"),
    UNICORV_FIELD(XtablesLock, "xtablesLock"),
    UNICORV_FIELD(ProcSys, "procSys"),
    UNICORV_FIELD(ConntrackHashsize, "conntrackHashsize"),
    UNICORV_FIELD(Mounts, "mounts"),
    UNICORV_FIELD(Mountinfo, "mountinfo"),
    UNICORV_FIELD(SystemBus, "systemBus"))

UNICORV_RECORD(ProxyOptions,
    UNICORV_INLINE(Config),
    UNICORV_FIELD(Host, "host"))

namespace {

namespace proxyapp = ::unicorv::cmd::corv_proxy::app;
namespace cc = ::unicorv::pkg::apis::componentconfig;

// Copies without checking or filling in: an empty string is passed on as it is, as SystemBus is by
// default.
proxyapp::HostSettings ToHostSettings(const ProxyHostSettings& h) {
  proxyapp::HostSettings out;
  out.iptables.iptables = h.Iptables;
  out.iptables.ip6tables = h.Ip6tables;
  out.iptables.iptables_save = h.IptablesSave;
  out.iptables.ip6tables_save = h.Ip6tablesSave;
  out.iptables.iptables_restore = h.IptablesRestore;
  out.iptables.ip6tables_restore = h.Ip6tablesRestore;
  out.iptables.lock_file = h.XtablesLock;
  out.proc_sys = h.ProcSys;
  out.conntrack_hashsize = h.ConntrackHashsize;
  out.mounts = h.Mounts;
  out.mountinfo = h.Mountinfo;
  out.system_bus = h.SystemBus;
  return out;
}

}  // namespace

ProxyOptions ProxyComponentOptions(const UnicorvServer& s, const std::string& corvconfig) {
  using namespace std::chrono_literals;
  ProxyOptions o;
  auto& c = o.Config;
  c.OOMScoreAdj = -999;
  c.ClientConnection.Burst = 10;
  c.ClientConnection.QPS = 5;
  c.ClientConnection.CorvConfigFile = corvconfig;
  c.ConfigSyncPeriod = cc::Span(900s);
  c.IPTables.MasqueradeBit = 14;
  c.IPTables.SyncPeriod = cc::Span(30s);
  c.IPTables.MinSyncPeriod = cc::Span(5s);
  c.BindAddress = s.APIServerAddress;
  c.Mode.Value = cc::kProxyModeIPTables;
  c.FeatureGates = s.FeatureGates;
  c.HealthzBindAddress = "0";
  // Must come last so that an entry beats the value set above: "proxy.Mode=userspace" replaces the
  // iptables mode.
  SetExtraConfigForComponent(s.ExtraConfig, "proxy", &o);
  return o;
}

void PrepareProxyHost(const UnicorvServer& s) {
  // Only the host paths are needed here: the proxy's host entries are read
  // into a scratch record without the lines the proxy's own settings log
  // when its component is built.
  ProxyOptions o;
  // Keys arrive without the component name, so "proxy.Host.Iptables" is seen as "Host.Iptables"
  // and taken, while "Mode" is passed over. The result is dropped, so an entry that cannot be set
  // does not stop the preparation.
  for (const auto& e : s.ExtraConfig.ForComponent("proxy")) {
    if (e.key.starts_with("Host.")) (void)machinery::reflect::SetByPath(&o, e.key, e.value);
  }
  proxyapp::RemoveEarlierLocalnetGuard(ToHostSettings(o.Host));
}

std::unique_ptr<Server> NewProxyServer(const UnicorvServer& s, const std::string& corvconfig, std::ostream& out) {
  // Built once and shared as const: every restart uses the same options, and the loop keeps no
  // reference to `s`.
  auto opts = std::make_shared<const ProxyOptions>(ProxyComponentOptions(s, corvconfig));
  return std::make_unique<SimpleServer>(
      "proxy", std::chrono::milliseconds(200),
      [opts](std::stop_token stop) -> base::Status {
        auto proxy = proxyapp::NewProxyServer(opts->Config, false, "", ToHostSettings(opts->Host));
        if (!proxy.ok()) return proxy.status();
        return (*proxy)->Run(stop);
      },
      Noop(), out);
}

}  // namespace unicorv::pkg::unicorv
