// The "proxy" component: the service proxy's configuration starts empty and
// gets only the single-node settings, then the user's extra-config entries
// ("proxy.Mode=userspace" and the like); each run builds a new proxy and
// runs it in the supervisor's restart loop; ready at once. A proxy that
// cannot be built returns its error to the restart loop.
//
// Its host access (iptables programs, xtables lock, /proc/sys, the
// conntrack hash-size file, the mount tables, the firewall daemon's bus) is the "proxy.Host.*"
// settings, so a test can keep the proxy away from its host's packet
// filter.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "machinery/reflect/type.h"
#include "pkg/apis/componentconfig/types.h"
#include "pkg/unicorv/unicorv_server.h"

namespace unicorv::pkg::unicorv {

struct ProxyHostSettings {
  std::string Iptables = "iptables";
  std::string Ip6tables = "ip6tables";
  std::string IptablesSave = "iptables-save";
  std::string Ip6tablesSave = "ip6tables-save";
  std::string IptablesRestore = "iptables-restore";
  std::string Ip6tablesRestore = "ip6tables-restore";
  std::string XtablesLock = "/run/xtables.lock";
  std::string ProcSys = "/proc/sys";
  std::string ConntrackHashsize = "/sys/module/nf_conntrack/parameters/hashsize";
  std::string Mounts = "/proc/mounts";
  std::string Mountinfo = "/proc/self/mountinfo";  // the cgroup hierarchies, for ResourceContainer
  std::string SystemBus;  // the firewall daemon's bus address; empty: the system bus
  bool operator==(const ProxyHostSettings&) const = default;
};
UNICORV_DECLARE_RECORD(ProxyHostSettings);

struct ProxyOptions {
  apis::componentconfig::CorvProxyConfiguration Config;  // inline: "proxy.Mode"
  ProxyHostSettings Host;                                 // "proxy.Host.ProcSys"
  bool operator==(const ProxyOptions&) const = default;
};
UNICORV_DECLARE_RECORD(ProxyOptions);

ProxyOptions ProxyComponentOptions(const UnicorvServer& s, const std::string& corvconfig);

// What the proxy's host needs before any component starts: an earlier
// version's localnet guard, which dropped the host's own connections to
// 127.0.0.0/8, is taken out (with the proxy's iptables settings).
void PrepareProxyHost(const UnicorvServer& s);

std::unique_ptr<Server> NewProxyServer(const UnicorvServer& s, const std::string& corvconfig, std::ostream& out);

}  // namespace unicorv::pkg::unicorv
