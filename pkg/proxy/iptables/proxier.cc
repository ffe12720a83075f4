/*
 * Turns recorded Service and Endpoints changes into one iptables-restore text and loads it. The
 * event handlers report and record a change, then ask the bounded-frequency runner for a run.
 * SyncProxyRules, under mu_, folds the changes into the current maps, ensures the entry jumps,
 * reads the existing chains, and writes chain lines and rules into separate buffers that are
 * restored together. Ports no longer needed are closed, and recorded stale connections deleted,
 * only once that restore has succeeded. No rules are written before both Services and Endpoints
 * are reported synced.
 */
#include "pkg/proxy/iptables/proxier.h"

#include <algorithm>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/util/net/ip.h"
#include "pkg/proxy/iptables/metrics.h"
#include "pkg/proxy/util/conntrack.h"
#include "machinery/apis/meta/v1/time.h"
#include "pkg/util/version/version.h"

namespace unicorv::pkg::proxy::iptables {
namespace {

namespace net = ::unicorv::machinery::util::net;
namespace version = ::unicorv::pkg::util::version;

std::string Dur(base::clock::Duration d) { return machinery::apis::meta::v1::Duration{d.count()}.String(); }
using base::strings::Quote;
using Words = std::vector<std::string>;

// The quotes make iptables-restore read a text with blanks as one argument. Arguments handed to
// EnsureRule and DeleteRule, as in JumpArgs, go without them.
std::string Comment(std::string_view text) { return "\"" + std::string(text) + "\""; }

const char* const kServicePortalsComment = "corvane service portals";
const char* const kPostroutingComment = "corvane postrouting rules";
const char* const kGuardComment = "corvane localnet guard";
const char* const kForwardComment = "corvane forwarding rules";

// The entry jumps, ensured one by one in every run: (table, chain, target,
// comment).
struct Jump {
  const char* table;
  const char* chain;
  const char* target;
  const char* comment;
};
// The nat table needs both OUTPUT and PREROUTING: packets sent by this host pass only the first,
// arriving ones only the second. CleanupLeftovers walks the same table, so a jump added here is
// also removed there.
const Jump kJumps[] = {
    {ipt::kTableFilter, ipt::kChainInput, kServicesChain, kServicePortalsComment},
    {ipt::kTableFilter, ipt::kChainOutput, kServicesChain, kServicePortalsComment},
    {ipt::kTableNAT, ipt::kChainOutput, kServicesChain, kServicePortalsComment},
    {ipt::kTableNAT, ipt::kChainPrerouting, kServicesChain, kServicePortalsComment},
    {ipt::kTableNAT, ipt::kChainPostrouting, kPostroutingChain, kPostroutingComment},
    {ipt::kTableFilter, ipt::kChainForward, kForwardChain, kForwardComment},
};
// The localnet guard's entry, IPv4 only, and only from INPUT.
const Jump kGuardJump = {ipt::kTableFilter, ipt::kChainInput, kLocalnetGuardChain, kGuardComment};
// What earlier versions wrote: the same entry, into the agent's chain.
const Jump kLegacyGuardJump = {ipt::kTableFilter, ipt::kChainInput, kAgentFirewallChain, kGuardComment};

// Ensuring and deleting share these arguments because iptables finds a rule by its full
// specification. With a changed comment text, jumps already installed would no longer match.
Words JumpArgs(const Jump& j) { return {"-m", "comment", "--comment", j.comment, "-j", j.target}; }

// route_localnet is on for node ports on 127.0.0.1; only translated
// traffic may reach 127.0.0.0/8 from another interface.
Words GuardRuleArgs() {
  // The negated state list matches packets that have none of the three states. DNAT is conntrack's
  // state for a connection whose destination was rewritten, so a connection translated to a
  // loopback address passes and an untranslated new one is dropped.
  return {"-m", "comment", "--comment", "block incoming localnet connections", "-d", "127.0.0.0/8", "!", "-i", "lo",
          "-m", "conntrack", "!", "--ctstate", "RELATED,ESTABLISHED,DNAT", "-j", "DROP"};
}

// Tells the hashed per-service and per-endpoint chains from fixed ones such as CORV-SERVICES,
// which every sync still needs and which must not be removed as leftovers.
bool HasStalePrefix(const std::string& chain) {
  for (const char* p : {"CORV-SVC-", "CORV-SEP-", "CORV-FW-", "CORV-XLB-"}) {
    if (chain.rfind(p, 0) == 0) return true;
  }
  return false;
}

std::string HostMask(bool v6) { return v6 ? "/128" : "/32"; }

}  // namespace

// Value and mask are the same single bit, so testing or setting the mark leaves the other bits of
// a packet's mark alone. Bit 14 gives "0x00004000/0x00004000". The bit must lie in [0, 31], as a
// wider shift of a 32-bit value is undefined; Proxier::New checks this.
std::string MasqueradeMark(int bit) {
  const uint32_t v = uint32_t{1} << bit;
  return fmt::format("0x{:08x}/0x{:08x}", v, v);
}

// A version that is too old answers false; a version that cannot be read or parsed, or an
// unreadable sysctl, is an error. The sysctl is only read here, to learn whether the kernel offers
// the setting that Proxier::New writes.
base::Result<bool> CanUseIPTablesProxier(ipt::Interface& versioner, sysctl::Interface& sysctl) {
  UNICORV_ASSIGN_OR_RETURN(auto min, version::ParseGeneric(kMinIPTablesVersion));
  UNICORV_ASSIGN_OR_RETURN(std::string text, versioner.GetVersion());
  UNICORV_ASSIGN_OR_RETURN(auto have, version::ParseGeneric(text));
  if (have.LessThan(min)) return false;
  auto st = sysctl.GetSysctl(kRouteLocalnetSysctl);
  if (!st.ok()) return st.status();
  return true;
}

base::Result<std::unique_ptr<Proxier>> Proxier::New(ProxierConfig c) {
  if (c.min_sync_period > c.sync_period) {
    return base::InvalidArgument(fmt::format("minSyncPeriod ({}) must be <= syncPeriod ({})",
                                             Dur(c.min_sync_period),
                                             Dur(c.sync_period)));
  }
  if (auto st = c.sysctl->SetSysctl(kRouteLocalnetSysctl, 1); !st.ok()) {
    return base::UnknownError(fmt::format("can't set sysctl {}: {}", kRouteLocalnetSysctl, st.message()));
  }
  // Packets crossing a Linux bridge meet the iptables rules only while this setting is 1. Another
  // value is a warning and does not stop the proxier from being made.
  if (auto v = c.sysctl->GetSysctl(kBridgeNFCallIPTablesSysctl); v.ok() && *v != 1) {
    base::LogWarning("missing br-netfilter module or unset sysctl br-nf-call-iptables; proxy may not work as intended");
  }
  // Has to come before the constructor runs, which shifts by this bit in MasqueradeMark.
  if (c.masquerade_bit < 0 || c.masquerade_bit > 31) {
    return base::InvalidArgument(fmt::format("invalid iptables-masquerade-bit {} not in [0, 31]", c.masquerade_bit));
  }
  // WriteServicePort compares this address with a load balancer's source ranges. With the
  // fallback, a range counts as covering the node only if it contains 127.0.0.1.
  if (c.node_ip.empty() || !net::ParseIP(c.node_ip)) {
    base::LogWarning("invalid nodeIP, initializing corv-proxy with 127.0.0.1 as nodeIP");
    c.node_ip = "127.0.0.1";
  }
  // Without the range, cluster IP traffic is marked for masquerading only under masquerade_all,
  // pods get no redirect in the CORV-XLB- chains, and WriteForwardRules falls back to one rule for
  // translated connections.
  if (c.cluster_cidr.empty()) {
    base::LogWarning("clusterCIDR not specified, unable to distinguish between internal and external traffic");
  }
  if (!c.iptables->IsIpv6()) (void)RemoveLegacyLocalnetGuard(*c.iptables);
  if (!c.health_checker) {
    // A health check that cannot listen is a warning on its Service.
    healthcheck::ServiceEventFn on_service;
    if (c.object_recorder) {
      on_service = [rec = c.object_recorder](const healthcheck::ServiceName& n, const std::string& reason,
                                             const std::string& msg) {
        // The health-check server gives only the Service's name, so the name's text fills the
        // place where ReportService puts the UID.
        rec(ObjectRef{"Service", n.Namespace, n.Name, n.String()}, reason, msg);
      };
    }
    c.health_checker = healthcheck::NewServer(c.hostname, std::move(on_service));
  }
  if (!c.port_opener) c.port_opener = std::make_unique<ListenPortOpener>();
  UNICORV_V(3)("minSyncPeriod: {}, syncPeriod: {}, burstSyncs: {}", Dur(c.min_sync_period),
               Dur(c.sync_period), 2);
  return std::unique_ptr<Proxier>(new Proxier(std::move(c)));
}

// Later members are computed from cfg_, so it must be declared before them in the class: C++
// initialises members in declaration order, whatever this list says. After the move, config is
// spent and only cfg_ may be read.
Proxier::Proxier(ProxierConfig config)
    : cfg_(std::move(config)),
      family_(cfg_.iptables->IsIpv6() ? Family::kIPv6 : Family::kIPv4),
      endpoints_changes_(cfg_.hostname, family_),
      service_changes_(family_),
      masquerade_mark_(MasqueradeMark(cfg_.masquerade_bit)) {
  // Created in the body, when the members are set, because its callback uses this object. The two
  // periods bound how often runs happen, and the last argument is the burst allowance.
  sync_runner_ = std::make_unique<async::BoundedFrequencyRunner>(
      "sync-runner", [this] { SyncProxyRules(); }, cfg_.min_sync_period, cfg_.sync_period, 2);
}

Proxier::~Proxier() = default;

void Proxier::Sync() { sync_runner_->Run(); }

void Proxier::SyncLoop(std::stop_token stop) {
  // The health endpoint stays unhealthy until a sync has succeeded.
  sync_runner_->Loop(stop);
}

// Before both kinds are synced, a change is only recorded. The run that MarkSynced starts picks it
// up, so nothing is lost by not asking here.
void Proxier::RequestSync() {
  if (initialized_.load() != 0) sync_runner_->Run();
}

namespace {

// Problems are compared by their text. If the old object had {A} and the new one has {A, B}, only
// B is logged and recorded, so an object that is updated often does not repeat its warnings. A
// problem that went away is not mentioned. The recorder may be unset; the log line is written all
// the same.
void ReportNew(const ObjectEventFn& recorder, const ObjectRef& ref, const std::vector<std::string>& before,
               const std::vector<std::string>& now) {
  for (const auto& problem : now) {
    if (std::find(before.begin(), before.end(), problem) != before.end()) continue;
    base::LogWarning("{} {}/{}: {}", ref.kind, ref.namespace_, ref.name, problem);
    if (recorder) recorder(ref, kNotProxiedReason, problem);
  }
}

}  // namespace

// The old object's problems are worked out only when the new one has some. An add passes null,
// which makes each current problem count as new.
void Proxier::ReportService(const api::Service* old_s, const api::Service& s) {
  auto now = ServiceProblems(s, family_);
  if (now.empty()) return;
  const ObjectRef ref{"Service", s.ObjectMeta.Namespace, s.ObjectMeta.Name, s.ObjectMeta.UID};
  ReportNew(cfg_.object_recorder, ref, old_s ? ServiceProblems(*old_s, family_) : std::vector<std::string>{}, now);
}

void Proxier::ReportEndpoints(const api::Endpoints* old_e, const api::Endpoints& e) {
  auto now = EndpointsProblems(e, family_);
  if (now.empty()) return;
  const ObjectRef ref{"Endpoints", e.ObjectMeta.Namespace, e.ObjectMeta.Name, e.ObjectMeta.UID};
  ReportNew(cfg_.object_recorder, ref, old_e ? EndpointsProblems(*old_e, family_) : std::vector<std::string>{}, now);
}

// Update answers true when any change is pending, not just this one, so an event without a net
// effect can still request a run while other objects' changes wait.
void Proxier::OnServiceAdd(const api::Service& s) {
  ReportService(nullptr, s);
  if (service_changes_.Update({s.ObjectMeta.Namespace, s.ObjectMeta.Name}, nullptr, &s)) RequestSync();
}
void Proxier::OnServiceUpdate(const api::Service& old_s, const api::Service& s) {
  ReportService(&old_s, s);
  if (service_changes_.Update({s.ObjectMeta.Namespace, s.ObjectMeta.Name}, &old_s, &s)) RequestSync();
}
// The deleted object is passed as the previous state with no current one, which is how the change
// map learns of a removal. There is nothing left to report problems on.
void Proxier::OnServiceDelete(const api::Service& s) {
  if (service_changes_.Update({s.ObjectMeta.Namespace, s.ObjectMeta.Name}, &s, nullptr)) RequestSync();
}
// Called once for Services and once for Endpoints, in either order. The first call's run returns
// at the check in SyncProxyRules; the second call's run writes the first rules. It runs directly
// and not through the runner, so the first sync does not wait for a rate limit. The inner block
// releases mu_ before SyncProxyRules takes it.
void Proxier::MarkSynced(bool services) {
  {
    base::MutexLock lock(mu_);
    (services ? services_synced_ : endpoints_synced_) = true;
    initialized_.store(services_synced_ && endpoints_synced_ ? 1 : 0);
  }
  SyncProxyRules();
}

void Proxier::OnServiceSynced() { MarkSynced(/*services=*/true); }
void Proxier::OnEndpointsAdd(const api::Endpoints& e) {
  ReportEndpoints(nullptr, e);
  if (endpoints_changes_.Update({e.ObjectMeta.Namespace, e.ObjectMeta.Name}, nullptr, &e)) RequestSync();
}
void Proxier::OnEndpointsUpdate(const api::Endpoints& old_e, const api::Endpoints& e) {
  ReportEndpoints(&old_e, e);
  if (endpoints_changes_.Update({e.ObjectMeta.Namespace, e.ObjectMeta.Name}, &old_e, &e)) RequestSync();
}
void Proxier::OnEndpointsDelete(const api::Endpoints& e) {
  if (endpoints_changes_.Update({e.ObjectMeta.Namespace, e.ObjectMeta.Name}, &e, nullptr)) RequestSync();
}
void Proxier::OnEndpointsSynced() { MarkSynced(/*services=*/false); }

std::chrono::nanoseconds Proxier::LastGenerationTime() {
  base::MutexLock lock(mu_);
  return last_generation_;
}

std::string Proxier::LastRestoreText() {
  base::MutexLock lock(mu_);
  return last_restore_;
}

// Gathers the ports the coming rules need in `replacement` and leaves ports_map_ untouched, so a
// failed restore can go back to it. A port already held is carried over, because opening it a
// second time would collide with the proxier's own socket. On failure nothing is entered, and the
// caller leaves out the rules that depend on the port.
base::Status Proxier::HoldPort(const LocalPort& lp, PortsMap* replacement) {
  if (auto it = ports_map_.find(lp); it != ports_map_.end()) {
    UNICORV_V(4)("Port {} was open before and is still needed", lp.String());
    (*replacement)[lp] = it->second;
    return base::OkStatus();
  }
  auto sock = cfg_.port_opener->OpenLocalPort(lp);
  if (!sock.ok()) return sock.status();
  (*replacement)[lp] = *sock;
  return base::OkStatus();
}

// Deletes by destination port alone, since a node port is reached on more than one address. The
// tool reports an error when no entry matched; that is the normal case for an idle port and is not
// logged. Other errors are logged and the sync goes on.
void Proxier::ClearUDPConntrackForPort(int port) {
  UNICORV_V(2)("Deleting conntrack entries for udp connections");
  if (port <= 0) {
    base::LogError("Wrong port number. The port number must be greater than zero");
    return;
  }
  auto st = util::ExecConntrackTool(*cfg_.exec, {"-D", "-p", "udp", "--dport", std::to_string(port)},
                                    cfg_.conntrack_program);
  if (!st.ok() && !base::Is(st, util::kErrNoConnectionToDelete)) {
    base::LogError("conntrack return with error: {}", st.message());
  }
}

void Proxier::DeleteEndpointConnections(const std::set<EndpointServicePair>& stale) {
  for (const auto& pair : stale) {
    auto it = service_map_.find(pair.service_port_name);
    if (it == service_map_.end() || it->second->protocol != "UDP") continue;
    EndpointsInfo ep{pair.endpoint};
    const std::string ip = ep.IPPart();
    UNICORV_V(2)("Deleting connection tracking state for service IP {}, endpoint IP {}", it->second->cluster_ip, ip);
    auto st = util::ExecConntrackTool(
        *cfg_.exec, {"-D", "--orig-dst", it->second->cluster_ip, "--dst-nat", ip, "-p", "udp"}, cfg_.conntrack_program);
    if (!st.ok() && !base::Is(st, util::kErrNoConnectionToDelete)) {
      base::LogError("conntrack return with error: {}", st.message());
    }
  }
}

// Each run writes the rules of every service port from the current maps, not a difference, so a
// run that ended early is made good by the next one. It locks mu_ itself, so callers must not hold
// it; the lock also keeps a runner's sync and one from MarkSynced apart.
void Proxier::SyncProxyRules() {
  base::MutexLock lock(mu_);
  const auto start = std::chrono::steady_clock::now();
  // The destructor measures every way out, so runs that fail or return early are in the histogram
  // too.
  struct Observe {
    std::chrono::steady_clock::time_point start;
    ~Observe() {
      const auto took = std::chrono::steady_clock::now() - start;
      ObserveSyncLatency(SinceInMicroseconds(took));
      UNICORV_V(4)("syncProxyRules took {}", Dur(took));
    }
  } observe{start};

  // Returns before the change maps are folded, so their changes stay pending. Syncing with only
  // Services known would write every service port as having no endpoints and reject its traffic.
  if (!services_synced_ || !endpoints_synced_) {
    UNICORV_V(2)("Not syncing iptables until Services and Endpoints have been received from master");
    return;
  }

  // Both maps must be current before the stale names are looked up below and before any rule is
  // written.
  auto svc_result = service_changes_.Apply(&service_map_);
  auto ep_result = endpoints_changes_.Apply(&endpoints_map_);
  // Stale UDP state of runs that ended early is carried on until cleared.
  std::set<std::string> stale_services = std::move(svc_result.stale_services);
  stale_services.insert(pending_stale_services_.begin(), pending_stale_services_.end());
  std::set<EndpointServicePair> stale_endpoints = std::move(ep_result.stale_endpoints);
  stale_endpoints.insert(pending_stale_endpoints_.begin(), pending_stale_endpoints_.end());
  // These ports went from no endpoints to some. UDP packets sent in the meantime may have left
  // entries without a translation, which later packets of the same flow would keep using, so the
  // cluster IP is cleared as well.
  for (const auto& name : ep_result.stale_service_names) {
    auto it = service_map_.find(name);
    if (it != service_map_.end() && it->second->protocol == "UDP") {
      UNICORV_V(2)("Stale udp service {} -> {}", name.String(), it->second->cluster_ip);
      stale_services.insert(it->second->cluster_ip);
    }
  }
  // Stored before the first step that can fail. The changes are already folded, so the next run
  // would not find these connections again by itself; the sets are emptied only at the end of a
  // complete run.
  pending_stale_services_ = stale_services;
  pending_stale_endpoints_ = stale_endpoints;

  UNICORV_V(3)("Syncing iptables rules");

  // Entry jumps, made directly.
  for (const char* table : {ipt::kTableFilter, ipt::kTableNAT}) {
    // Chains come before jumps, because iptables refuses a rule whose target chain does not exist.
    // A failure ends the run with the old service rules still in place.
    if (auto r = cfg_.iptables->EnsureChain(table, kServicesChain); !r.ok()) {
      base::LogError("Failed to ensure that {} chain {} exists: {}", table, kServicesChain, r.status().message());
      return;
    }
  }
  for (auto [table, chain] : {std::pair{ipt::kTableNAT, kPostroutingChain}, std::pair{ipt::kTableFilter, kForwardChain}}) {
    if (auto r = cfg_.iptables->EnsureChain(table, chain); !r.ok()) {
      base::LogError("Failed to ensure that {} chain {} exists: {}", table, chain, r.status().message());
      return;
    }
  }
  for (const Jump& j : kJumps) {
    if (auto r = cfg_.iptables->EnsureRule(ipt::RulePosition::kPrepend, j.table, j.chain, JumpArgs(j)); !r.ok()) {
      base::LogError("Failed to ensure that {} chain {} jumps to {}: {}", j.table, j.chain, j.target,
                     r.status().message());
      return;
    }
  }
  // Placed before the service rules are written, so a run that cannot set up the guard does not go
  // on to install node-port rules.
  if (family_ == Family::kIPv4 && !EnsureLocalnetGuard()) return;

  // Current chains.
  std::map<std::string, std::string> existing_filter, existing_nat;
  iptables_data_.clear();
  // When the save fails, the map stays empty and the run continues: each chain gets a freshly made
  // line, which costs its counters, and stale chains are not found in this run. A later run with a
  // working save removes them.
  if (auto st = cfg_.iptables->SaveInto(ipt::kTableFilter, &iptables_data_); !st.ok()) {
    base::LogError("Failed to execute iptables-save, syncing all rules: {}", st.message());
  } else {
    existing_filter = ipt::GetChainLines(ipt::kTableFilter, iptables_data_);
  }
  iptables_data_.clear();
  if (auto st = cfg_.iptables->SaveInto(ipt::kTableNAT, &iptables_data_); !st.ok()) {
    base::LogError("Failed to execute iptables-save, syncing all rules: {}", st.message());
  } else {
    existing_nat = ipt::GetChainLines(ipt::kTableNAT, iptables_data_);
  }

  const auto generation_start = std::chrono::steady_clock::now();
  // The restore format wants a table's chain lines before its rules, while WriteServicePort comes
  // upon both as it goes. Separate buffers per table, joined at the end, keep the order right.
  filter_chains_.clear();
  filter_rules_.clear();
  nat_chains_.clear();
  nat_rules_.clear();
  WriteLine(&filter_chains_, {"*filter"});
  WriteLine(&nat_chains_, {"*nat"});
  // With kNoFlush, a restore empties just the chains declared in its text and leaves the others
  // alone. Each chain whose rules are written below must therefore be declared, or its rules would
  // pile up with every sync.
  auto chain_line = [](const std::map<std::string, std::string>& existing, const std::string& chain) {
    auto it = existing.find(chain);
    return it != existing.end() ? it->second : ipt::MakeChainLine(chain);
  };
  WriteLine(&filter_chains_, {chain_line(existing_filter, kServicesChain)});
  WriteLine(&filter_chains_, {chain_line(existing_filter, kForwardChain)});
  WriteForwardRules();
  for (const char* c : {kServicesChain, kNodePortsChain, kPostroutingChain, kMarkMasqChain}) {
    WriteLine(&nat_chains_, {chain_line(existing_nat, c)});
  }
  // The source address can only be rewritten in POSTROUTING, after the endpoint has been chosen.
  // Rules that need it send the packet through CORV-MARK-MASQ first, and this rule acts on the
  // mark later.
  WriteLine(&nat_rules_, {"-A", kPostroutingChain, "-m", "comment", "--comment",
                          Comment("corvane service traffic requiring SNAT"), "-m", "mark", "--mark", masquerade_mark_,
                          "-j", "MASQUERADE"});
  WriteLine(&nat_rules_, {"-A", kMarkMasqChain, "-j", "MARK", "--set-xmark", masquerade_mark_});

  std::set<std::string> active_nat;
  PortsMap replacement;
  nat_chain_lines_.clear();
  for (auto& [name, info] : service_map_) {
    WriteServicePort(name, *info, existing_nat, &replacement, &active_nat);
  }

  // A chain can be deleted only when it is empty and nothing jumps to it. Declaring its line
  // empties it, and the chains that referred to it are declared too, so the old jumps are gone
  // before the -X lines run. For example, when a service shrinks from three endpoints to two, the
  // third endpoint's chain is in existing_nat but not in active_nat and is removed here.
  for (const auto& [chain, line] : existing_nat) {
    if (active_nat.count(chain) || !HasStalePrefix(chain)) continue;
    nat_chain_lines_.push_back(line);
    WriteLine(&nat_rules_, {"-X", chain});
  }
  // A line is ":" and the chain's name, then a blank: byte order is the
  // names' order.
  std::sort(nat_chain_lines_.begin(), nat_chain_lines_.end());
  for (const std::string& line : nat_chain_lines_) WriteLine(&nat_chains_, {line});
  // Written after the loop over all services so that rules for specific addresses are tried first.
  // An external IP that is local to this host would otherwise be tested against the node ports
  // before its own rule.
  WriteLine(&nat_rules_, {"-A", kServicesChain, "-m", "comment", "--comment",
                          Comment("corvane service nodeports; NOTE: this must be the last rule in this chain"), "-m",
                          "addrtype", "--dst-type", "LOCAL", "-j", kNodePortsChain});
  WriteLine(&filter_rules_, {"COMMIT"});
  WriteLine(&nat_rules_, {"COMMIT"});

  iptables_data_.clear();
  iptables_data_ += filter_chains_;
  iptables_data_ += filter_rules_;
  iptables_data_ += nat_chains_;
  iptables_data_ += nat_rules_;
  // Kept before the restore is tried, so LastRestoreText also shows a text that was refused.
  last_restore_ = iptables_data_;
  last_generation_ = std::chrono::steady_clock::now() - generation_start;
  UNICORV_V(5)("Restoring iptables rules: {}", iptables_data_);
  if (auto st = cfg_.iptables->RestoreAll(iptables_data_, ipt::FlushFlag::kNoFlush,
                                          ipt::RestoreCountersFlag::kRestoreCounters);
      !st.ok()) {
    base::LogError("Failed to execute iptables-restore: {}", st.message());
    UNICORV_V(2)("Rules:\n{}", iptables_data_);
    // ports_map_ stays the record of held ports, and RevertPorts is given both maps to undo what
    // this run opened. The folded maps and the pending stale sets remain for the next run.
    RevertPorts(replacement, ports_map_);
    return;
  }
  successful_syncs_.fetch_add(1);

  // Closed only now because, until the restore succeeded, the old rules still relied on these
  // ports. A port in both maps shares its socket and must stay open.
  for (const auto& [lp, sock] : ports_map_) {
    if (!replacement.count(lp)) (void)sock->Close();
  }
  ports_map_ = std::move(replacement);
  // Reached only after a successful restore, so the timestamp grows old while runs keep failing.
  if (cfg_.healthz) cfg_.healthz->UpdateTimestamp();
  std::map<healthcheck::ServiceName, uint16_t> hc_services;
  for (const auto& [n, port] : svc_result.hc_services) hc_services[{n.Namespace, n.Name}] = port;
  if (auto st = cfg_.health_checker->SyncServices(hc_services); !st.ok()) {
    base::LogError("Error syncing healtcheck services: {}", st.message());
  }
  std::map<healthcheck::ServiceName, int> hc_endpoints;
  if (ep_result.hc_endpoints) {
    for (const auto& [n, count] : *ep_result.hc_endpoints) hc_endpoints[{n.Namespace, n.Name}] = count;
  }
  if (auto st = cfg_.health_checker->SyncEndpoints(hc_endpoints); !st.ok()) {
    base::LogError("Error syncing healthcheck endoints: {}", st.message());
  }
  // Entries are deleted after the new rules are in place. Done earlier, a client's next packet
  // could create the same entry again from the old rules.
  util::DeleteServiceConnections(*cfg_.exec, {stale_services.begin(), stale_services.end()}, cfg_.conntrack_program);
  DeleteEndpointConnections(stale_endpoints);
  pending_stale_services_.clear();
  pending_stale_endpoints_.clear();
}

// Writes one service port. Packets go from CORV-SERVICES or CORV-NODEPORTS to the service's chain,
// or to its CORV-XLB- chain when only local endpoints may serve outside traffic, then to one
// endpoint's chain, which translates the destination. Chain lines are gathered in
// nat_chain_lines_, translations in nat_rules_, rejections in filter_rules_. The caller must hold
// mu_ and have folded the changes.
void Proxier::WriteServicePort(const ServicePortName& name, const ServiceInfo& svc,
                               const std::map<std::string, std::string>& existing_nat, PortsMap* replacement,
                               std::set<std::string>* active_nat) {
  const std::string& svc_name = svc.service_name_string;
  // iptables and the "udp" test below use the lower-case form, while svc.protocol keeps its upper
  // case and is compared with "UDP" elsewhere. This form is also hashed into the endpoint chain
  // names, so changing it would rename those chains.
  const std::string proto = base::strings::ToLower(svc.protocol);
  const std::string& svc_chain = svc.service_port_chain_name;
  const std::string& xlb_chain = svc.service_lb_chain_name;
  const std::string mask = HostMask(svc.cluster_ip_v6);
  const std::string port = std::to_string(svc.port);
  // Saved lines keep their counters; made lines start at zero.
  std::vector<std::string>* chain_lines = &nat_chain_lines_;
  // Each chain that gets rules here has to pass through this: the line declares it for the
  // restore, and the entry in active_nat keeps it from being deleted as stale.
  auto add_chain = [&](const std::string& chain) {
    auto it = existing_nat.find(chain);
    chain_lines->push_back(it != existing_nat.end() ? it->second : ipt::MakeChainLine(chain));
    active_nat->insert(chain);
  };
  add_chain(svc_chain);
  if (svc.only_node_local_endpoints) add_chain(xlb_chain);

  auto eps_it = endpoints_map_.find(name);
  const bool has_endpoints = eps_it != endpoints_map_.end() && !eps_it->second.empty();

  // Cluster IP.
  if (!svc.cluster_ip.empty()) {
    Words c = {"-A", kServicesChain, "-m", "comment", "--comment", Comment(svc_name + " cluster IP"), "-m", proto, "-p", proto,
               "-d", svc.cluster_ip + mask, "--dport", port};
    // The mark rule must precede the jump to the service chain. Setting a mark does not end the
    // walk, so the packet returns and meets the next rule, whereas a translation in the service
    // chain ends it. masquerade_all marks every source; otherwise only sources outside the cluster
    // range are marked.
    if (cfg_.masquerade_all) {
      Words w = c;
      w.insert(w.end(), {"-j", kMarkMasqChain});
      WriteLine(&nat_rules_, w);
    } else if (!cfg_.cluster_cidr.empty()) {
      Words w = c;
      w.insert(w.end(), {"! -s", cfg_.cluster_cidr, "-j", kMarkMasqChain});
      WriteLine(&nat_rules_, w);
    }
    c.insert(c.end(), {"-j", svc_chain});
    WriteLine(&nat_rules_, c);
  }

  // External IPs.
  for (const auto& ext : svc.external_ips) {
    // An address of this host needs its port held so that no other process takes it. If locality
    // cannot be told, the rules are written without holding a port. If the port cannot be held,
    // only this external IP is skipped.
    auto local = IsLocalIP(ext);
    if (!local.ok()) {
      base::LogError("can't determine if IP is local, assuming not: {}", local.status().message());
    } else if (*local) {
      LocalPort lp{"externalIP for " + svc_name, ext, svc.port, proto};
      if (auto st = HoldPort(lp, replacement); !st.ok()) {
        const std::string msg = fmt::format("can't open {}, skipping this externalIP: {}", lp.String(), st.message());
        // The node's warning names the failure itself as its reason.
        if (cfg_.recorder) cfg_.recorder(st.message(), msg);
        base::LogError("{}", msg);
        continue;
      }
    }
    Words e = {"-A", kServicesChain, "-m", "comment", "--comment", Comment(svc_name + " external IP"), "-m", proto, "-p", proto,
               "-d", ext + mask, "--dport", port};
    // The first rule marks all traffic to the external IP. The second takes packets that neither
    // came in through a bridge port nor have a local source, that is, traffic from outside. The
    // third takes anything sent to the address when it is one of this host's. A local pod's packet
    // on a bridge, sent to an address that is not the host's, matches neither jump and leaves for
    // the real address.
    Words e1 = e, e2 = e, e3 = e;
    e1.insert(e1.end(), {"-j", kMarkMasqChain});
    e2.insert(e2.end(), {"-m", "physdev", "!", "--physdev-is-in", "-m", "addrtype", "!", "--src-type", "LOCAL", "-j",
                         svc_chain});
    e3.insert(e3.end(), {"-m", "addrtype", "--dst-type", "LOCAL", "-j", svc_chain});
    WriteLine(&nat_rules_, e1);
    WriteLine(&nat_rules_, e2);
    WriteLine(&nat_rules_, e3);
    if (!has_endpoints) {
      WriteLine(&filter_rules_, {"-A", kServicesChain, "-m", "comment", "--comment", Comment(svc_name + " has no endpoints"), "-m",
                                 proto, "-p", proto, "-d", ext + mask, "--dport", port, "-j", "REJECT"});
    }
  }

  // Load-balancer ingress.
  for (const auto& ingress : svc.load_balancer_status.Ingress) {
    // An ingress may be given by host name alone, and there is no address to match then.
    if (ingress.IP.empty()) continue;
    const std::string& fw = svc.service_firewall_chain_name;
    add_chain(fw);
    const std::string target = svc.only_node_local_endpoints ? xlb_chain : svc_chain;
    WriteLine(&nat_rules_, {"-A", kServicesChain, "-m", "comment", "--comment", Comment(svc_name + " loadbalancer IP"), "-m", proto,
                            "-p", proto, "-d", ingress.IP + mask, "--dport", port, "-j", fw});
    const Words w = {"-A", fw, "-m", "comment", "--comment", Comment(svc_name + " loadbalancer IP")};
    auto emit = [&](Words tail) {
      Words line = w;
      line.insert(line.end(), tail.begin(), tail.end());
      WriteLine(&nat_rules_, line);
    };
    // With only local endpoints the packet is left unmarked, so the endpoint sees the client's own
    // address. Otherwise the chosen endpoint may be on another node, and masquerading brings its
    // reply back through this one.
    if (!svc.only_node_local_endpoints) emit({"-j", kMarkMasqChain});
    if (svc.load_balancer_source_ranges.empty()) {
      emit({"-j", target});
    } else {
      bool allow_from_node = false;
      auto node_ip = net::ParseIP(cfg_.node_ip);
      for (const auto& range : svc.load_balancer_source_ranges) {
        emit({"-s", range, "-j", target});
        auto cidr = net::ParseCIDR(range);
        if (cidr.ok() && node_ip && cidr->net.Contains(*node_ip)) allow_from_node = true;
      }
      if (allow_from_node) emit({"-s", ingress.IP + mask, "-j", target});
    }
    // Met only by packets that no jump above translated. They are marked here, and the agent's
    // CORV-FIREWALL chain in the filter table does the dropping. CORV-MARK-DROP is not declared in
    // the restore text, so it must already exist in the nat table for the restore to succeed.
    emit({"-j", kMarkDropChain});
  }

  // Node port. A port that cannot be held loses only its node-port rules.
  if (svc.node_port != 0) {
    LocalPort lp{"nodePort for " + svc_name, "", svc.node_port, proto};
    const bool held_before = ports_map_.count(lp) > 0;
    if (auto st = HoldPort(lp, replacement); !st.ok()) {
      base::LogError("can't open {}, skipping this nodePort: {}", lp.String(), st.message());
    } else {
      // Entries made before the port had rules would keep a UDP flow from being translated. On
      // later runs the port is already in ports_map_, and live flows are not disturbed.
      if (proto == "udp" && !held_before) ClearUDPConntrackForPort(svc.node_port);
      const Words d = {"-A", kNodePortsChain, "-m", "comment", "--comment", svc_name, "-m", proto, "-p", proto, "--dport",
                       std::to_string(svc.node_port)};
      auto emit = [&](Words tail) {
        Words line = d;
        line.insert(line.end(), tail.begin(), tail.end());
        WriteLine(&nat_rules_, line);
      };
      // Local-only traffic goes to the CORV-XLB- chain without the mark, which preserves the
      // client's address. Other traffic is marked first, then balanced over all endpoints.
      if (!svc.only_node_local_endpoints) {
        emit({"-j", kMarkMasqChain});
        emit({"-j", svc_chain});
      } else {
        emit({"-j", xlb_chain});
      }
      if (!has_endpoints) {
        WriteLine(&filter_rules_, {"-A", kServicesChain, "-m", "comment", "--comment", Comment(svc_name + " has no endpoints"),
                                   "-m", "addrtype", "--dst-type", "LOCAL", "-m", proto, "-p", proto, "--dport",
                                   std::to_string(svc.node_port), "-j", "REJECT"});
      }
    }
  }

  // The service chain stays declared but empty, so a jump to it returns and the packet reaches the
  // filter table untranslated. The REJECT rules there answer at once, where silence would leave
  // the client waiting for a timeout. They are in the filter table because REJECT is not available
  // in nat.
  if (!has_endpoints) {
    if (!svc.cluster_ip.empty()) {
      WriteLine(&filter_rules_, {"-A", kServicesChain, "-m", "comment", "--comment", Comment(svc_name + " has no endpoints"), "-m",
                                 proto, "-p", proto, "-d", svc.cluster_ip + mask, "--dport", port, "-j", "REJECT"});
    }
    return;
  }

  auto& eps = eps_it->second;
  std::vector<std::string> chains;
  chains.reserve(eps.size());
  // All names are gathered first, since the affinity rules must stand before the balancing rules
  // and need every chain. chains[i] belongs to eps[i], and the local endpoints below rely on the
  // same index.
  for (auto& ep : eps) {
    chains.push_back(ep->EndpointChain(svc_name, proto));
    add_chain(chains.back());
  }
  const bool affinity = svc.session_affinity_type == "ClientIP";
  const std::string seconds = std::to_string(svc.sticky_max_age_minutes * 60);
  // These rules come first so that a client seen within the window returns to its earlier endpoint
  // before any random choice. Each endpoint has its own list, named after its chain and filled by
  // the --set in that chain's DNAT rule. The default of 180 minutes gives 10800 seconds.
  if (affinity) {
    for (const auto& chain : chains) {
      WriteLine(&nat_rules_, {"-A", svc_chain, "-m", "comment", "--comment", svc_name, "-m", "recent", "--name", chain, "--rcheck",
                              "--seconds", seconds, "--reap", "-j", chain});
    }
  }
  const int n = static_cast<int>(eps.size());
  for (int i = 0; i < n; ++i) {
    Words b = {"-A", svc_chain, "-m", "comment", "--comment", svc_name};
    // Each rule sees only what the earlier ones let pass, so the probability is one over the
    // endpoints left. With three endpoints the rules get 0.33333, 0.50000 and none: the second
    // takes half of the remaining two thirds, and the last takes the rest. The last rule must stay
    // without a condition, or some packets would match no endpoint.
    if (i < n - 1) b.insert(b.end(), {"-m", "statistic", "--mode", "random", "--probability", probabilities_.Get(n - i)});
    b.insert(b.end(), {"-j", chains[i]});
    WriteLine(&nat_rules_, b);
    // Covers an endpoint that reaches itself through its own service. Without masquerading it
    // would see its own address as the client's and answer itself directly, bypassing the
    // translation back. The rule must precede the DNAT rule, which ends the walk.
    WriteLine(&nat_rules_, {"-A", chains[i], "-m", "comment", "--comment", svc_name, "-s",
                            eps[i]->IPPart() + HostMask(family_ == Family::kIPv6), "-j", kMarkMasqChain});
    Words s2 = {"-A", chains[i], "-m", "comment", "--comment", svc_name};
    if (affinity) s2.insert(s2.end(), {"-m", "recent", "--name", chains[i], "--set"});
    s2.insert(s2.end(), {"-m", proto, "-p", proto, "-j", "DNAT", "--to-destination", eps[i]->endpoint});
    WriteLine(&nat_rules_, s2);
  }

  if (!svc.only_node_local_endpoints) return;
  std::vector<size_t> local;
  for (size_t i = 0; i < eps.size(); ++i) {
    if (eps[i]->is_local) local.push_back(i);
  }
  // Pods inside the cluster may use all endpoints, so they are sent to the ordinary service chain.
  // This has to precede the local balancing and the drop below, which are meant for traffic from
  // outside.
  if (!cfg_.cluster_cidr.empty()) {
    WriteLine(&nat_rules_, {"-A", xlb_chain, "-m", "comment", "--comment",
                            Comment("Redirect pods trying to reach external loadbalancer VIP to clusterIP"), "-s",
                            cfg_.cluster_cidr, "-j", svc_chain});
  }
  const int m = static_cast<int>(local.size());
  // The service has endpoints, just none on this node. Outside traffic is dropped and not passed
  // to another node, where masquerading would hide the client's address.
  if (m == 0) {
    WriteLine(&nat_rules_, {"-A", xlb_chain, "-m", "comment", "--comment", Comment(svc_name + " has no local endpoints"), "-j",
                            kMarkDropChain});
    return;
  }
  for (int j = 0; j < m; ++j) {
    // Balances like the service chain but over the local endpoints only. With local endpoints at
    // indexes 0 and 2, the first rule takes 0.50000 to chains[0] and the second sends the rest to
    // chains[2].
    Words x = {"-A", xlb_chain, "-m", "comment", "--comment", Comment(fmt::format("Balancing rule {} for {}", j, svc_name))};
    if (j < m - 1) x.insert(x.end(), {"-m", "statistic", "--mode", "random", "--probability", probabilities_.Get(m - j)});
    x.insert(x.end(), {"-j", chains[local[j]]});
    WriteLine(&nat_rules_, x);
  }
}

// Forwarded service traffic: the first packet of a connection the rules
// translated carries the masquerade mark (nat chains see only that one);
// the rest of it, both ways, is told by connection tracking: to and from
// the cluster's pods, or without a cluster range, any translated
// connection.
void Proxier::WriteForwardRules() {
  WriteLine(&filter_rules_, {"-A", kForwardChain, "-m", "comment", "--comment", Comment(kForwardComment), "-m", "mark",
                             "--mark", masquerade_mark_, "-j", "ACCEPT"});
  if (cfg_.cluster_cidr.empty()) {
    // Two separate conntrack matches must both hold: the connection is established or related, and
    // it was translated. In a single --ctstate list DNAT would be one more alternative, and every
    // established connection would be accepted.
    WriteLine(&filter_rules_, {"-A", kForwardChain, "-m", "comment", "--comment",
                               Comment("corvane forwarding conntrack rule for translated connections"), "-m",
                               "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-m", "conntrack", "--ctstate", "DNAT",
                               "-j", "ACCEPT"});
    return;
  }
  WriteLine(&filter_rules_, {"-A", kForwardChain, "-s", cfg_.cluster_cidr, "-m", "comment", "--comment",
                             Comment("corvane forwarding conntrack pod source rule"), "-m", "conntrack", "--ctstate",
                             "RELATED,ESTABLISHED", "-j", "ACCEPT"});
  WriteLine(&filter_rules_, {"-A", kForwardChain, "-d", cfg_.cluster_cidr, "-m", "comment", "--comment",
                             Comment("corvane forwarding conntrack pod destination rule"), "-m", "conntrack",
                             "--ctstate", "RELATED,ESTABLISHED", "-j", "ACCEPT"});
}

// The guard is the proxy's own chain, made and kept outside the restore
// text (which names only the service chains), so the agent's chains are
// never declared, and so never emptied, by a sync.
bool Proxier::EnsureLocalnetGuard() {
  // The steps go from chain to rule to jump, so packets enter the chain only once it holds its
  // rule. The jump is prepended after those of kJumps; on a host without any of them it ends up
  // ahead of the service jump in INPUT. False makes the caller end the sync.
  if (auto r = cfg_.iptables->EnsureChain(ipt::kTableFilter, kLocalnetGuardChain); !r.ok()) {
    base::LogError("Failed to ensure that {} chain {} exists: {}", ipt::kTableFilter, kLocalnetGuardChain,
                   r.status().message());
    return false;
  }
  if (auto r = cfg_.iptables->EnsureRule(ipt::RulePosition::kAppend, ipt::kTableFilter, kLocalnetGuardChain,
                                         GuardRuleArgs());
      !r.ok()) {
    base::LogError("Failed to ensure the localnet guard rule in {} chain {}: {}", ipt::kTableFilter,
                   kLocalnetGuardChain, r.status().message());
    return false;
  }
  if (auto r = cfg_.iptables->EnsureRule(ipt::RulePosition::kPrepend, kGuardJump.table, kGuardJump.chain,
                                         JumpArgs(kGuardJump));
      !r.ok()) {
    base::LogError("Failed to ensure that {} chain {} jumps to {}: {}", kGuardJump.table, kGuardJump.chain,
                   kGuardJump.target, r.status().message());
    return false;
  }
  return true;
}

// Returns true when something failed, not on success. Both deletions are tried even if the first
// fails, and a rule that is already gone is no failure. The jump is matched with the proxy's own
// guard comment, so a jump to the same chain with another comment stays, as does the chain itself,
// which belongs to the agent.
bool RemoveLegacyLocalnetGuard(ipt::Interface& ipt) {
  bool failed = false;
  for (auto [chain, args] : {std::pair{kAgentFirewallChain, GuardRuleArgs()},
                             std::pair{kLegacyGuardJump.chain, JumpArgs(kLegacyGuardJump)}}) {
    if (auto st = ipt.DeleteRule(ipt::kTableFilter, chain, args); !st.ok() && !ipt::IsNotFoundError(st)) {
      base::LogError("Error removing the earlier localnet guard from {} chain {}: {}", ipt::kTableFilter, chain,
                     st.message());
      failed = true;
    }
  }
  return failed;
}

// Returns true when any step failed, but carries on after each failure to remove as much as it
// can. The jumps must go first, because a chain that is still a jump target cannot be deleted.
bool CleanupLeftovers(ipt::Interface& ipt) {
  bool failed = RemoveLegacyLocalnetGuard(ipt);
  for (const Jump& j : kJumps) {
    auto st = ipt.DeleteRule(j.table, j.chain, JumpArgs(j));
    if (!st.ok() && !ipt::IsNotFoundError(st)) {
      base::LogError("Error removing pure-iptables proxy rule: {}", st.message());
      failed = true;
    }
  }
  if (auto st = ipt.DeleteRule(kGuardJump.table, kGuardJump.chain, JumpArgs(kGuardJump));
      !st.ok() && !ipt::IsNotFoundError(st)) {
    base::LogError("Error removing pure-iptables proxy rule: {}", st.message());
    failed = true;
  }
  std::string saved;
  if (auto st = ipt.SaveInto(ipt::kTableNAT, &saved); !st.ok()) {
    base::LogError("Failed to execute iptables-save for {}: {}", ipt::kTableNAT, st.message());
    failed = true;
  } else {
    // Only chains the save shows are named, so none is created just to be deleted. Declaring them
    // empties them all before the first -X, so jumps between them do not hinder the deletion,
    // whatever its order.
    auto existing = ipt::GetChainLines(ipt::kTableNAT, saved);
    std::string chains, rules;
    WriteLine(&chains, {"*nat"});
    for (const char* c : {kServicesChain, kNodePortsChain, kPostroutingChain, kMarkMasqChain}) {
      if (auto it = existing.find(c); it != existing.end()) {
        WriteLine(&chains, {it->second});
        WriteLine(&rules, {"-X", c});
      }
    }
    for (const auto& [chain, line] : existing) {
      if (!HasStalePrefix(chain)) continue;
      WriteLine(&chains, {line});
      WriteLine(&rules, {"-X", chain});
    }
    WriteLine(&rules, {"COMMIT"});
    if (auto st = ipt.Restore(ipt::kTableNAT, chains + rules, ipt::FlushFlag::kNoFlush,
                              ipt::RestoreCountersFlag::kRestoreCounters);
        !st.ok()) {
      base::LogError("Failed to execute iptables-restore for {}: {}", ipt::kTableNAT, st.message());
      failed = true;
    }
  }
  // No save is needed for the filter table, because these three chain names are fixed. Declaring a
  // chain creates it if missing and empties it if present, so each -X finds an empty chain and a
  // second cleanup succeeds as well.
  std::string filter;
  WriteLine(&filter, {"*filter"});
  for (const char* c : {kServicesChain, kLocalnetGuardChain, kForwardChain}) WriteLine(&filter, {ipt::MakeChainLine(c)});
  for (const char* c : {kServicesChain, kLocalnetGuardChain, kForwardChain}) WriteLine(&filter, {"-X", c});
  WriteLine(&filter, {"COMMIT"});
  if (auto st = ipt.Restore(ipt::kTableFilter, filter, ipt::FlushFlag::kNoFlush,
                            ipt::RestoreCountersFlag::kRestoreCounters);
      !st.ok()) {
    base::LogError("Failed to execute iptables-restore for {}: {}", ipt::kTableFilter, st.message());
    failed = true;
  }
  return failed;
}

}  // namespace unicorv::pkg::proxy::iptables
