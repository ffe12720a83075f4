/*
 * Turns pod port mappings into held sockets and nat rules. Each change follows the same path:
 * sockets are opened, an iptables-restore text is built from chain lines and then rules, and the
 * text is loaded in one restore. Two classes share these helpers: Syncer derives the whole set
 * from a list of pods, while Manager reads the saved table, edits one pod's part and writes the
 * rest back. A chain declared in the restore text is emptied by it, so whoever declares a chain
 * must also write the rules it is to keep. Sockets are closed only after the rules are dealt with.
 */
#include "pkg/corvlet/network/hostport/hostport.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/util/errors/errors.h"
#include "machinery/util/net/ip.h"
#include "pkg/util/iptables/rules_text.h"

namespace unicorv::pkg::corvlet::network::hostport {
namespace {

namespace errors = ::unicorv::machinery::util::errors;
namespace ipt = ::unicorv::pkg::util::iptables;
using util::iptables::Closeable;
using util::iptables::HashParts;
using util::iptables::LocalPort;
using util::iptables::WriteLine;

std::string Lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The port as one character: the UTF-8 form of the code point of its value
// (U+FFFD where that is no code point).
std::string PortChar(int32_t port) {
  // Worked example: 8080 is 0x1F90, which takes the three-byte branch and gives E1 BE 90; 443 is
  // 0x1BB and gives C6 BB; 80 is the single byte "P".
  uint32_t c = static_cast<uint32_t>(port);
  if (port < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Pod "web" in namespace "default" gives "web_default". The text goes into rule comments and into
// the hash of HostportChainName, so another format would rename the syncer's chains.
std::string FullName(const PodPortMapping& p) { return p.Name + "_" + p.Namespace; }

// A held socket's key: port, lower-case protocol and the bound address.
struct Key {
  int32_t port = 0;
  std::string protocol;
  std::string ip;
  // Gives the ordering that std::map and std::set need. The address takes part, so one port bound
  // on two addresses, or used by both tcp and udp, makes separate entries.
  auto operator<=>(const Key&) const = default;
  std::string String() const { return ip.empty() ? fmt::format("{}:{}", protocol, port) : fmt::format("{}:{}:{}", protocol, ip, port); }
};
// "TCP" and "tcp" give the same key here, whereas the chain names hash the protocol as it is
// spelled.
Key KeyOf(const PortMapping& pm) { return {pm.HostPort, Lower(pm.Protocol), pm.HostIP}; }

using PortMap = std::map<Key, std::shared_ptr<Closeable>>;

// Expects the protocol in lower case, which OpenHostports ensures by passing the one from the Key.
// Any protocol but tcp and udp is an error, and through OpenHostports it fails the whole pod.
class RealOpener final : public PortOpener {
 public:
  base::Result<std::shared_ptr<Closeable>> OpenLocalPort(const LocalPort& lp) override {
    if (lp.protocol != "tcp" && lp.protocol != "udp") {
      return base::InvalidArgument(fmt::format("unknown protocol {}", base::strings::Quote(lp.protocol)));
    }
    UNICORV_ASSIGN_OR_RETURN(auto c, util::iptables::OpenLocalPort(lp));
    UNICORV_V(3)("Opened local port {}", lp.String());
    return c;
  }
};

// Opens the pod's host ports, all or nothing.
base::Status OpenHostports(PortOpener& opener, const PodPortMapping& pod, PortMap& held) {
  // New sockets gather here and reach `held` only when all of them are open, so the clean-up below
  // closes this call's sockets and not those held from before.
  PortMap opened;
  for (const auto& pm : pod.PortMappings) {
    // Zero means the container port has no host port.
    if (pm.HostPort <= 0) continue;
    Key k = KeyOf(pm);
    auto c = opener.OpenLocalPort(LocalPort{FullName(pod), k.ip, k.port, k.protocol});
    if (!c.ok()) {
      // A failed close is only logged; the caller gets the error of the open that failed, with its
      // status code.
      for (auto& [ok, oc] : opened) {
        if (auto st = oc->Close(); !st.ok()) {
          base::LogError("Cannot clean up hostport {} for pod {}: {}", ok.port, FullName(pod), st.message());
        }
      }
      return base::Status(c.status().code(), fmt::format("cannot open hostport {} for pod {}: {}", pm.HostPort,
                                                         FullName(pod), c.status().message()));
    }
    opened[k] = *c;
  }
  for (auto& [k, c] : opened) held[k] = c;
  return base::OkStatus();
}

// Sets up what the per-pod chains hang from. The chain comes first, as the rules after it jump
// there. The first failure returns and leaves the earlier steps in place.
base::Status EnsureChains(ipt::Interface& iptables, const std::string& nat_iface) {
  UNICORV_V(4)("Ensuring corvlet hostport chains");
  if (auto r = iptables.EnsureChain(ipt::kTableNAT, kHostportsChain); !r.ok()) {
    return base::Status(r.status().code(), fmt::format("Failed to ensure that {} chain {} exists: {}", ipt::kTableNAT,
                                                       kHostportsChain, r.status().message()));
  }
  // PREROUTING sees packets that arrive at the host, OUTPUT those the host itself sends; both are
  // needed to reach a host port from either side. The LOCAL match leaves packets for other hosts
  // alone.
  for (const char* chain : {ipt::kChainOutput, ipt::kChainPrerouting}) {
    auto r = iptables.EnsureRule(ipt::RulePosition::kAppend, ipt::kTableNAT, chain,
                                 {"-m", "comment", "--comment", "corv hostport portals", "-m", "addrtype",
                                  "--dst-type", "LOCAL", "-j", kHostportsChain});
    if (!r.ok()) {
      return base::Status(r.status().code(), fmt::format("Failed to ensure that {} chain {} jumps to {}: {}",
                                                         ipt::kTableNAT, chain, kHostportsChain, r.status().message()));
    }
  }
  auto r = iptables.EnsureRule(ipt::RulePosition::kAppend, ipt::kTableNAT, ipt::kChainPostrouting,
                               {"-m", "comment", "--comment", "SNAT for localhost access to hostports", "-o",
                                nat_iface, "-s", "127.0.0.0/8", "-j", "MASQUERADE"});
  if (!r.ok()) {
    return base::Status(r.status().code(), fmt::format("Failed to ensure that {} chain {} jumps to MASQUERADE: {}",
                                                       ipt::kTableNAT, ipt::kChainPostrouting, r.status().message()));
  }
  return base::OkStatus();
}

// The dispatch, mark and translate lines of one mapping.
void WriteMappingRules(std::string* rules, const std::string& dispatch, const std::string& chain,
                       const std::string& full_name, const std::string& pod_ip, const PortMapping& pm) {
  const std::string p = Lower(pm.Protocol);
  // The quotes belong to the text: iptables-restore splits its input into words, and the comment
  // has spaces. EnsureChains passes its arguments as separate strings and needs none.
  const std::string comment = fmt::format("\"{} hostport {}\"", full_name, pm.HostPort);
  // `dispatch` is "-A" to add at the end of the shared chain or "-I" to put the rule at its head.
  // For port 8080 over TCP the line ends in "-m tcp -p tcp --dport 8080 -j" and the mapping's own
  // chain.
  std::vector<std::string> d = {dispatch, kHostportsChain, "-m", "comment", "--comment", comment, "-m", p, "-p", p,
                                "--dport", std::to_string(pm.HostPort)};
  if (!pm.HostIP.empty()) d.insert(d.end(), {"-d", pm.HostIP});
  d.insert(d.end(), {"-j", chain});
  WriteLine(rules, d);
  // Covers a pod that reaches itself through its own host port: its packets are marked for
  // masquerading. This must stand before the DNAT rule, which ends the walk through the chain. The
  // target chain must already exist, as EnsureChains does not make it.
  WriteLine(rules, {"-A", chain, "-m", "comment", "--comment", comment, "-s", pod_ip, "-j", kMarkMasqChain});
  WriteLine(rules, {"-A", chain, "-m", "comment", "--comment", comment, "-m", p, "-p", p, "-j", "DNAT",
                    fmt::format("--to-destination={}:{}", pod_ip, pm.ContainerPort)});
}

// `chains` starts with the "*nat" line and `rules` ends with "COMMIT", so joining them in this
// order makes one complete table. Without the flush, chains not named in the text stay as they
// are; a user chain that is named gets emptied and then filled from the rules.
base::Status Restore(ipt::Interface& iptables, const std::string& chains, const std::string& rules) {
  std::string data = chains + rules;
  UNICORV_V(3)("Restoring iptables rules: {}", data);
  auto st = iptables.RestoreAll(data, ipt::FlushFlag::kNoFlush, ipt::RestoreCountersFlag::kRestoreCounters);
  if (!st.ok()) return base::Status(st.code(), "Failed to execute iptables-restore: " + st.message());
  return base::OkStatus();
}

// False for text that does not parse as well as for an address with no IPv4 form, such as fd00::1.
bool IsV4(const std::string& ip) {
  auto parsed = machinery::util::net::ParseIP(ip);
  return parsed && machinery::util::net::To4(*parsed).has_value();
}

// Where one syncer mapping points: the pod by full name and its address.
struct Target {
  // Points into the caller's pod list, so a Target must not outlive that list.
  const PortMapping* pm;
  std::string full_name, ip;
};

// Every mapping with a host port of the pods not on the host network; a pod
// without an IPv4 address, on the host network or not, fails the lot.
base::Result<std::vector<Target>> GatherAllHostports(const std::vector<PodPortMapping>& active) {
  // All pods are checked before anything is collected, so one bad address stops the sync while the
  // rules are still untouched.
  for (const auto& pod : active) {
    if (!IsV4(pod.IP)) return base::InvalidArgument(fmt::format("Invalid or missing pod {} IP", FullName(pod)));
  }
  std::vector<Target> targets;
  for (const auto& pod : active) {
    if (pod.HostNetwork) continue;
    for (const auto& pm : pod.PortMappings) {
      if (pm.HostPort != 0) targets.push_back({&pm, FullName(pod), pod.IP});
    }
  }
  return targets;
}

// The rule lines that name none of `chains`.
std::vector<std::string> FilterRules(const std::vector<std::string>& rules, const std::vector<std::string>& chains) {
  std::vector<std::string> out;
  for (const auto& r : rules) {
    // Looks for the name anywhere in the line, which catches both the rules inside a chain ("-A"
    // and the name) and the dispatch rules that jump to it ("-j" and the name). Both must go
    // before the chain can be deleted.
    bool mentions =
        std::any_of(chains.begin(), chains.end(), [&](const std::string& c) { return r.find(c) != std::string::npos; });
    if (!mentions) out.push_back(r);
  }
  return out;
}

void FilterChains(std::map<ipt::Chain, std::string>& chains, const std::vector<std::string>& drop) {
  for (const auto& c : drop) chains.erase(c);
}

// Works from the complete list on each call: a host-port chain not derived from that list is
// removed. Only held_ carries over between calls.
class Syncer final : public HostportSyncer {
 public:
  Syncer(ipt::Interface& iptables, std::shared_ptr<PortOpener> opener) : ipt_(iptables), opener_(std::move(opener)) {}

  base::Status OpenPodHostportsAndSync(const PodPortMapping& pod, const std::string& nat_iface,
                                       std::vector<PodPortMapping> active) override {
    // If the sync below fails, these sockets stay in held_; the next sync that succeeds closes
    // those its list no longer uses.
    UNICORV_RETURN_IF_ERROR(OpenHostports(*opener_, pod, held_));
    bool listed = std::any_of(active.begin(), active.end(), [&](const PodPortMapping& p) {
      return p.Namespace == pod.Namespace && p.Name == pod.Name;
    });
    // Without this the sync would leave out the new pod's rules and close the sockets just opened
    // for it.
    if (!listed) active.push_back(pod);
    return SyncHostports(nat_iface, active);
  }

  base::Status SyncHostports(const std::string& nat_iface, const std::vector<PodPortMapping>& active) override {
    const auto start = std::chrono::steady_clock::now();
    // Logs from its destructor, so the time is reported on every return, the failing ones
    // included.
    struct Done {
      std::chrono::steady_clock::time_point start;
      ~Done() {
        const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        UNICORV_V(4)("syncHostportsRules took {}", machinery::apis::meta::v1::Duration{took.count()}.String());
      }
    } done{start};
    UNICORV_ASSIGN_OR_RETURN(std::vector<Target> targets, GatherAllHostports(active));
    // Only logged, because the restore below declares the host-ports chain itself and can still
    // bring the per-pod chains up to date.
    if (auto st = EnsureChains(ipt_, nat_iface); !st.ok()) base::LogError("{}", st.message());
    std::string saved;
    std::map<ipt::Chain, std::string> existing;
    // `existing` then stays empty: each chain gets a fresh line, and stale chains are not found
    // and so remain until a later sync.
    if (auto st = ipt_.SaveInto(ipt::kTableNAT, &saved); !st.ok()) {
      base::LogError("Failed to execute iptables-save, syncing all rules: {}", st.message());
    } else {
      existing = ipt::GetChainLines(ipt::kTableNAT, saved);
    }
    // Reuses a chain's saved line, and with it the saved counters, and makes a new line only for a
    // chain the table lacks.
    auto decl = [&](const std::string& chain) {
      auto it = existing.find(chain);
      return it != existing.end() ? it->second : ipt::MakeChainLine(chain);
    };
    std::string chains = "*nat\n", rules;
    // Declaring the chain empties it, so old dispatch rules vanish and the loop below writes the
    // current ones.
    WriteLine(&chains, {decl(kHostportsChain)});
    std::set<std::string> activeChains;
    for (const auto& t : targets) {
      const std::string x = HostportChainName(*t.pm, t.full_name);
      // insert() reports whether the name is new, so a chain is declared once even if several
      // mappings yield its name.
      if (activeChains.insert(x).second) WriteLine(&chains, {decl(x)});
      WriteMappingRules(&rules, "-A", x, t.full_name, t.ip, *t.pm);
    }
    // What is left with the prefix belongs to no current mapping. The chain is declared first,
    // since that empties it, and only an empty chain without references can be deleted. The shared
    // chain "CORV-HOSTPORTS" does not begin with "CORV-HP-" and is passed over.
    for (const auto& [chain, line] : existing) {
      if (activeChains.contains(chain) || !chain.starts_with(kHostportChainPrefix)) continue;
      WriteLine(&chains, {line});
      WriteLine(&rules, {"-X", chain});
    }
    WriteLine(&rules, {"COMMIT"});
    UNICORV_RETURN_IF_ERROR(Restore(ipt_, chains, rules));
    // Runs only after a successful restore; if that fails, the old rules and their sockets both
    // stay.
    CleanupHostportMap(targets);
    return base::OkStatus();
  }

 private:
  // Closes every held port no mapping of `targets` uses any more; a close
  // that fails still drops the port.
  void CleanupHostportMap(const std::vector<Target>& targets) {
    std::set<Key> keep;
    // Compares by port, protocol and address, not by pod, so a socket stays open when its mapping
    // moves to another pod in the list.
    for (const auto& t : targets) keep.insert(KeyOf(*t.pm));
    for (auto it = held_.begin(); it != held_.end();) {
      if (keep.contains(it->first)) {
        ++it;
        continue;
      }
      (void)it->second->Close();
      UNICORV_V(3)("Closed local port {}", it->first.String());
      // erase() returns the next element; the log line above has to come first because it reads
      // the entry being erased.
      it = held_.erase(it);
    }
  }

  ipt::Interface& ipt_;
  std::shared_ptr<PortOpener> opener_;
  // Filled by OpenPodHostportsAndSync alone. SyncHostports writes rules for each listed mapping
  // but opens no socket.
  PortMap held_;
};

// Changes one pod at a time by reading the table, editing it and restoring it. mu_ is held over
// the whole sequence, since two interleaved calls could each write back a table without the
// other's pod.
class Manager final : public HostPortManager {
 public:
  Manager(ipt::Interface& iptables, std::shared_ptr<PortOpener> opener) : ipt_(iptables), opener_(std::move(opener)) {}

  base::Status Add(const std::string& id, const PodPortMapping* pod, const std::string& nat_iface) override {
    if (!pod || pod->HostNetwork) return base::OkStatus();
    auto mappings = WithHostPorts(*pod);
    if (mappings.empty()) return base::OkStatus();
    // Checked after the early returns, so a pod without host ports needs no address.
    if (!IsV4(pod->IP)) return base::InvalidArgument(fmt::format("invalid or missing IP of pod {}", FullName(*pod)));
    UNICORV_RETURN_IF_ERROR(EnsureChains(ipt_, nat_iface));
    base::MutexLock l(mu_);
    // Sockets come before rules, so a port that is already taken fails the call before any rule of
    // this pod is written.
    UNICORV_RETURN_IF_ERROR(OpenHostports(*opener_, *pod, held_));
    if (auto st = WriteRules(id, *pod, mappings); !st.ok()) {
      // Closes the sockets again, so that a later Add can open them, and reports both failures
      // together.
      return errors::NewAggregate({st, CloseHostports(mappings)}).ToStatus();
    }
    // Recorded last, so Reapply deals only with pods whose Add succeeded. The pod is copied, so
    // the caller's object need not live on.
    active_[id] = {*pod, nat_iface};
    return base::OkStatus();
  }

  // After the host firewall dropped every rule: the chains and rules of each
  // pod added and not removed, on the ports still held.
  void Reapply() {
    base::MutexLock l(mu_);
    for (const auto& [id, a] : active_) {
      base::Status st = EnsureChains(ipt_, a.nat_iface);
      if (st.ok()) st = WriteRules(id, a.pod, WithHostPorts(a.pod));
      // One pod's failure is logged and the loop goes on, so it does not cost the others their
      // rules.
      if (!st.ok()) base::LogError("Failed to restore the host ports of pod {}: {}", FullName(a.pod), st.message());
    }
  }

  base::Status Remove(const std::string& id, const PodPortMapping* pod) override {
    if (!pod || pod->HostNetwork) return base::OkStatus();
    auto mappings = WithHostPorts(*pod);
    if (mappings.empty()) return base::OkStatus();
    base::MutexLock l(mu_);
    UNICORV_ASSIGN_OR_RETURN(auto state, Existing());
    std::vector<std::string> gone;
    for (const auto* pm : mappings) {
      // Lists the names of both forms, the manager's from the id and the syncer's from the pod's
      // full name, so chains of either kind are removed.
      gone.push_back(GetHostportChain(id, *pm));
      gone.push_back(HostportChainName(*pm, FullName(*pod)));
    }
    std::string chains = "*nat\n", rules;
    // The chains to be deleted are declared here too, which empties them; the rules of the
    // remaining pods are then written back below.
    for (const auto& [chain, line] : state.chains) WriteLine(&chains, {line});
    for (const auto& r : FilterRules(state.rules, gone)) WriteLine(&rules, {r});
    for (const auto& c : gone) {
      // "-X" for a chain the table does not have would make the whole restore fail.
      if (state.chains.contains(c)) WriteLine(&rules, {"-X", c});
    }
    WriteLine(&rules, {"COMMIT"});
    UNICORV_RETURN_IF_ERROR(Restore(ipt_, chains, rules));
    // Reached only if the restore succeeded. After a failure the pod is still recorded and its
    // ports are still held, so Remove can be called again.
    active_.erase(id);
    return CloseHostports(mappings);
  }

 private:
  struct Active {
    PodPortMapping pod;
    std::string nat_iface;
  };

  // The pod's chains and rules in one restore, the other pods' kept.
  base::Status WriteRules(const std::string& id, const PodPortMapping& pod,
                          const std::vector<const PortMapping*>& mappings) REQUIRES(mu_) {
    // Read anew on each call, so when Reapply goes from pod to pod, the rules it has just written
    // for one are kept by the next.
    UNICORV_ASSIGN_OR_RETURN(auto state, Existing());
    std::string chains = "*nat\n", rules;
    std::vector<std::string> fresh;
    for (const auto* pm : mappings) {
      const std::string x = GetHostportChain(id, *pm);
      fresh.push_back(x);
      WriteLine(&chains, {ipt::MakeChainLine(x)});
      // "-I" puts each dispatch rule at the head, so mappings a and b end up as b, a, and the
      // other pods' rules, appended further down, follow them.
      WriteMappingRules(&rules, "-I", x, FullName(pod), pod.IP, *pm);
    }
    // These chains are declared above with fresh lines, so their saved lines are dropped to avoid
    // declaring them twice.
    FilterChains(state.chains, fresh);
    for (const auto& [chain, line] : state.chains) WriteLine(&chains, {line});
    // The filter drops this pod's own earlier rules, so writing the same pod again does not double
    // them.
    for (const auto& r : FilterRules(state.rules, fresh)) WriteLine(&rules, {r});
    WriteLine(&rules, {"COMMIT"});
    return Restore(ipt_, chains, rules);
  }

  struct State {
    std::map<ipt::Chain, std::string> chains;
    // Kept in saved order, so writing them back preserves the order of the dispatch rules.
    std::vector<std::string> rules;
  };

  // The pointers refer into `pod`, which must outlive the result and keep its mappings unchanged.
  static std::vector<const PortMapping*> WithHostPorts(const PodPortMapping& pod) {
    std::vector<const PortMapping*> out;
    for (const auto& pm : pod.PortMappings) {
      if (pm.HostPort > 0) out.push_back(&pm);
    }
    return out;
  }

  base::Result<State> Existing() {
    std::string saved;
    if (auto st = ipt_.SaveInto(ipt::kTableNAT, &saved); !st.ok()) {
      return base::Status(st.code(), "failed to execute iptables-save: " + st.message());
    }
    State s;
    for (auto& [chain, line] : ipt::GetChainLines(ipt::kTableNAT, saved)) {
      if (chain.starts_with(kHostportsChain) || chain.starts_with(kHostportChainPrefix)) s.chains[chain] = line;
    }
    size_t i = 0;
    while (i < saved.size()) {
      size_t nl = saved.find('\n', i);
      std::string line = saved.substr(i, nl == std::string::npos ? std::string::npos : nl - i);
      // A last line without a newline is still taken; moving to the end of the text then stops the
      // loop.
      i = nl == std::string::npos ? saved.size() : nl + 1;
      // Tests the chain a rule is in, not its target. The jumps from OUTPUT and PREROUTING are
      // therefore left out; those chains are not declared, so appending the jumps again would
      // double them.
      if (line.starts_with(std::string("-A ") + kHostportChainPrefix) ||
          line.starts_with(std::string("-A ") + kHostportsChain)) {
        s.rules.push_back(std::move(line));
      }
    }
    return s;
  }

  base::Status CloseHostports(const std::vector<const PortMapping*>& mappings) REQUIRES(mu_) {
    std::vector<errors::Error> errs;
    for (const auto* pm : mappings) {
      Key k = KeyOf(*pm);
      auto it = held_.find(k);
      // A mapping whose port is not held is no error, which lets Remove run for a pod this manager
      // never added.
      if (it == held_.end()) continue;
      UNICORV_V(2)("Closing host port {}", k.String());
      if (auto st = it->second->Close(); !st.ok()) {
        errs.emplace_back(base::UnknownError(fmt::format("failed to close host port {}: {}", k.String(), st.message())));
        // The entry stays when its close fails, unlike in the syncer, and the loop goes on to the
        // other ports.
        continue;
      }
      held_.erase(it);
    }
    return errors::NewAggregate(errs).ToStatus();
  }

  ipt::Interface& ipt_;
  std::shared_ptr<PortOpener> opener_;
  base::Mutex mu_;
  PortMap held_ GUARDED_BY(mu_);
  // Pods by the id given to Add, in the form Reapply needs to rebuild their rules.
  std::map<std::string, Active> active_ GUARDED_BY(mu_);
};

// The manager a caller holds; the runner's reload function reaches the
// manager only while the caller still has it.
class ManagerHandle final : public HostPortManager {
 public:
  explicit ManagerHandle(std::shared_ptr<Manager> m) : m_(std::move(m)) {}
  base::Status Add(const std::string& id, const PodPortMapping* pod, const std::string& nat_iface) override {
    return m_->Add(id, pod, nat_iface);
  }
  base::Status Remove(const std::string& id, const PodPortMapping* pod) override { return m_->Remove(id, pod); }

 private:
  // The lasting strong reference: when the handle is destroyed, the reload function's weak pointer
  // expires.
  std::shared_ptr<Manager> m_;
};

std::shared_ptr<PortOpener> OrReal(std::shared_ptr<PortOpener> o) {
  return o ? std::move(o) : std::make_shared<RealOpener>();
}

}  // namespace

PodPortMapping ConstructPodPortMapping(const api::v1::Pod& pod, const std::string& ip) {
  // Ports without a host port are copied as well; the syncer and the manager filter them out
  // themselves.
  PodPortMapping out{pod.ObjectMeta.Namespace, pod.ObjectMeta.Name, {}, pod.Spec.HostNetwork, ip};
  for (const auto& c : pod.Spec.Containers) {
    for (const auto& p : c.Ports) out.PortMappings.push_back({p.Name, p.HostPort, p.ContainerPort, p.Protocol, p.HostIP});
  }
  return out;
}

std::string HostportChainName(const PortMapping& pm, const std::string& pod_full_name) {
  // The address enters only when there is one, so chains of mappings
  // without one keep their names.
  return std::string(kHostportChainPrefix) + HashParts({PortChar(pm.HostPort), pm.Protocol, pod_full_name, pm.HostIP});
}

std::string GetHostportChain(const std::string& id, const PortMapping& pm) {
  // The id comes first and the pod's name is absent, so one mapping has different chains here and
  // in HostportChainName. Remove must be given the same id, port, protocol spelling and address as
  // Add, or it computes another name.
  return std::string(kHostportChainPrefix) + HashParts({id, PortChar(pm.HostPort), pm.Protocol, pm.HostIP});
}

std::unique_ptr<HostportSyncer> NewHostportSyncer(util::iptables::Interface& iptables, std::shared_ptr<PortOpener> opener) {
  return std::make_unique<Syncer>(iptables, OrReal(std::move(opener)));
}

std::unique_ptr<HostPortManager> NewHostportManager(util::iptables::Interface& iptables,
                                                    std::shared_ptr<PortOpener> opener) {
  auto m = std::make_shared<Manager>(iptables, OrReal(std::move(opener)));
  // Captures a weak pointer because the runner keeps this function; a shared one would hold the
  // manager after its handle is gone. lock() keeps it alive while Reapply runs.
  iptables.AddReloadFunc([weak = std::weak_ptr<Manager>(m)] {
    if (auto live = weak.lock()) live->Reapply();
  });
  return std::make_unique<ManagerHandle>(std::move(m));
}

}  // namespace unicorv::pkg::corvlet::network::hostport
