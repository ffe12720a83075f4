/*
 * Connects pods to a Linux bridge by running the CNI bridge, host-local and loopback programs, and
 * adds what those leave out: masquerading, traffic shaping, host ports and a fixed bridge MAC
 * address. Init prepares the tools and the loopback list; a pod CIDR event then builds the bridge
 * list, and until it has come set-up and tear-down are refused. Set-up reads the pod's address
 * from the bridge result and keeps it in a map shared with tear-down, status queries and host port
 * syncs. One mutex is held for a whole set-up or tear-down, so pods are handled one at a time. A
 * failed set-up is torn down again.
 */
#include "pkg/corvlet/network/corvnet/corvnet.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/util/errors/errors.h"
#include "machinery/util/net/ip.h"
#include "pkg/corvlet/network/cni/cni.h"
#include "pkg/corvlet/network/libcni/libcni.h"
#include "pkg/corvlet/network/hostport/hostport.h"
#include "pkg/util/bandwidth/shaper.h"
#include "pkg/util/dbus/dbus.h"
#include "pkg/util/ebtables/ebtables.h"

namespace unicorv::pkg::corvlet::network::corvnet {
namespace {

using base::strings::Quote;
namespace errors = ::unicorv::machinery::util::errors;
namespace net = ::unicorv::machinery::util::net;
namespace ipt = ::unicorv::pkg::util::iptables;

namespace fs = std::filesystem;

// Used when Init is given no MTU and no suitable interface is found.
constexpr int kFallbackMTU = 1460;

// Text of nothing but blanks gives "", so the subtraction below never works with npos. " abc\n"
// gives "abc".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}
constexpr char kDedupChain[] = "CORV-DEDUP";
constexpr char kLoopbackConfig[] = "{\n  \"cniVersion\": \"0.1.0\",\n  \"name\": \"corvnet-loopback\",\n  \"type\": \"loopback\"\n}";

// What a CNI call runs with, for its log line:
// "{ContainerID:abc NetNS:/proc/1/ns/net IfName:eth0 Args:[]}".
std::string RuntimeConfText(const cni::RuntimeConf& rt) {
  // The doubled braces in the format below print as single ones, and the arguments are joined with
  // spaces.
  std::vector<std::string> args;
  for (const auto& [k, v] : rt.Args) args.push_back(k + "=" + v);
  return fmt::format("{{ContainerID:{} NetNS:{} IfName:{} Args:[{}]}}", rt.ContainerID, rt.NetNS, rt.IfName,
                     fmt::join(args, " "));
}

// The smallest MTU of an up interface that is neither loopback nor
// point-to-point.
base::Result<std::pair<std::string, int>> FindMinMTU() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::ErrnoStatus(errno, "getifaddrs");
  // The socket carries no traffic; the MTU ioctl just needs some socket descriptor. If it cannot
  // be opened, each interface is skipped below and the search ends in NotFound.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::string name;
  // A start value above real MTUs; if it is still there after the loop, nothing was found.
  int mtu = 999999;
  std::set<std::string> seen;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs lists an interface once per address, so the name comes up several times; only its
    // first entry is looked at.
    if (!seen.insert(i->ifa_name).second) continue;
    unsigned flags = i->ifa_flags;
    if (!(flags & IFF_UP) || (flags & (IFF_LOOPBACK | IFF_POINTOPOINT))) continue;
    ifreq r{};
    std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", i->ifa_name);
    if (fd < 0 || ::ioctl(fd, SIOCGIFMTU, &r) != 0) continue;
    // With eth0 at 1500 and eth1 at 1400 the result is eth1 and 1400, so packets sized for the
    // bridge fit whichever of the two they leave by. On a tie the first one stays.
    if (r.ifr_mtu < mtu) mtu = r.ifr_mtu, name = i->ifa_name;
  }
  if (fd >= 0) ::close(fd);
  ::freeifaddrs(list);
  // The limit applies to the minimum alone: with MTUs of 1500 and 500 the search fails rather than
  // taking 1500, and the caller uses its fallback.
  if (name.empty() || mtu < 576 || mtu >= 999999) {
    return base::NotFound(fmt::format("no suitable interface: {}", kBridgeName));
  }
  return std::pair{name, mtu};
}

class Corvnet final : public NetworkPlugin {
 public:
  // Tools already present in the options are kept, so a caller can supply its own. The executor is
  // settled first, because the iptables wrapper is built on it, and the host port objects come
  // last, because they are built on iptables.
  explicit Corvnet(Options o) : o_(std::move(o)) {
    if (!o_.exec) o_.exec = util::exec::New();
    // The host ports' chains come back after a host firewall reload.
    if (!o_.iptables) o_.iptables = ipt::New(*o_.exec, util::dbus::New(), ipt::Protocol::kIPv4);
    if (!o_.sysctl) o_.sysctl = util::sysctl::New();
    manager_ = hostport::NewHostportManager(*o_.iptables);
    syncer_ = hostport::NewHostportSyncer(*o_.iptables);
  }

  base::Status Init(Host* host, const std::string& hairpin_mode, const std::string& non_masquerade_cidr,
                    int mtu) override {
    // These members are set without the lock, and the pod methods use them unchecked, so Init has
    // to finish before any pod call or event. The host is not owned and must outlive the plug-in.
    host_ = host;
    hairpin_ = hairpin_mode;
    non_masq_ = non_masquerade_cidr;
    // Programs are looked for in cni_dir first and then in vendor_dir. The empty string is the
    // cache directory, so no ADD result is kept for DEL.
    cni_ = std::make_unique<cni::CNIConfig>(std::vector<std::string>{o_.cni_dir, o_.vendor_dir}, o_.exec, "",
                                            o_.plugin_timeout);
    // A given MTU wins; 0 asks for detection.
    if (mtu != 0) {
      mtu_ = mtu;
    } else if (auto m = FindMinMTU(); m.ok()) {
      UNICORV_V(5)("Using interface {} MTU {} as bridge MTU", m->first, m->second);
      mtu_ = m->second;
    } else {
      base::LogWarning("Failed to find default bridge MTU, using {}: {}", kFallbackMTU, m.status().message());
      mtu_ = kFallbackMTU;
    }
    (void)o_.exec->Command("modprobe", {"br-netfilter"})->CombinedOutput();
    // The kernel offers this setting only once br_netfilter is loaded, hence the modprobe before
    // it. With the setting off, traffic between ports of the bridge bypasses iptables and is not
    // translated there. A failure is logged and does not stop Init.
    if (auto st = o_.sysctl->SetSysctl(kBridgeCallIPTablesSysctl, 1); !st.ok()) {
      base::LogWarning("can't set sysctl {}: {}", kBridgeCallIPTablesSysctl, st.message());
    }
    // The single loopback configuration is wrapped into a list, as AddNetworkList takes lists;
    // name and version are repeated at the list level.
    auto lo = cni::ConfListFromBytes(std::string("{\"name\": \"corvnet-loopback\", \"cniVersion\": \"0.1.0\", \"plugins\": [") +
                                     kLoopbackConfig + "]}");
    if (!lo.ok()) return base::Status(lo.status().code(), "Failed to generate loopback config: " + lo.status().message());
    lo_ = std::move(*lo);
    // GetPodNetworkStatus needs nsenter to read an address inside a sandbox, so its absence is
    // reported here and not at the first query.
    auto ns = o_.exec->LookPath("nsenter");
    if (!ns.ok()) return base::Status(ns.status().code(), "Failed to find nsenter binary: " + ns.status().message());
    nsenter_ = *ns;
    // Unlike after a set-up or tear-down, where it is only logged, a failure to write the rule
    // makes Init fail.
    return EnsureMasqRule();
  }

  // Takes the first usable pod CIDR and ignores later ones. A CIDR that is rejected leaves bridge_
  // unset, so a following event gets another try.
  void Event(const std::string& name, const std::map<std::string, std::string>& details) override {
    if (name != kPodCIDRChangeEvent) return;
    base::MutexLock l(mu_);
    auto it = details.find(kPodCIDRDetailKey);
    if (it == details.end()) {
      base::LogWarning("{} event didn't contain pod CIDR", kPodCIDRChangeEvent);
      return;
    }
    if (bridge_) {
      base::LogWarning("Ignoring subsequent pod CIDR update to {}", it->second);
      return;
    }
    UNICORV_V(5)("PodCIDR is set to {}", Quote(it->second));
    auto c = net::ParseCIDR(it->second);
    base::Status st;
    if (!c.ok()) {
      st = c.status();
    } else if (!c->net.ipv4) {
      st = base::InvalidArgument("the pod CIDR must be IPv4");
    } else {
      auto b = net::To4(c->net.ip)->to_bytes();
      b[3] = static_cast<unsigned char>(b[3] + 1);
      std::string gw = boost::asio::ip::address_v4(b).to_string();
      // The default store is passed as empty, which leaves dataDir out of the configuration, so
      // host-local uses its own default directory.
      const std::string data_dir = o_.address_store == kAddressStore ? "" : o_.address_store;
      // The pod's bridge port hairpins in promiscuous-bridge mode too: a
      // pod reaching itself through its Service is translated on the bridge
      // and must go back out of the port it came in. The promiscuous copy
      // that mode relied on instead is passed up without its connection
      // tracking by current kernels, so it is never translated back; the
      // dedup rules drop it.
      const bool hairpin = hairpin_ == "hairpin-veth" || hairpin_ == "promiscuous-bridge";
      // The whole CIDR goes in as the subnet; host-local hands out the pod addresses from it.
      std::string text = BridgeConfig(mtu_, hairpin, it->second, gw, data_dir);
      UNICORV_V(2)("CNI network config set to {}", text);
      auto conf = cni::ConfFromBytes(text);
      pod_cidr_ = it->second;
      gateway_ = gw;
      prefix_ = c->net.prefix;
      if (conf.ok()) {
        auto list = cni::ConfListFromConf(*conf);
        if (list.ok()) {
          bridge_ = std::move(*list);
          // Set after bridge_, with release order, and read by Status with acquire order. Status
          // looks at the flag alone, never at bridge_, which needs the lock.
          configured_.store(true, std::memory_order_release);
          UNICORV_V(5)("CNI network config:\n{}", text);
          // A bridge left from a run with another CIDR would keep its old gateway address beside
          // the new one.
          ClearBridgeAddressesExcept(c->net);
          return;
        }
        st = list.status();
      } else {
        st = conf.status();
      }
    }
    base::LogWarning("Failed to generate CNI network config: {}", st.message());
  }

  std::string Name() const override { return kPluginName; }
  // Tells callers that the plug-in applies the pods' bandwidth limits itself.
  std::set<int> Capabilities() const override { return {kShapingCapability}; }

  // Without the plug-in's lock: a status query never waits for a set-up
  // (CNI programs, tc, iptables) of another pod.
  base::Status Status() override { return StatusOf(configured_.load(std::memory_order_acquire)); }

  // For callers that already hold the lock and can look at bridge_ itself.
  base::Status StatusLocked() REQUIRES(mu_) { return StatusOf(bridge_.has_value()); }

  // The programs are looked for again at each query, so the status recovers once they are
  // installed, without a restart.
  base::Status StatusOf(bool configured) const {
    if (!configured) return base::FailedPrecondition("Corvnet does not have netConfig. This is most likely due to lack of PodCIDR");
    return CheckCNIPlugin();
  }

  // The three plug-ins all in the first directory, else all in the vendor's.
  base::Status CheckCNIPlugin() const {
    // The directories are not combined: with bridge in one and host-local and loopback in the
    // other, the check fails.
    if (!AllIn(o_.cni_dir) && !AllIn(o_.vendor_dir)) {
      return base::NotFound(fmt::format("could not locate corvnet required CNI plugins [bridge host-local loopback] at {} or {}",
                                        Quote(o_.cni_dir), Quote(o_.vendor_dir)));
    }
    return base::OkStatus();
  }

  base::Status SetUpPod(const std::string& ns, const std::string& name, const ContainerID& id,
                        const std::map<std::string, std::string>& annotations) override {
    base::MutexLock l(mu_);
    // Declared after the lock, so it starts timing once the lock is held and logs before it is
    // released: waiting behind another pod is not counted.
    TookLine took{"SetUpPod", ns, name};
    return SetUpLocked(ns, name, id, annotations);
  }

  base::Status TearDownPod(const std::string& ns, const std::string& name, const ContainerID& id) override {
    base::MutexLock l(mu_);
    TookLine took{"TearDownPod", ns, name};
    if (!bridge_) return base::FailedPrecondition("Corvnet needs a PodCIDR to tear down pods");
    // The address may be unknown, for example after a restart, as the map lives in memory.
    // Teardown then gets "" and skips the shaper.
    auto it = pod_ips_.find(id);
    auto st = Teardown(ns, name, id, it == pod_ips_.end() ? "" : it->second);
    if (st.ok()) {
      // The pod is already gone at this point, so a failure here is logged and the tear-down still
      // succeeds.
      if (auto m = EnsureMasqRule(); !m.ok()) base::LogError("Failed to ensure MASQ rule: {}", m.message());
    }
    return st;
  }

  base::Result<std::optional<PodNetworkStatus>> GetPodNetworkStatus(const std::string&, const std::string&,
                                                                     const ContainerID& id) override {
    // Unlike Status, this waits for a set-up or tear-down in progress.
    base::MutexLock l(mu_);
    // A known address is returned without running a program. Otherwise it is read inside the
    // namespace and stored, which refills the map after a restart.
    if (auto it = pod_ips_.find(id); it != pod_ips_.end()) {
      return std::optional<PodNetworkStatus>(PodNetworkStatus{.IP = it->second});
    }
    auto netns = host_->GetNetNS(id.ID);
    if (!netns.ok()) {
      return base::Status(netns.status().code(), "Corvnet failed to retrieve network namespace path: " + netns.status().message());
    }
    if (netns->empty()) {
      // The sandbox as the CNI plug-in names it: {"docker" "abc"}.
      return base::NotFound(fmt::format("Cannot find the network namespace, skipping pod network status for container "
                                        "{{{} {}}}",
                                        Quote(id.Type), Quote(id.ID)));
    }
    UNICORV_ASSIGN_OR_RETURN(std::string ip, GetPodIP(*o_.exec, nsenter_, *netns, "eth0"));
    pod_ips_[id] = ip;
    return std::optional<PodNetworkStatus>(PodNetworkStatus{.IP = ip});
  }

 private:
  // Logs "<what> took <time> for <ns>/<name>" at verbosity 4 on every way
  // out of a set-up or tear-down, the time as a duration ("1.5ms").
  struct TookLine {
    const char* what;
    // References to the caller's strings, which must outlive this object; it is used as a local
    // variable of the call that owns them.
    const std::string& ns;
    const std::string& name;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~TookLine() {
      const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      UNICORV_V(4)("{} took {} for {}/{}", what, machinery::apis::meta::v1::Duration{took.count()}.String(), ns, name);
    }
  };

  bool AllIn(const std::string& dir) const {
    // An empty directory name counts as not found, instead of turning into a path at the root. The
    // test is for existence, not for permission to execute.
    for (const char* p : {"bridge", "host-local", "loopback"}) {
      if (dir.empty() || ::access((dir + "/" + p).c_str(), F_OK) != 0) return false;
    }
    return true;
  }

  base::Status EnsureMasqRule() {
    // With this CIDR no destination lies outside, so nothing would ever be masqueraded and no rule
    // is written.
    if (non_masq_ == "0.0.0.0/0") return base::OkStatus();
    auto r = o_.iptables->EnsureRule(ipt::RulePosition::kAppend, ipt::kTableNAT, ipt::kChainPostrouting,
                                     {"-m", "comment", "--comment", "corvnet: SNAT for outbound traffic from cluster",
                                      "-m", "addrtype", "!", "--dst-type", "LOCAL", "!", "-d", non_masq_, "-j",
                                      "MASQUERADE"});
    if (!r.ok()) {
      return base::Status(r.status().code(), fmt::format("Failed to ensure that {} chain {} jumps to MASQUERADE: {}",
                                                         ipt::kTableNAT, ipt::kChainPostrouting, r.status().message()));
    }
    return base::OkStatus();
  }

  // Removes the bridge's IPv4 addresses outside the pod CIDR.
  void ClearBridgeAddressesExcept(const net::IPNet& keep) REQUIRES(mu_) {
    auto out = o_.exec->Command("ip", {"-o", "-4", "addr", "show", "dev", kBridgeName})->CombinedOutput();
    // On a node where the bridge does not exist yet, the command fails and there is nothing to
    // remove.
    if (!out.err.ok()) return;
    size_t i = 0;
    while (i < out.bytes.size()) {
      size_t nl = out.bytes.find('\n', i);
      std::string line = out.bytes.substr(i, nl == std::string::npos ? std::string::npos : nl - i);
      i = nl == std::string::npos ? out.bytes.size() : nl + 1;
      size_t at = line.find(" inet ");
      if (at == std::string::npos) continue;
      std::string addr = line.substr(at + 6, line.find(' ', at + 6) - at - 6);
      auto c = net::ParseCIDR(addr);
      if (!c.ok() || net::IPNetEqual(&c->net, &keep)) continue;
      UNICORV_V(2)("Removing old address {} from {}", addr, kBridgeName);
      (void)o_.exec->Command("ip", {"addr", "del", addr, "dev", kBridgeName})->CombinedOutput();
    }
  }

  // ADD and DEL differ in how they treat a missing namespace: for ADD it is logged as an error,
  // for DEL it is expected, since the sandbox may be gone. Either way NetNS stays empty and the
  // CNI call goes on.
  cni::RuntimeConf RuntimeConf(const std::string& iface, const ContainerID& id, bool need_netns) {
    cni::RuntimeConf rt;
    rt.ContainerID = id.ID;
    rt.IfName = iface;
    auto netns = host_->GetNetNS(id.ID);
    if (netns.ok()) {
      rt.NetNS = *netns;
    } else if (need_netns) {
      base::LogError("Corvnet failed to retrieve network namespace path: {}", netns.status().message());
    }
    return rt;
  }

  base::Result<cni::Value> Add(const cni::NetworkConfigList& conf, const std::string& iface, const std::string& ns,
                               const std::string& name, const ContainerID& id) {
    auto rt = RuntimeConf(iface, id, true);
    UNICORV_V(3)("Adding {}/{} to '{}' with CNI '{}' plugin and runtime: {}", ns, name, conf.Name, conf.Plugins[0].Type,
                 RuntimeConfText(rt));
    auto r = cni_->AddNetworkList(conf, rt);
    if (!r.ok()) return base::Status(r.status().code(), "Error adding container to network: " + r.status().message());
    return r;
  }

  base::Status Del(const cni::NetworkConfigList& conf, const std::string& iface, const std::string& ns,
                   const std::string& name, const ContainerID& id) {
    auto rt = RuntimeConf(iface, id, false);
    UNICORV_V(3)("Removing {}/{} from '{}' with CNI '{}' plugin and runtime: {}", ns, name, conf.Name,
                 conf.Plugins[0].Type, RuntimeConfText(rt));
    auto st = cni_->DelNetworkList(conf, rt);
    if (!st.ok()) return base::Status(st.code(), "Error removing container from network: " + st.message());
    return st;
  }

  util::bandwidth::BandwidthShaper& Shaper() REQUIRES(mu_) {
    // Made on first use, because the bridge it works on is created by the first pod's bridge ADD,
    // and kept for later pods. The interface is reconciled just this once.
    if (!shaper_) {
      shaper_ = util::bandwidth::NewTCShaper(kBridgeName, o_.exec);
      (void)shaper_->ReconcileInterface();
    }
    return *shaper_;
  }

  base::Status SetUpLocked(const std::string& ns, const std::string& name, const ContainerID& id,
                           const std::map<std::string, std::string>& annotations) REQUIRES(mu_) {
    std::shared_ptr<const api::v1::Pod> pod;
    // The host port step of the legacy path needs the pod's record, so an unknown pod is refused
    // before any program runs.
    if (!host_->GetPodByName(ns, name, &pod)) return base::NotFound(fmt::format("pod {} cannot be found", Quote(name)));
    auto status = StatusLocked();
    if (!status.ok()) return base::Status(status.code(), "Corvnet cannot SetUpPod: " + status.message());
    if (auto st = Setup(ns, name, id, pod.get(), annotations); !st.ok()) {
      // The map shows how far Setup came: it has an entry only once the bridge was configured. The
      // address then goes to Teardown, so that the shaper is cleaned up too.
      auto it = pod_ips_.find(id);
      if (auto t = Teardown(ns, name, id, it == pod_ips_.end() ? "" : it->second); !t.ok()) {
        // The caller gets the error of the set-up; that of the clean-up is only logged.
        UNICORV_V(4)("Failed to clean up {}/{} after SetUpPod failure: {}", ns, name, t.message());
      }
      // A failed set-up may mean that the range has run out, so addresses held by dead sandboxes
      // are given back now, for the next try.
      if (host_->SupportsLegacyFeatures()) IpamGarbageCollection();
      return st;
    }
    if (auto m = EnsureMasqRule(); !m.ok()) base::LogError("Failed to ensure MASQ rule: {}", m.message());
    return base::OkStatus();
  }

  // Does the steps in order of dependence and stops at the first failure without undoing anything;
  // that is left to SetUpLocked.
  base::Status Setup(const std::string& ns, const std::string& name, const ContainerID& id, const api::v1::Pod* pod,
                     const std::map<std::string, std::string>& annotations) REQUIRES(mu_) {
    // The loopback result is dropped, as it holds no pod address.
    UNICORV_RETURN_IF_ERROR(Add(lo_, "lo", ns, name, id).status());
    UNICORV_ASSIGN_OR_RETURN(cni::Value result, Add(*bridge_, "eth0", ns, name, id));
    std::string ip4 = cni::ResultIPv4(result);
    if (ip4.empty()) return base::NotFound(fmt::format("CNI plugin reported no IPv4 address for container {}.", id.String()));
    auto c = net::ParseCIDR(ip4);
    if (!c.ok() || !net::To4(c->ip)) {
      return base::InvalidArgument(fmt::format("CNI plugin reported an invalid IPv4 address for container {}: {}.",
                                               id.String(), ip4));
    }
    const std::string ip = c->ip.to_string();
    // A bridge without an address of its own takes one from its ports, so it would change as pods
    // come and go, and neighbours would hold a stale one. Deriving it from the gateway keeps it
    // constant, and the dedup rules can match on it.
    UNICORV_ASSIGN_OR_RETURN(std::string mac, GenerateHardwareAddr(gateway_));
    UNICORV_V(3)("Configure {} mac address to {}", Quote(kBridgeName), mac);
    // Has to follow the bridge ADD, which creates the bridge when it is missing.
    auto set = o_.exec->Command("ip", {"link", "set", "dev", kBridgeName, "address", mac})->CombinedOutput();
    if (!set.err.ok()) {
      return base::UnknownError(fmt::format("Failed to configure {} mac address to {}: {}: {}", Quote(kBridgeName),
                                            Quote(mac), set.err.status.message(), set.bytes));
    }
    if (hairpin_ == "promiscuous-bridge") {
      auto show = o_.exec->Command("ip", {"link", "show", "dev", kBridgeName})->CombinedOutput();
      // If the state cannot be read, the mode is switched on regardless; only a failure to switch
      // it on ends the set-up.
      if (!show.err.ok() || show.bytes.find("PROMISC") == std::string::npos) {
        auto on = o_.exec->Command("ip", {"link", "set", kBridgeName, "promisc", "on"})->CombinedOutput();
        if (!on.err.ok()) {
          return base::UnknownError(fmt::format("Error setting promiscuous mode on {}: {}", kBridgeName,
                                                on.err.status.message()));
        }
      }
      // Returns no status: the pod is set up even where ebtables is missing or refuses a rule.
      SyncEbtablesDedupRules(mac);
    }
    // Recorded before shaping and host ports. A failure in either then finds the address in the
    // map during clean-up, and PodPortMappings needs it there to count this pod among the active
    // ones.
    pod_ips_[id] = ip;
    auto& shaper = Shaper();
    auto bw = util::bandwidth::ExtractPodBandwidthResources(&annotations);
    if (!bw.ok()) return base::Status(bw.status().code(), "Error reading pod bandwidth annotations: " + bw.status().message());
    // A pod without limits gets no shaper entry. With one limit set, the other is passed on as
    // absent.
    if (bw->ingress || bw->egress) {
      // A /32 covers the one pod address.
      if (auto st = shaper.ReconcileCIDR(ip + "/32", bw->egress, bw->ingress); !st.ok()) {
        return base::Status(st.code(), "Failed to add pod to shaper: " + st.message());
      }
    }
    if (host_->SupportsLegacyFeatures()) {
      // The host's pod records carry the ports; every pod's chains are
      // written again, this one's included.
      UNICORV_ASSIGN_OR_RETURN(auto active, PodPortMappings());
      // The host may know the pod without handing out a record; the mapping then carries name and
      // address but no ports.
      const hostport::PodPortMapping mine =
          pod ? hostport::ConstructPodPortMapping(*pod, ip) : hostport::PodPortMapping{ns, name, {}, false, ip};
      return syncer_->OpenPodHostportsAndSync(mine, kBridgeName, std::move(active));
    }
    // Without legacy features the ports come from the host by sandbox ID, and just this pod's
    // rules are added, not those of the other pods.
    UNICORV_ASSIGN_OR_RETURN(auto mappings, host_->GetPodPortMappings(id.ID));
    if (!mappings.empty()) {
      hostport::PodPortMapping pm{ns, name, mappings, false, ip};
      UNICORV_RETURN_IF_ERROR(manager_->Add(id.ID, &pm, kBridgeName));
    }
    return base::OkStatus();
  }

  // The live pods whose sandbox address this plug-in knows, with the ports
  // of their pod records; a pod missing any of these is left out.
  base::Result<std::vector<hostport::PodPortMapping>> PodPortMappings() REQUIRES(mu_) {
    container::Runtime* runtime = host_->GetRuntime();
    // Also covers a missing runtime: NonExitedPods turns null into an error, which returns here
    // before the loop uses the pointer.
    UNICORV_ASSIGN_OR_RETURN(auto pods, NonExitedPods(runtime));
    std::vector<hostport::PodPortMapping> out;
    for (const auto& p : pods) {
      auto id = runtime->GetPodContainerID(*p);
      if (!id.ok()) continue;
      // Both set-up and tear-down reach this with the map already updated, so a pod being set up
      // is included and one being torn down with a known address is not.
      auto it = pod_ips_.find(*id);
      if (it == pod_ips_.end() || !net::ParseIP(it->second)) continue;
      std::shared_ptr<const api::v1::Pod> record;
      if (!host_->GetPodByName(p->Namespace, p->Name, &record) || !record) continue;
      out.push_back(hostport::ConstructPodPortMapping(*record, it->second));
    }
    return out;
  }

  static base::Result<std::vector<container::PodPtr>> NonExitedPods(container::Runtime* runtime) {
    auto pods = runtime ? runtime->GetPods(true) : base::Result<std::vector<container::PodPtr>>(base::Unavailable("no runtime"));
    if (!pods.ok()) {
      return base::Status(pods.status().code(), "Failed to retrieve pods from runtime: " + pods.status().message());
    }
    std::vector<container::PodPtr> live;
    // Pods are moved out of the fetched list, which is not used afterwards.
    for (auto& p : *pods) {
      if (!PodIsExited(*p)) live.push_back(std::move(p));
    }
    return live;
  }

  // Goes through the steps even if one fails, so that one error does not leave the rest behind,
  // and returns the collected errors as one. An empty ip means that the address is not known.
  base::Status Teardown(const std::string& ns, const std::string& name, const ContainerID& id,
                        const std::string& ip) REQUIRES(mu_) {
    std::vector<errors::Error> errs;
    if (!ip.empty()) {
      UNICORV_V(5)("Removing pod IP {} from shaper", ip);
      if (auto st = Shaper().Reset(ip + "/32"); !st.ok()) {
        UNICORV_V(4)("Failed to remove pod IP {} from shaper: {}", ip, st.message());
      }
      // Erased before the host port sync below, which would otherwise write this pod's chains
      // again.
      pod_ips_.erase(id);
    }
    if (auto st = Del(*bridge_, "eth0", ns, name, id); !st.ok()) {
      // With a known address a failed DEL is only a warning and the tear-down can still succeed.
      // With an unknown one it is returned, so the caller learns that the sandbox's network may
      // still be there.
      if (!ip.empty()) {
        base::LogWarning("Failed to delete container from corvnet: {}", st.message());
      } else {
        errs.emplace_back(st);
      }
    }
    if (host_->SupportsLegacyFeatures()) {
      if (auto active = PodPortMappings(); !active.ok()) {
        errs.emplace_back(active.status());
      } else {
        // Passing the remaining active pods removes this pod's chains by leaving it out.
        errs.emplace_back(syncer_->SyncHostports(kBridgeName, *active));
      }
      return errors::NewAggregate(errs).ToStatus();
    }
    auto mappings = host_->GetPodPortMappings(id.ID);
    if (!mappings.ok()) {
      errs.emplace_back(mappings.status());
    } else if (!mappings->empty()) {
      // No address is given, as the pod may have none on record by now.
      hostport::PodPortMapping pm{ns, name, *mappings, false, ""};
      errs.emplace_back(manager_->Remove(id.ID, &pm));
    }
    return errors::NewAggregate(errs).ToStatus();
  }

  // Gives back what host-local still holds for sandboxes that no longer run.
  void IpamGarbageCollection() REQUIRES(mu_) {
    UNICORV_V(2)("Starting IP garbage collection");
    // host-local keeps one directory per network name, and "corvnet" is the name that BridgeConfig
    // writes; the two have to stay the same.
    const std::string store = o_.address_store + "/corvnet";
    std::error_code ec;
    if (!fs::is_directory(store, ec)) {
      base::LogError("Failed to list files in {}: {}", Quote(store), ec ? ec.message() : "not a directory");
      return;
    }
    container::Runtime* runtime = host_->GetRuntime();
    auto pods = NonExitedPods(runtime);
    // Without the list of live pods every address would look leaked, so nothing is released.
    if (!pods.ok()) {
      base::LogError("Failed to get pods: {}", pods.status().message());
      return;
    }
    std::set<std::string> running;
    for (const auto& pod : *pods) {
      auto id = runtime->GetPodContainerID(*pod);
      if (!id.ok()) {
        base::LogWarning("Failed to get infra containerID of {}/{}: {}", Quote(pod->Namespace), Quote(pod->Name),
                         id.status().message());
        continue;
      }
      running.insert(Trim(id->ID));
    }
    const cni::NetworkConfigList& bridge = *bridge_;  // read under mu_, which the release runs under
    ReleaseLeakedAddresses(store, running, [&](const std::string& owner) {
      // No namespace is set: the sandbox no longer runs, and the DEL is there to make host-local
      // drop the address.
      cni::RuntimeConf rt;
      rt.ContainerID = owner;
      rt.IfName = "eth0";
      return cni_->DelNetworkList(bridge, rt);
    });
  }

  void SyncEbtablesDedupRules(const std::string& mac) REQUIRES(mu_) {
    namespace eb = ::unicorv::pkg::util::ebtables;
    // On first use the chain is emptied once, so rules from an earlier run with another MAC
    // address or CIDR do not linger. A failed flush is logged and the sync goes on.
    if (!ebtables_) {
      ebtables_ = eb::New(*o_.exec);
      UNICORV_V(3)("Flushing dedup chain");
      if (auto st = ebtables_->FlushChain("filter", kDedupChain); !st.ok()) {
        base::LogError("Failed to flush dedup chain: {}", st.message());
      }
    }
    // The program's version is asked until it answers once: the answer only
    // says that ebtables is there and works, which a set-up need not ask again.
    if (!ebtables_answered_) {
      if (auto v = ebtables_->GetVersion(); !v.ok()) {
        base::LogWarning("Failed to get ebtables version. Skip syncing ebtables dedup rules: {}", v.status().message());
        return;
      }
      ebtables_answered_ = true;
    }
    UNICORV_V(3)("Filtering packets with ebtables on mac address: {}, gateway: {}, pod CIDR: {}", mac, gateway_, pod_cidr_);
    // The chain has to exist before OUTPUT can jump to it, and before rules go into it.
    if (!ebtables_->EnsureChain("filter", kDedupChain).ok()) {
      base::LogError("Failed to ensure {} chain {}", "filter", kDedupChain);
      return;
    }
    if (auto r = ebtables_->EnsureRule(eb::RulePosition::kAppend, "filter", "OUTPUT", {"-j", kDedupChain}); !r.ok()) {
      base::LogError("Failed to ensure {} chain {} jump to {} chain: {}", "filter", "OUTPUT", kDedupChain,
                     r.status().message());
      return;
    }
    // Matches IPv4 frames that carry the bridge's own MAC address as source and leave through a
    // veth port, which is where the pods are attached.
    std::vector<std::string> common = {"-p", "IPv4", "-s", mac, "-o", "veth+"};
    auto with = [&](std::vector<std::string> tail) {
      std::vector<std::string> r = common;
      r.insert(r.end(), tail.begin(), tail.end());
      return r;
    };
    if (!ebtables_->EnsureRule(eb::RulePosition::kPrepend, "filter", kDedupChain, with({"--ip-src", gateway_, "-j", "ACCEPT"})).ok()) {
      base::LogError("Failed to ensure packets from cbr0 gateway to be accepted");
      return;
    }
    if (!ebtables_->EnsureRule(eb::RulePosition::kAppend, "filter", kDedupChain, with({"--ip-src", pod_cidr_, "-j", "DROP"})).ok()) {
      base::LogError("Failed to ensure packets from podCidr but has mac address of cbr0 to get dropped.");
    }
  }

  Options o_;
  Host* host_ = nullptr;
  // The mode as given to Init. It is read when the pod CIDR arrives, for the bridge configuration,
  // and at each set-up, for promiscuous mode.
  std::string hairpin_;
  std::string non_masq_ = "10.0.0.0/8";
  int mtu_ = kFallbackMTU;
  std::string nsenter_;
  std::unique_ptr<cni::CNIConfig> cni_;
  cni::NetworkConfigList lo_;
  // Adds and removes the host ports of a single pod; used when the host has no legacy features.
  std::unique_ptr<hostport::HostPortManager> manager_;
  // Rewrites the host ports of all active pods together; used with legacy features.
  std::unique_ptr<hostport::HostportSyncer> syncer_;
  // Held across CNI programs, ip, tc and iptables calls, so a slow program delays the other pods'
  // operations.
  base::Mutex mu_;
  std::optional<cni::NetworkConfigList> bridge_ GUARDED_BY(mu_);
  std::atomic<bool> configured_{false};  // bridge_ is set (it is never replaced)
  std::string pod_cidr_ GUARDED_BY(mu_);
  // The first address of the pod CIDR; the bridge's MAC address and the ebtables ACCEPT rule are
  // derived from it.
  std::string gateway_ GUARDED_BY(mu_);
  int prefix_ GUARDED_BY(mu_) = 0;
  // Address by sandbox, without a prefix length. An entry is made by a set-up or a status query
  // and removed by the tear-down.
  std::map<ContainerID, std::string> pod_ips_ GUARDED_BY(mu_);
  std::unique_ptr<util::bandwidth::BandwidthShaper> shaper_ GUARDED_BY(mu_);
  std::unique_ptr<util::ebtables::Interface> ebtables_ GUARDED_BY(mu_);
  bool ebtables_answered_ GUARDED_BY(mu_) = false;
};

}  // namespace

// A single container or sandbox in another state, an unknown one included, makes the pod count as
// live. A pod with neither counts as exited.
bool PodIsExited(const container::Pod& pod) {
  for (const auto* list : {&pod.Containers, &pod.Sandboxes}) {
    for (const auto& c : *list) {
      if (c->State != container::kContainerStateExited) return false;
    }
  }
  return true;
}

void ReleaseLeakedAddresses(const std::string& store, const std::set<std::string>& running,
                            const std::function<base::Status(const std::string& owner)>& release) {
  std::error_code ec;
  // Given an error code, the iterator reports a missing or unreadable directory through it instead
  // of throwing.
  fs::directory_iterator it(store, ec);
  if (ec) {
    base::LogError("Failed to list files in {}: {}", Quote(store), ec.message());
    return;
  }
  // The entries are collected before anything is released, because a release deletes files from
  // the directory being listed.
  std::map<std::string, std::string> owners;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // host-local also keeps files of its own there, such as its lock; only names that are
    // addresses stand for an allocation.
    if (!net::ParseIP(name)) continue;
    // An entry that cannot be read still holds its address: it counts, with
    // no owner, so that it is released.
    auto content = base::ReadFile(it->path().string());
    if (!content.ok()) base::LogError("Failed to read file {}: {}", it->path().string(), content.status().message());
    owners[name] = content.ok() ? Trim(*content) : std::string();
  }
  // A listing cut short (the iterator ends with the error set) is no list:
  // nothing is released from it.
  if (ec) {
    base::LogError("Failed to list files in {}: {}", Quote(store), ec.message());
    return;
  }
  for (const auto& [ip, owner] : owners) {
    // The comparison is by exact ID, and the caller trims its IDs just as the owners are trimmed
    // here, so stray blanks do not make a live sandbox look gone.
    if (running.contains(owner)) continue;
    UNICORV_V(2)("Releasing IP {} allocated to {}.", Quote(ip), Quote(owner));
    // One failed release does not keep the others from being tried.
    if (auto st = release(owner); !st.ok()) base::LogError("Error while releasing IP: {}", st.message());
  }
}

std::shared_ptr<NetworkPlugin> NewPlugin(Options opts) { return std::make_shared<Corvnet>(std::move(opts)); }

std::string BridgeConfig(int mtu, bool hairpin, const std::string& pod_cidr, const std::string& gateway,
                         const std::string& data_dir) {
  // The comma belongs to the optional part, since dataDir follows the routes; without it the JSON
  // still ends correctly.
  std::string dd = data_dir.empty() ? "" : fmt::format(",\n    \"dataDir\": \"{}\"", data_dir);
  // Doubled braces are single ones in the output. ipMasq is off because EnsureMasqRule writes the
  // node's own rule, which spares destinations inside the non-masquerade CIDR.
  return fmt::format(
      "{{\n  \"cniVersion\": \"0.1.0\",\n  \"name\": \"corvnet\",\n  \"type\": \"bridge\",\n  \"bridge\": \"{}\",\n"
      "  \"mtu\": {},\n  \"addIf\": \"eth0\",\n  \"isGateway\": true,\n  \"ipMasq\": false,\n  \"hairpinMode\": {},\n"
      "  \"ipam\": {{\n    \"type\": \"host-local\",\n    \"subnet\": \"{}\",\n    \"gateway\": \"{}\",\n"
      "    \"routes\": [\n      {{ \"dst\": \"0.0.0.0/0\" }}\n    ]{}\n  }}\n}}",
      kBridgeName, mtu, hairpin ? "true" : "false", pod_cidr, gateway, dd);
}

base::Result<std::string> GenerateHardwareAddr(const std::string& ip) {
  auto parsed = net::ParseIP(ip);
  auto v4 = parsed ? net::To4(*parsed) : std::nullopt;
  if (!v4) return base::InvalidArgument("generateHardwareAddr only support valid ipv4 address as input");
  auto b = v4->to_bytes();
  return fmt::format("0a:58:{:02x}:{:02x}:{:02x}:{:02x}", b[0], b[1], b[2], b[3]);
}

std::vector<std::shared_ptr<NetworkPlugin>> ProbeWithCNI(const std::string& conf_dir, const std::string& bin_dir,
                                                         const std::string& cache_dir, Options opts) {
  // Null makes the "cni" plug-in use the host's executor, even if opts carries another. The
  // time-out is read here, before opts is moved away below.
  auto probed = cni::ProbeNetworkPlugins(conf_dir, bin_dir, nullptr, cache_dir, opts.plugin_timeout);
  // The directory of the "cni" plug-in's programs serves as the second place to look, replacing
  // whatever vendor_dir the caller had set.
  opts.vendor_dir = bin_dir;
  probed.push_back(NewPlugin(std::move(opts)));
  return probed;
}

}  // namespace unicorv::pkg::corvlet::network::corvnet
