// corvnet, the built-in bridge plug-in: every sandbox joins the bridge
// "cbr0" through the CNI bridge, host-local and loopback programs, with an
// IPv4 address from the node's pod CIDR (known from the first usable
// "pod-cidr-change" event); traffic leaving the non-masquerade range is
// masqueraded, host ports go through the host-port manager (through the
// syncer, from every live pod's record, on a host that keeps pod records),
// bandwidth annotations through the tc shaper, and in promiscuous-bridge
// mode ebtables drops duplicated frames.
//
// Thread safety: Event, SetUpPod, TearDownPod and GetPodNetworkStatus run
// one at a time under the plug-in's mutex; Status takes none.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "pkg/corvlet/network/libcni/libcni.h"
#include "pkg/corvlet/network/plugins.h"
#include "pkg/util/exec/exec.h"
#include "pkg/util/iptables/iptables.h"
#include "pkg/util/sysctl/sysctl.h"

namespace unicorv::pkg::corvlet::network::corvnet {

inline constexpr char kPluginName[] = "corvnet";
inline constexpr char kBridgeName[] = "cbr0";
inline constexpr char kDefaultCNIDir[] = "/opt/cni/bin";
inline constexpr char kAddressStore[] = "/var/lib/cni/networks";

// The host access, every piece a setting for tests; null: the host's.
struct Options {
  std::string vendor_dir;                          // second place for the CNI programs
  std::string cni_dir = kDefaultCNIDir;            // first place
  std::string address_store = kAddressStore;       // host-local's allocations
  std::shared_ptr<pkg::util::exec::Interface> exec;
  std::shared_ptr<pkg::util::iptables::Interface> iptables;
  std::shared_ptr<pkg::util::sysctl::Interface> sysctl;
  // Each CNI program run's bound, its own and the "cni" plug-in's: the
  // runtime's request time-out.
  base::clock::Duration plugin_timeout = cni::kPluginTimeout;
};

std::shared_ptr<NetworkPlugin> NewPlugin(Options opts);

// The plug-ins a node offers by name: those the CNI configuration
// directory names (`bin_dir` their programs', `cache_dir` their results'
// places), then corvnet with `opts`.
std::vector<std::shared_ptr<NetworkPlugin>> ProbeWithCNI(const std::string& conf_dir, const std::string& bin_dir,
                                                         const std::string& cache_dir, Options opts);

// The bridge network configuration for a pod CIDR (JSON text).
std::string BridgeConfig(int mtu, bool hairpin, const std::string& pod_cidr, const std::string& gateway,
                         const std::string& data_dir);

// Whether every container and sandbox of the pod has exited (a pod with
// neither counts as exited).
bool PodIsExited(const container::Pod& pod);

// Releases the allocations of `store` (entries named by an address, holding
// the owner's sandbox ID) whose owner is not in `running`, through
// `release(owner)`; problems are logged, never returned.
void ReleaseLeakedAddresses(const std::string& store, const std::set<std::string>& running,
                            const std::function<base::Status(const std::string& owner)>& release);

// "0a:58" and the four bytes of an IPv4 address.
base::Result<std::string> GenerateHardwareAddr(const std::string& ip);

}  // namespace unicorv::pkg::corvlet::network::corvnet
