// The service proxy as a component: NewProxyServer assembles the API
// clients, the event recorder, the iptables runner and the proxier of the
// chosen mode (removing the other mode's rules); Run prepares the process,
// starts the informers and the two change feeds and runs the proxier's sync
// loop until its stop.
//
// A failure to build or start is returned to the caller (the launcher's
// restart loop), never a process exit: the process also holds the store and
// the API server.
//
// Thread safety: built and run by one thread; the "/proxyMode" route reads
// from request threads.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/status.h"
#include "client/tools/clientcmd/rest_config.h"
#include "pkg/apis/componentconfig/types.h"
#include "pkg/util/iptables/iptables.h"

namespace unicorv::client::corvane {
class Clientset;
}  // namespace unicorv::client::corvane
namespace unicorv::pkg::client::clientset_generated::internalclientset {
class Clientset;
}  // namespace unicorv::pkg::client::clientset_generated::internalclientset

namespace unicorv::cmd::corv_proxy::app {

namespace componentconfig = ::unicorv::pkg::apis::componentconfig;

// Where the proxy's host access points; defaults are the node's.
struct HostSettings {
  pkg::util::iptables::Paths iptables;
  std::string proc_sys = "/proc/sys";
  std::string conntrack_hashsize = "/sys/module/nf_conntrack/parameters/hashsize";
  std::string mounts = "/proc/mounts";
  // Where the cgroup hierarchies a resource container is made in are listed.
  std::string mountinfo = "/proc/self/mountinfo";
  // The bus the host firewall daemon is on; empty: the system bus.
  std::string system_bus;
  // The runner for the address family chosen; unset: the programs of
  // `iptables`, following the firewall daemon on `system_bus`.
  std::function<std::unique_ptr<pkg::util::iptables::Interface>(pkg::util::iptables::Protocol)> iptables_runner;
  // Where the in-cluster client configuration is looked for.
  ::unicorv::client::tools::clientcmd::InClusterEnvironment in_cluster;
};

class ProxyServer {
 public:
  virtual ~ProxyServer() = default;
  // Clean-up mode: removes both modes' rules and returns. Otherwise runs
  // until `stop`.
  virtual base::Status Run(std::stop_token stop) = 0;
  virtual std::string ProxyMode() const = 0;
};

base::Result<std::unique_ptr<ProxyServer>> NewProxyServer(const componentconfig::CorvProxyConfiguration& config,
                                                           bool cleanup_and_exit, const std::string& master,
                                                           HostSettings host = {});

// Takes an earlier version's localnet guard out of the node agent's
// firewall chain (it dropped every new connection the host made to
// 127.0.0.0/8, the store's and the API server's included); for the launcher
// to run before anything connects over loopback. Nothing to remove is no
// error; a failure is logged.
void RemoveEarlierLocalnetGuard(const HostSettings& host);

// "iptables" unless the request is "userspace" or iptables cannot be used.
std::string GetProxyMode(const std::string& requested, pkg::util::iptables::Interface& ipt,
                         const std::string& proc_sys);
// "iptables" when the host's iptables and kernel (its settings under
// `proc_sys`) carry the iptables mode, else "userspace"; a check that
// cannot decide goes to the process's error handlers.
std::string TryIPTablesProxy(pkg::util::iptables::Interface& ipt, const std::string& proc_sys);

// The proxy's API clients: over the internal types (informers, the node
// look-up) and the client library's, whose events client writes events.
struct Clients {
  std::shared_ptr<pkg::client::clientset_generated::internalclientset::Clientset> internal;
  std::shared_ptr<::unicorv::client::corvane::Clientset> events;
};
// From the client configuration file and the server override (the
// in-cluster configuration when they give nothing usable); warns when both
// are empty.
base::Result<Clients> CreateClients(const componentconfig::ClientConnectionConfiguration& cc, const std::string& master,
                                    const ::unicorv::client::tools::clientcmd::InClusterEnvironment& in_cluster);

}  // namespace unicorv::cmd::corv_proxy::app
