/*
 * Runs one listening socket and one loop thread per service port, and installs the iptables rules
 * that lead traffic for cluster IPs, external IPs, ingress IPs and node ports to that socket.
 * Service events go through MergeService and UnmergeService, which start and stop the ports
 * recorded in `service_map_`; Sync puts missing rules back for all of them. `mu_` guards
 * `service_map_`, `port_map_mu_` the claimed local ports and `loops_mu_` the threads. Where both
 * are needed, `mu_` is taken before `port_map_mu_`. Rules are deleted by rebuilding the same
 * arguments they were added with.
 */
#include "pkg/proxy/userspace/proxier.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/util/net/interface.h"
#include "machinery/util/net/ip.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/proxy/iptables/names.h"
#include "pkg/proxy/util/conntrack.h"

namespace unicorv::pkg::proxy::userspace {
namespace {

namespace net = ::unicorv::machinery::util::net;
using base::strings::Quote;
using Args = std::vector<std::string>;

// Text that does not parse as an address counts as unspecified too, so the callers then treat the
// proxy as listening on every address.
bool IsUnspecified(const std::string& ip) {
  auto p = net::ParseIP(ip);
  return !p || p->is_unspecified();
}

// One jump from a built-in chain into a chain of the proxier. `match` holds the arguments that
// come before the "-j chain" added by JumpArgs.
struct JumpRule {
  const char* table;
  const char* from;
  ipt::RulePosition pos;
  const char* chain;
  Args match;
};

// The single table that set-up, flush and clean-up all work from. CleanupLeftovers addresses its
// entries by index, so adding, removing or moving one means changing the index lists there. The
// cluster IP jumps are prepended and the node-port jumps appended, which puts the former first in
// the chains they share. It is built once and never destroyed, so it stays usable during process
// exit.
const std::vector<JumpRule>& Jumps() {
  static const auto* j = new std::vector<JumpRule>{
      {ipt::kTableNAT, ipt::kChainPrerouting, ipt::RulePosition::kPrepend, kPortalsContainerChain,
       {"-m", "comment", "--comment", "handle ClusterIPs; NOTE: this must be before the NodePort rules"}},
      {ipt::kTableNAT, ipt::kChainOutput, ipt::RulePosition::kPrepend, kPortalsHostChain,
       {"-m", "comment", "--comment", "handle ClusterIPs; NOTE: this must be before the NodePort rules"}},
      {ipt::kTableNAT, ipt::kChainPrerouting, ipt::RulePosition::kAppend, kNodePortContainerChain,
       {"-m", "addrtype", "--dst-type", "LOCAL", "-m", "comment", "--comment",
        "handle service NodePorts; NOTE: this must be the last rule in the chain"}},
      {ipt::kTableNAT, ipt::kChainOutput, ipt::RulePosition::kAppend, kNodePortHostChain,
       {"-m", "addrtype", "--dst-type", "LOCAL", "-m", "comment", "--comment",
        "handle service NodePorts; NOTE: this must be the last rule in the chain"}},
      {ipt::kTableFilter, ipt::kChainInput, ipt::RulePosition::kPrepend, kNodePortNonLocalChain,
       {"-m", "comment", "--comment", "Ensure that non-local NodePort traffic can flow"}},
  };
  return *j;
}

Args JumpArgs(const JumpRule& j) {
  Args a = j.match;
  a.insert(a.end(), {"-j", j.chain});
  return a;
}

Args CommonPortalArgs(const std::string& dest, bool add_physical, bool add_dst_local, int dest_port,
                      const std::string& protocol, const ServicePortName& svc) {
  const std::string p = base::strings::ToLower(protocol);
  Args a = {"-m", "comment", "--comment", svc.String(), "-p", p, "-m", p, "--dport", std::to_string(dest_port)};
  if (!dest.empty()) a.insert(a.end(), {"-d", dest + "/32"});
  if (add_physical) a.insert(a.end(), {"-m", "physdev", "!", "--physdev-is-in"});
  if (add_dst_local) a.insert(a.end(), {"-m", "addrtype", "--dst-type", "LOCAL"});
  return a;
}

// DNAT needs a concrete address to send to. When the proxy listens on every address there is none,
// so REDIRECT is used, which keeps the packet on this host and changes only the port.
void ContainerTarget(Args* a, const std::string& proxy_ip, int proxy_port) {
  if (IsUnspecified(proxy_ip)) {
    a->insert(a->end(), {"-j", "REDIRECT", "--to-ports", std::to_string(proxy_port)});
  } else {
    a->insert(a->end(), {"-j", "DNAT", "--to-destination", net::JoinHostPort(proxy_ip, std::to_string(proxy_port))});
  }
}

// Drops the successes and joins the rest: no failure gives OK, one gives its bare message, two
// give "[a, b]". The result is an unknown error whatever the codes of the parts were, so callers
// can test only for success.
base::Status Aggregate(const std::vector<base::Status>& errs) {
  std::vector<std::string> msgs;
  for (const auto& e : errs) {
    if (!e.ok()) msgs.push_back(e.message());
  }
  if (msgs.empty()) return base::OkStatus();
  if (msgs.size() == 1) return base::UnknownError(msgs[0]);
  std::string m = "[";
  for (size_t i = 0; i < msgs.size(); ++i) m += (i ? ", " : "") + msgs[i];
  return base::UnknownError(m + "]");
}

// Every field of a service port's record by name, for the trace of a new port.
std::string DescribeServiceInfo(const ServiceInfo& info) {
  std::vector<std::string> ingress;
  for (const auto& i : info.load_balancer_status.Ingress) {
    ingress.push_back(fmt::format("{{IP:{} Hostname:{}}}", i.IP, i.Hostname));
  }
  return fmt::format(
      "{{Timeout:{} isAliveAtomic:{} portal:{{ip:{} port:{} isExternal:{}}} protocol:{} proxyPort:{} socket:{} "
      "nodePort:{} loadBalancerStatus:{{Ingress:[{}]}} sessionAffinityType:{} stickyMaxAgeMinutes:{} externalIPs:[{}]}}",
      info.timeout, info.alive.load(), info.portal.ip, info.portal.port, info.portal.is_external, info.protocol,
      info.proxy_port, info.socket ? info.socket->Addr() : "<nil>", info.node_port, fmt::join(ingress, " "),
      info.session_affinity_type, info.sticky_max_age_minutes, fmt::join(info.external_ips, " "));
}

}  // namespace

Args ContainerPortalArgs(const std::string& dest, bool add_physical, bool add_dst_local, int dest_port,
                         const std::string& protocol, const std::string& proxy_ip, int proxy_port,
                         const ServicePortName& svc) {
  Args a = CommonPortalArgs(dest, add_physical, add_dst_local, dest_port, protocol, svc);
  ContainerTarget(&a, proxy_ip, proxy_port);
  return a;
}

Args HostPortalArgs(const std::string& dest, bool add_dst_local, int dest_port, const std::string& protocol,
                    const std::string& proxy_ip, int proxy_port, const ServicePortName& svc,
                    const std::string& host_ip) {
  Args a = CommonPortalArgs(dest, false, add_dst_local, dest_port, protocol, svc);
  const std::string host = IsUnspecified(proxy_ip) ? host_ip : proxy_ip;
  a.insert(a.end(), {"-j", "DNAT", "--to-destination", net::JoinHostPort(host, std::to_string(proxy_port))});
  return a;
}

// Has no destination match: the jump into the node-port chains already lets through only packets
// for a local address ("--dst-type LOCAL").
Args ContainerNodePortArgs(int node_port, const std::string& protocol, const std::string& proxy_ip, int proxy_port,
                           const ServicePortName& svc) {
  return ContainerPortalArgs("", false, false, node_port, protocol, proxy_ip, proxy_port, svc);
}

Args HostNodePortArgs(int node_port, const std::string& protocol, const std::string& proxy_ip, int proxy_port,
                      const ServicePortName& svc, const std::string& host_ip) {
  return HostPortalArgs("", false, node_port, protocol, proxy_ip, proxy_port, svc, host_ip);
}

// Matches the proxy port and not the node port, because the filter table's INPUT chain sees a
// packet after nat PREROUTING has rewritten its destination. For node port 30080 proxied on 40000
// the rule therefore says --dport 40000.
Args NonLocalNodePortArgs(int, const std::string& protocol, int proxy_port, const ServicePortName& svc) {
  Args a = CommonPortalArgs("", false, false, proxy_port, protocol, svc);
  a.insert(a.end(), {"-m", "comment", "--comment", svc.String(), "-m", "state", "--state", "NEW", "-j", "ACCEPT"});
  return a;
}

// Creates each chain before the jump to it, as iptables refuses a jump to a chain that does not
// exist. The first failure ends it. Both calls only ensure, so Sync can repeat this on a host that
// is already set up.
base::Status IptablesInit(ipt::Interface& ipt) {
  for (const auto& j : Jumps()) {
    if (auto r = ipt.EnsureChain(j.table, j.chain); !r.ok()) return r.status();
    if (auto r = ipt.EnsureRule(j.pos, j.table, j.from, JumpArgs(j)); !r.ok()) return r.status();
  }
  return base::OkStatus();
}

// Goes on after a failure, so one bad chain does not keep the others from being emptied. The jumps
// stay in place; only the rules inside the proxier's own chains go.
base::Status IptablesFlush(ipt::Interface& ipt) {
  std::vector<base::Status> errs;
  std::vector<std::string> failed;  // the log shows them as a list: "[a b]"
  for (const auto& j : Jumps()) {
    errs.push_back(ipt.FlushChain(j.table, j.chain));
    if (!errs.back().ok()) failed.emplace_back(errs.back().message());
  }
  auto agg = Aggregate(errs);
  if (!agg.ok()) base::LogError("Some errors flushing old iptables portals: [{}]", fmt::join(failed, " "));
  return agg;
}

// Returns true when something failed, not when it worked. Chains and rules that are not there are
// no failure, so it can run on a host where the proxier was never set up.
bool CleanupLeftovers(ipt::Interface& ipt) {
  // Jumps() is in set-up order: portals container, portals host, node-port
  // container, node-port host, non-local. The jumps go host before
  // container, the nat chains portals container, portals host, node-port
  // host, node-port container, then the filter chain.
  const auto& all = Jumps();
  bool failed = false;
  // All jumps go before any chain, because iptables does not delete a chain that a rule still
  // refers to.
  for (size_t i : {1, 0, 3, 2, 4}) {
    const JumpRule& j = all[i];
    auto st = ipt.DeleteRule(j.table, j.from, JumpArgs(j));
    if (!st.ok() && !ipt::IsNotFoundError(st)) {
      base::LogError("Error removing userspace rule: {}", st.message());
      failed = true;
    }
  }
  for (size_t i : {0, 1, 3, 2, 4}) {
    const JumpRule& j = all[i];
    auto st = ipt.FlushChain(j.table, j.chain);
    if (!st.ok()) {
      if (!ipt::IsNotFoundError(st)) {
        base::LogError("Error flushing userspace chain: {}", st.message());
        failed = true;
      }
      // A chain that could not be flushed is not deleted either, since only an empty chain can be
      // removed.
      continue;
    }
    st = ipt.DeleteChain(j.table, j.chain);
    if (!st.ok() && !ipt::IsNotFoundError(st)) {
      base::LogError("Error deleting userspace chain: {}", st.message());
      failed = true;
    }
  }
  return failed;
}

// Order counts: {a, b} and {b, a} differ, so a reordered list of external IPs restarts the port.
bool IpsEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

// Tells whether a running port can be left alone. The cluster IP is compared in its parsed,
// printed form, which is also what MergeService stores in `portal.ip`, so two spellings of one
// address are equal. An address that does not parse counts as a change.
bool SameConfig(const ServiceInfo& info, const api::Service& s, const api::ServicePort& port) {
  auto cip = net::ParseIP(s.Spec.ClusterIP);
  return info.protocol == port.Protocol && info.portal.port == port.Port && info.node_port == port.NodePort && cip &&
         info.portal.ip == cip->to_string() && IpsEqual(info.external_ips, s.Spec.ExternalIPs) &&
         api::helper::LoadBalancerStatusEqual(info.load_balancer_status, s.Status.LoadBalancer) &&
         info.session_affinity_type == s.Spec.SessionAffinity;
}

// Checks the configuration before it touches the host: the listen address, the host address and
// the file limit come first, then the iptables chains. An empty `host_ip` is filled from the
// host's interfaces, since the host rules need a real address as a target. On any failure the port
// allocator is destroyed on return, which also ends its filler thread if it has one.
base::Result<std::unique_ptr<Proxier>> Proxier::New(ProxierConfig c) {
  if (auto ip = net::ParseIP(c.listen_ip); ip && ip->is_loopback()) {
    return base::InvalidArgument("cannot proxy on localhost");
  }
  if (c.host_ip.empty()) {
    auto ip = net::ChooseHostInterface();
    if (!ip.ok()) return base::UnknownError(fmt::format("failed to select a host interface: {}", ip.status().message()));
    c.host_ip = ip->to_string();
  }
  if (auto st = SetRLimit(64000); !st.ok()) {
    return base::UnknownError(fmt::format("failed to set open file handler limit: {}", st.message()));
  }
  auto ports = NewPortAllocator(c.port_range);
  UNICORV_V(2)("Setting proxy IP to {} and initializing iptables", c.host_ip);
  if (auto st = IptablesInit(*c.iptables); !st.ok()) {
    return base::UnknownError(fmt::format("failed to initialize iptables: {}", st.message()));
  }
  // Comes after IptablesInit, which makes sure that the chains to flush exist. Rules left by an
  // earlier run lead to proxy ports of that run, so they must go before new ones are added.
  if (auto st = IptablesFlush(*c.iptables); !st.ok()) {
    return base::UnknownError(fmt::format("failed to flush iptables: {}", st.message()));
  }
  if (!c.make_socket) c.make_socket = NewProxySocket;
  return std::unique_ptr<Proxier>(new Proxier(std::move(c), std::move(ports)));
}

// The relays' address test reads `cfg_`, so `cfg_` must stay declared ahead of `relays_` in the
// class. It accepts loopback addresses and the host's own. The lambda holds the parsed host
// address by value and not the proxier, so it may outlive it.
Proxier::Proxier(ProxierConfig config, std::unique_ptr<PortAllocator> ports)
    : cfg_(std::move(config)),
      proxy_ports_(std::move(ports)),
      relays_(std::make_shared<Relays>(Relays::kRelaysAtMost, [host = net::ParseIP(cfg_.host_ip)](std::string_view ip) {
        auto a = net::ParseIP(ip);
        return a && (a->is_loopback() || (host && *a == *host));
      })) {}

// Closes all service sockets first, then waits for the loops, then ends the relays. The loop
// threads use `this` and the load balancer, so they must be joined before any member goes; a loop
// that does not return after its socket closes would block here for good.
Proxier::~Proxier() {
  std::map<ServicePortName, std::shared_ptr<ServiceInfo>> running;
  {
    std::lock_guard<std::mutex> g(mu_);
    // A copy, because StopProxyInternal erases from `service_map_` while this walks the ports.
    running = service_map_;
    for (const auto& [name, info] : running) (void)StopProxyInternal(name, info);
  }
  base::MutexLock lg(loops_mu_);
  for (auto& l : loops_) l.thread.join();
  // The open connections and flows, those of ports stopped earlier too.
  relays_->End();
}

// Empty for a service port that is not running. With a kernel-chosen port this is the real number
// read back from the socket, not the allocator's 0.
std::optional<int> Proxier::ProxyPort(const ServicePortName& svc) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = service_map_.find(svc);
  if (it == service_map_.end()) return std::nullopt;
  return it->second->proxy_port;
}

void Proxier::OnServiceAdd(const api::Service& s) { (void)MergeService(&s); }
// The new service is merged first, and then the old ports whose names it no longer has are
// stopped. From ports {a, b} to {b, c}, the merge handles b and c and returns both names, so only
// a is stopped. If the new service has no cluster IP, the merge returns nothing and every old port
// is stopped.
void Proxier::OnServiceUpdate(const api::Service& old_s, const api::Service& s) {
  auto kept = MergeService(&s);
  UnmergeService(&old_s, kept.value_or(std::set<std::string>{}));
}
void Proxier::OnServiceDelete(const api::Service& s) { UnmergeService(&s, {}); }

// Starts or restarts the ports of a service and returns the names it lists, or nothing when it has
// no cluster IP to proxy. A port that fails is logged and skipped, so the others still start.
std::optional<std::set<std::string>> Proxier::MergeService(const api::Service* s) {
  if (!s) return std::nullopt;
  if (s->Spec.ClusterIP.empty() || s->Spec.ClusterIP == "None") {
    UNICORV_V(3)("Skipping service {}/{} due to clusterIP = {}", s->ObjectMeta.Namespace, s->ObjectMeta.Name,
                 Quote(s->Spec.ClusterIP));
    return std::nullopt;
  }
  std::set<std::string> names;
  for (const auto& port : s->Spec.Ports) {
    ServicePortName svc{s->ObjectMeta.Namespace, s->ObjectMeta.Name, port.Name};
    // Noted before anything can skip the port, so an unchanged one also counts as kept and
    // OnServiceUpdate does not stop it.
    names.insert(port.Name);
    {
      // Held only to look up and stop the old port. The lock is free again before AllocateNext,
      // which may wait up to a second for a port.
      std::lock_guard<std::mutex> g(mu_);
      auto it = service_map_.find(svc);
      if (it != service_map_.end()) {
        if (SameConfig(*it->second, *s, port)) continue;
        UNICORV_V(4)("Something changed for service {}: stopping it", Quote(svc.String()));
        auto old = it->second;
        // Uses the old record, since the rules to delete carry the old addresses and ports. The
        // load balancer is not told of the stop, so the service keeps its endpoints through a
        // restart.
        if (auto st = ClosePortal(svc, *old); !st.ok()) {
          base::LogError("Failed to close portal for {}: {}", Quote(svc.String()), st.message());
        }
        if (auto st = StopProxyInternal(svc, old); !st.ok()) {
          base::LogError("Failed to stop service {}: {}", Quote(svc.String()), st.message());
        }
      }
    }
    auto proxy_port = proxy_ports_->AllocateNext();
    if (!proxy_port.ok()) {
      base::LogError("failed to allocate proxy port for service {}: {}", Quote(svc.String()),
                     proxy_port.status().message());
      continue;
    }
    auto cip = net::ParseIP(s->Spec.ClusterIP);
    // The printed form of the parsed address, so that SameConfig finds it equal next time.
    const std::string cluster_ip = cip ? cip->to_string() : s->Spec.ClusterIP;
    UNICORV_V(1)("Adding new service {} at {}:{}/{}", Quote(svc.String()), cluster_ip, port.Port, port.Protocol);
    auto info = AddServiceOnPort(svc, port.Protocol, *proxy_port);
    if (!info.ok()) {
      base::LogError("Failed to start proxy for {}: {}", Quote(svc.String()), info.status().message());
      // A failed start gives its port back.
      proxy_ports_->Release(*proxy_port);
      continue;
    }
    auto& rec = **info;
    rec.portal = {cluster_ip, port.Port, false};
    rec.external_ips = s->Spec.ExternalIPs;
    rec.load_balancer_status = api::helper::LoadBalancerStatusDeepCopy(s->Status.LoadBalancer);
    rec.node_port = port.NodePort;
    rec.session_affinity_type = s->Spec.SessionAffinity;
    UNICORV_V(4)("info: {}", DescribeServiceInfo(rec));
    {
      // The record enters the map only once its fields are filled, so a Sync on another thread
      // does not build rules from half of one.
      std::lock_guard<std::mutex> g(mu_);
      service_map_[svc] = *info;
    }
    // A failure here does not undo the start: the port stays in `service_map_`, and the next Sync
    // tries its rules again.
    if (auto st = OpenPortal(svc, rec); !st.ok()) {
      base::LogError("Failed to open portal for {}: {}", Quote(svc.String()), st.message());
    }
    (void)cfg_.load_balancer->NewService(svc, rec.session_affinity_type, rec.sticky_max_age_minutes);
  }
  return names;
}

// Stops the ports of `s` whose names are not in `kept`. Rules and socket go first, then the load
// balancer's entry with its endpoints and pinned clients. `mu_` is held throughout, the clearing
// of connection tracking included.
void Proxier::UnmergeService(const api::Service* s, const std::set<std::string>& kept) {
  if (!s) return;
  if (s->Spec.ClusterIP.empty() || s->Spec.ClusterIP == "None") {
    UNICORV_V(3)("Skipping service {}/{} due to clusterIP = {}", s->ObjectMeta.Namespace, s->ObjectMeta.Name,
                 Quote(s->Spec.ClusterIP));
    return;
  }
  // The kernel tracks UDP flows by address and port, and a tracked flow goes on using its old
  // translation after the rule is gone; the entries for these IPs are therefore cleared at the
  // end. A set, so two UDP ports on one cluster IP clear it once.
  std::set<std::string> stale_udp;
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& port : s->Spec.Ports) {
    if (kept.count(port.Name)) continue;
    ServicePortName svc{s->ObjectMeta.Namespace, s->ObjectMeta.Name, port.Name};
    UNICORV_V(1)("Stopping service {}", Quote(svc.String()));
    auto it = service_map_.find(svc);
    if (it == service_map_.end()) {
      base::LogError("Service {} is being removed but doesn't exist", Quote(svc.String()));
      continue;
    }
    // Holds the record past StopProxyInternal, which erases the map's own reference to it.
    auto info = it->second;
    if (info->protocol == "UDP") stale_udp.insert(info->portal.ip);
    if (auto st = ClosePortal(svc, *info); !st.ok()) {
      base::LogError("Failed to close portal for {}: {}", Quote(svc.String()), st.message());
    }
    if (auto st = StopProxyInternal(svc, info); !st.ok()) {
      base::LogError("Failed to stop service {}: {}", Quote(svc.String()), st.message());
    }
    cfg_.load_balancer->DeleteService(svc);
  }
  // A proxier made without a command runner has no connection tracking to clear.
  if (cfg_.exec != nullptr && !stale_udp.empty()) {
    util::DeleteServiceConnections(*cfg_.exec, {stale_udp.begin(), stale_udp.end()});
  }
}

// Opens the socket and starts its loop thread. The caller fills in the portal fields and puts the
// record into `service_map_`. On an error no thread has been started and the socket is closed
// again; giving back the allocated port is left to the caller.
base::Result<std::shared_ptr<ServiceInfo>> Proxier::AddServiceOnPort(const ServicePortName& svc,
                                                                     const std::string& protocol, int proxy_port) {
  UNICORV_ASSIGN_OR_RETURN(auto sock, cfg_.make_socket(protocol, IsUnspecified(cfg_.listen_ip) ? "" : cfg_.listen_ip,
                                                       proxy_port));
  auto hp = net::SplitHostPort(sock->Addr());
  if (!hp.ok()) {
    (void)sock->Close();
    return hp.status();
  }
  // The port the kernel gave, when the allocator said 0.
  const std::string& port_text = hp->second;
  int port = 0;
  auto parsed = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a number: "80x" parses as 80 but stops short of the end, and is
  // refused.
  if (port_text.empty() || parsed.ec != std::errc() || parsed.ptr != port_text.data() + port_text.size()) {
    (void)sock->Close();
    return base::InvalidArgument(fmt::format("parsing {}: invalid syntax", Quote(port_text)));
  }
  auto info = std::make_shared<ServiceInfo>();
  info->timeout = cfg_.udp_idle_timeout;
  info->proxy_port = port;
  info->protocol = protocol;
  info->socket = sock;
  info->relays = relays_;
  UNICORV_V(2)("Proxying for service {} on {} port {}", Quote(svc.String()), protocol, info->proxy_port);
  LoadBalancer* lb = cfg_.load_balancer;
  // Called ahead of the lock below, because it takes `loops_mu_` itself. Doing it at each start
  // keeps finished threads from piling up while services are restarted.
  JoinEndedLoops();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  base::MutexLock lg(loops_mu_);
  // The thread holds its own reference to the record, so the record and its socket outlive their
  // removal from `service_map_` until the loop returns. `ended` is shared with the list and set as
  // the last act, so a join after it is short.
  loops_.push_back({std::thread([this, svc, info, lb, ended] {
                      // A loop that throws is reported like any other crash before it goes on.
                      machinery::util::runtime::HandleCrash([&] {
                        num_proxy_loops_.fetch_add(1);
                        info->socket->ProxyLoop(svc, info, lb);
                        num_proxy_loops_.fetch_sub(1);
                      });
                      ended->store(true);
                    }),
                    ended});
  return info;
}

// Joins only threads that have set their flag, so it does not wait for a running loop. The join is
// needed before the entry is erased: destroying a joinable std::thread ends the process.
void Proxier::JoinEndedLoops() {
  base::MutexLock lg(loops_mu_);
  std::erase_if(loops_, [](LoopThread& l) {
    if (!l.ended->load()) return false;
    l.thread.join();
    return true;
  });
}

// Counts the threads not yet joined, which includes loops that have ended since the last
// JoinEndedLoops.
size_t Proxier::LoopThreadsHeld() {
  base::MutexLock lg(loops_mu_);
  return loops_.size();
}

// The caller holds `mu_` and passes a reference of its own to the record, not the one inside the
// map, which the erase destroys. The record is marked dead before its socket closes, so whoever
// notices the close can already see that it was meant. The port is released only after the close,
// as it could otherwise be handed out while still bound.
base::Status Proxier::StopProxyInternal(const ServicePortName& svc, const std::shared_ptr<ServiceInfo>& info) {
  service_map_.erase(svc);
  info->SetAlive(false);
  auto st = info->socket->Close();
  proxy_ports_->Release(info->socket->ListenPort());
  return st;
}

// Ensures the chains and jumps before the portals, whose rules are appended to those chains. A
// failure is only logged; the portals are tried all the same.
void Proxier::Sync() {
  if (auto st = IptablesInit(*cfg_.iptables); !st.ok()) base::LogError("Failed to ensure iptables: {}", st.message());
  std::lock_guard<std::mutex> g(mu_);
  EnsurePortals();
  CleanupStaleStickySessions();
}

// Called with `mu_` held. A service that fails is logged and the rest still get their rules.
void Proxier::EnsurePortals() {
  for (const auto& [svc, info] : service_map_) {
    if (auto st = OpenPortal(svc, *info); !st.ok()) {
      base::LogError("Failed to ensure portal for {}: {}", Quote(svc.String()), st.message());
    }
  }
}

void Proxier::CleanupStaleStickySessions() {
  for (const auto& [svc, info] : service_map_) cfg_.load_balancer->CleanupStaleStickySessions(svc);
}

// Waits a full period before the first Sync. The mutex is local and guards nothing; the wait just
// needs one. As the condition is constantly false, wait_for returns false on a timeout and on a
// stop alike, so the token is checked before each Sync.
void Proxier::SyncLoop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> l(m);
  while (!cv.wait_for(l, stop, cfg_.sync_period, [] { return false; })) {
    if (stop.stop_requested()) return;
    UNICORV_V(6)("Periodic sync");
    Sync();
  }
}

// Leads every address of the service to the same proxy port: the cluster IP, then external IPs,
// then ingress IPs, then the node port. The first failure ends it and leaves the earlier rules in
// place. Repeating it is harmless, as claims and rules are only ensured, and Sync depends on that.
// Ingress entries with just a hostname are skipped, because a rule needs an IP.
base::Status Proxier::OpenPortal(const ServicePortName& svc, const ServiceInfo& info) {
  UNICORV_RETURN_IF_ERROR(OpenOnePortal(info.portal, info.protocol, info.proxy_port, svc));
  for (const auto& ip : info.external_ips) {
    UNICORV_RETURN_IF_ERROR(OpenOnePortal({ip, info.portal.port, true}, info.protocol, info.proxy_port, svc));
  }
  for (const auto& ing : info.load_balancer_status.Ingress) {
    if (ing.IP.empty()) continue;
    UNICORV_RETURN_IF_ERROR(OpenOnePortal({ing.IP, info.portal.port, false}, info.protocol, info.proxy_port, svc));
  }
  if (info.node_port != 0) UNICORV_RETURN_IF_ERROR(OpenNodePort(info.node_port, info.protocol, info.proxy_port, svc));
  return base::OkStatus();
}

base::Status Proxier::OpenOnePortal(const Portal& p, const std::string& protocol, int proxy_port,
                                    const ServicePortName& svc) {
  auto local = iptables::IsLocalIP(p.ip);
  if (!local.ok()) {
    return base::UnknownError(fmt::format("can't determine if IP {} is local, assuming not: {}", p.ip,
                                          local.status().message()));
  }
  // An address of this host could also be bound by another process or service, so the port is
  // claimed before any rule is added; a conflict then leaves no rules behind.
  if (*local) UNICORV_RETURN_IF_ERROR(ClaimNodePort(p.ip, p.port, protocol, svc));
  const std::string& proxy_ip = cfg_.listen_ip;
  const std::string name = Quote(svc.String());
  const std::string where = fmt::format("{} {}:{}", protocol, p.ip, p.port);
  // `fail` and `opened` make the log lines, only when one is written: every
  // sync ensures every portal's rules again.
  auto ensure = [&](const char* table, const char* chain, const Args& args, const auto& fail,
                    const auto& opened) -> base::Status {
    auto r = cfg_.iptables->EnsureRule(ipt::RulePosition::kAppend, table, chain, args);
    if (!r.ok()) {
      base::LogError("{}", fail());
      return r.status();
    }
    // False from EnsureRule means that the rule was not there before, so the line is logged when a
    // rule is added and not at every sync.
    if (!*r) {
      UNICORV_V(3)("{}", opened());
    }
    return base::OkStatus();
  };
  auto joined = [](const Args& args) { return fmt::format("[{}]", fmt::join(args, " ")); };
  {
    // An external IP takes three rules and any other address two. This first one is for traffic
    // entering the host; for an external IP it leaves out packets that came in through a bridge
    // port ("! --physdev-is-in").
    Args args = ContainerPortalArgs(p.ip, p.is_external, false, p.port, protocol, proxy_ip, proxy_port, svc);
    UNICORV_RETURN_IF_ERROR(ensure(
        ipt::kTableNAT, kPortalsContainerChain, args,
        [&] {
          return fmt::format("Failed to install iptables {} rule for service {}, args:{}", kPortalsContainerChain,
                             name, joined(args));
        },
        [&] { return fmt::format("Opened iptables from-containers portal for service {} on {}", name, where); }));
  }
  if (p.is_external) {
    // The second rule for an external IP drops the bridge condition and asks instead that the
    // address be local to this host. It covers the bridged packets that the first rule leaves out.
    Args args = ContainerPortalArgs(p.ip, false, true, p.port, protocol, proxy_ip, proxy_port, svc);
    UNICORV_RETURN_IF_ERROR(ensure(
        ipt::kTableNAT, kPortalsContainerChain, args,
        [&] {
          return fmt::format("Failed to install iptables {} rule that opens service {} for local traffic, args:{}",
                             kPortalsContainerChain, name, joined(args));
        },
        [&] {
          return fmt::format("Opened iptables from-containers portal for service {} on {} for local traffic", name,
                             where);
        }));
    // The host's own traffic to an external IP is taken over only when that address is local;
    // otherwise it leaves the host as usual.
    return ensure(ipt::kTableNAT, kPortalsHostChain,
                  HostPortalArgs(p.ip, true, p.port, protocol, proxy_ip, proxy_port, svc, cfg_.host_ip),
                  [&] {
                    return fmt::format("Failed to install iptables {} rule for service {} for dst-local traffic",
                                       kPortalsHostChain, name);
                  },
                  [&] {
                    return fmt::format("Opened iptables from-host portal for service {} on {} for dst-local traffic",
                                       name, where);
                  });
  }
  return ensure(ipt::kTableNAT, kPortalsHostChain,
                HostPortalArgs(p.ip, false, p.port, protocol, proxy_ip, proxy_port, svc, cfg_.host_ip),
                [&] { return fmt::format("Failed to install iptables {} rule for service {}", kPortalsHostChain, name); },
                [&] { return fmt::format("Opened iptables from-host portal for service {} on {}", name, where); });
}

// Claims the port on all addresses first, so a conflict with another service adds no rules. Then
// come two nat rules, for traffic entering the host and traffic starting on it, and one filter
// rule that accepts the rewritten packets. The first failure ends it.
base::Status Proxier::OpenNodePort(int node_port, const std::string& protocol, int proxy_port,
                                   const ServicePortName& svc) {
  UNICORV_RETURN_IF_ERROR(ClaimNodePort("", node_port, protocol, svc));
  const std::string& proxy_ip = cfg_.listen_ip;
  struct Rule {
    const char* table;
    const char* chain;
    Args args;
    const char* from;  // who the public port is opened for, in the log line
  };
  const Rule rules[] = {
      {ipt::kTableNAT, kNodePortContainerChain,
       ContainerNodePortArgs(node_port, protocol, proxy_ip, proxy_port, svc), "from-containers"},
      {ipt::kTableNAT, kNodePortHostChain, HostNodePortArgs(node_port, protocol, proxy_ip, proxy_port, svc, cfg_.host_ip),
       "from-host"},
      {ipt::kTableFilter, kNodePortNonLocalChain, NonLocalNodePortArgs(node_port, protocol, proxy_port, svc),
       "from-non-local"},
  };
  for (const auto& r : rules) {
    auto res = cfg_.iptables->EnsureRule(ipt::RulePosition::kAppend, r.table, r.chain, r.args);
    if (!res.ok()) {
      base::LogError("Failed to install iptables {} rule for service {}", r.chain, Quote(svc.String()));
      return res.status();
    }
    if (!*res) base::LogInfo("Opened iptables {} public port for service {} on {} port {}", r.from, Quote(svc.String()), protocol, node_port);
  }
  return base::OkStatus();
}

// Undoes OpenPortal from the values kept in `info`, so it must run before they change. Unlike
// opening, it goes on after a failure and reports all of them together, so one stuck rule does not
// keep the others in place.
base::Status Proxier::ClosePortal(const ServicePortName& svc, const ServiceInfo& info) {
  std::vector<base::Status> errs;
  auto add = [&](std::vector<base::Status> more) { errs.insert(errs.end(), more.begin(), more.end()); };
  add(CloseOnePortal(info.portal, info.protocol, info.proxy_port, svc));
  for (const auto& ip : info.external_ips) add(CloseOnePortal({ip, info.portal.port, true}, info.protocol, info.proxy_port, svc));
  for (const auto& ing : info.load_balancer_status.Ingress) {
    if (!ing.IP.empty()) add(CloseOnePortal({ing.IP, info.portal.port, false}, info.protocol, info.proxy_port, svc));
  }
  if (info.node_port != 0) add(CloseNodePort(info.node_port, info.protocol, info.proxy_port, svc));
  auto agg = Aggregate(errs);
  if (agg.ok()) {
    UNICORV_V(3)("Closed iptables portals for service {}", Quote(svc.String()));
  } else {
    base::LogError("Some errors closing iptables portals for service {}", Quote(svc.String()));
  }
  return agg;
}

// Rebuilds the arguments used by OpenOnePortal, since iptables deletes a rule by its full text. A
// change to the rules on one side must be made on the other too, or old rules stay behind. An
// unknown locality is recorded as an error, but the rules are still deleted.
std::vector<base::Status> Proxier::CloseOnePortal(const Portal& p, const std::string& protocol, int proxy_port,
                                                  const ServicePortName& svc) {
  std::vector<base::Status> errs;
  auto local = iptables::IsLocalIP(p.ip);
  if (!local.ok()) {
    errs.push_back(base::UnknownError(
        fmt::format("can't determine if IP {} is local, assuming not: {}", p.ip, local.status().message())));
  } else if (*local) {
    errs.push_back(ReleaseNodePort(p.ip, p.port, protocol, svc));
  }
  const std::string& proxy_ip = cfg_.listen_ip;
  auto del = [&](const char* chain, const Args& args) {
    auto st = cfg_.iptables->DeleteRule(ipt::kTableNAT, chain, args);
    if (!st.ok()) base::LogError("Failed to delete iptables {} rule for service {}", chain, Quote(svc.String()));
    errs.push_back(st);
  };
  del(kPortalsContainerChain, ContainerPortalArgs(p.ip, p.is_external, false, p.port, protocol, proxy_ip, proxy_port, svc));
  if (p.is_external) {
    del(kPortalsContainerChain, ContainerPortalArgs(p.ip, false, true, p.port, protocol, proxy_ip, proxy_port, svc));
    del(kPortalsHostChain, HostPortalArgs(p.ip, true, p.port, protocol, proxy_ip, proxy_port, svc, cfg_.host_ip));
  } else {
    del(kPortalsHostChain, HostPortalArgs(p.ip, false, p.port, protocol, proxy_ip, proxy_port, svc, cfg_.host_ip));
  }
  return errs;
}

// The mirror of OpenNodePort, with the same three rules. The claim is given up last, so the port
// stays held until its rules have been dealt with.
std::vector<base::Status> Proxier::CloseNodePort(int node_port, const std::string& protocol, int proxy_port,
                                                 const ServicePortName& svc) {
  std::vector<base::Status> errs;
  const std::string& proxy_ip = cfg_.listen_ip;
  auto del = [&](const char* table, const char* chain, const Args& args) {
    auto st = cfg_.iptables->DeleteRule(table, chain, args);
    if (!st.ok()) base::LogError("Failed to delete iptables {} rule for service {}", chain, Quote(svc.String()));
    errs.push_back(st);
  };
  del(ipt::kTableNAT, kNodePortContainerChain, ContainerNodePortArgs(node_port, protocol, proxy_ip, proxy_port, svc));
  del(ipt::kTableNAT, kNodePortHostChain, HostNodePortArgs(node_port, protocol, proxy_ip, proxy_port, svc, cfg_.host_ip));
  del(ipt::kTableFilter, kNodePortNonLocalChain, NonLocalNodePortArgs(node_port, protocol, proxy_port, svc));
  errs.push_back(ReleaseNodePort("", node_port, protocol, svc));
  return errs;
}

// Holds a local port for one service by keeping a socket open on it; no proxy loop is started for
// that socket here. A repeated claim by the same owner succeeds without a new socket, which lets
// Sync reopen portals. If default/a: holds TCP 30080, default/b: is refused, while UDP 30080 is a
// separate key and still free.
base::Status Proxier::ClaimNodePort(const std::string& ip, int port, const std::string& protocol,
                                    const ServicePortName& owner) {
  std::lock_guard<std::mutex> g(port_map_mu_);
  PortMapKey key{ip.empty() ? "<nil>" : ip, port, protocol};
  if (auto it = port_map_.find(key); it != port_map_.end()) {
    if (it->second.owner == owner) return base::OkStatus();
    return base::AlreadyExists(fmt::format("Port conflict detected on port {}.  {} vs {}", key.String(), owner.String(),
                                           it->second.owner.String()));
  }
  // Opened under the lock, so two services cannot both find the key free. The entry is added only
  // once the socket exists, so a failed claim can be tried again.
  auto sock = cfg_.make_socket(protocol, ip, port);
  if (!sock.ok()) return base::Unavailable(fmt::format("can't open node port for {}: {}", key.String(), sock.status().message()));
  port_map_[key] = {owner, *sock};
  UNICORV_V(2)("Claimed local port {}", key.String());
  return base::OkStatus();
}

// Only the owner can give a port up; a different service gets an error and the socket stays open.
// Releasing a port that nobody holds is logged and succeeds, so a portal that was only partly
// opened can still be closed.
base::Status Proxier::ReleaseNodePort(const std::string& ip, int port, const std::string& protocol,
                                      const ServicePortName& owner) {
  std::lock_guard<std::mutex> g(port_map_mu_);
  PortMapKey key{ip.empty() ? "<nil>" : ip, port, protocol};
  auto it = port_map_.find(key);
  if (it == port_map_.end()) {
    base::LogInfo("Ignoring release on unowned port: {{{} {} {}}}", key.ip, key.port, key.protocol);
    return base::OkStatus();
  }
  if (it->second.owner != owner) {
    return base::FailedPrecondition(fmt::format("Port conflict detected on port {{{} {} {}}} (unowned unlock).  {} vs {}",
                                                key.ip, key.port, key.protocol, owner.String(), it->second.owner.String()));
  }
  (void)it->second.socket->Close();
  port_map_.erase(it);
  return base::OkStatus();
}

}  // namespace unicorv::pkg::proxy::userspace
