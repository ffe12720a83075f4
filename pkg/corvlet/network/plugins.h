// The node's pod network: every sandbox is wired through exactly one network
// plug-in, chosen by name at start-up (InitNetworkPlugin) and wrapped in a
// PluginManager that serialises set-up, tear-down and status per pod. The
// plug-in reaches its host component (the runtime shim, or the agent's
// app-container back end) through Host.
//
// Thread safety: a PluginManager may be called from any thread; Name, Event
// and Status reach the plug-in beside pod operations, so plug-ins accept
// them concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/type.h"
#include "pkg/corvlet/container/runtime.h"
#include "pkg/util/exec/exec.h"
#include "pkg/util/sysctl/sysctl.h"

namespace unicorv::client::corvane {
class Clientset;
}

namespace unicorv::pkg::corvlet::network {

using container::ContainerID;

inline constexpr char kNoopPluginName[] = "corvane.internal/no-op";
inline constexpr char kPodCIDRChangeEvent[] = "pod-cidr-change";
inline constexpr char kPodCIDRDetailKey[] = "pod-cidr";
inline constexpr int kShapingCapability = 1;
inline constexpr char kBridgeCallIPTablesSysctl[] = "net/bridge/bridge-nf-call-iptables";

// One container port a sandbox exposes; HostPort 0 means none.
struct PortMapping {
  std::string Name;
  int32_t HostPort = 0;
  int32_t ContainerPort = 0;
  std::string Protocol;  // "TCP" or "UDP"
  std::string HostIP;    // empty: every address
  bool operator==(const PortMapping&) const = default;
};

// A pod's network status as a plug-in reports it; JSON {"ip": ...} (kind
// and apiVersion when set).
struct PodNetworkStatus {
  machinery::apis::meta::v1::TypeMeta TypeMeta;
  std::string IP;  // the pod's primary address, as text
  bool operator==(const PodNetworkStatus&) const = default;
};
UNICORV_DECLARE_RECORD(PodNetworkStatus);

// The port-mapping lookup of a host that maps no ports.
struct NoopPortMappingGetter {
  static base::Result<std::vector<PortMapping>> GetPodPortMappings(const std::string&) {
    return std::vector<PortMapping>{};
  }
};

// What a plug-in may ask of the component that hosts it.
class Host {
 public:
  virtual ~Host() = default;
  // The network namespace path of the container with this ID.
  virtual base::Result<std::string> GetNetNS(const std::string& container_id) = 0;
  virtual base::Result<std::vector<PortMapping>> GetPodPortMappings(const std::string& container_id) = 0;
  // The agent's API client; null for a host without one (the runtime shim,
  // a stand-alone agent).
  virtual std::shared_ptr<client::corvane::Clientset> GetCorvClient() { return nullptr; }
  // The container runtime, null when the host has none to offer.
  virtual container::Runtime* GetRuntime() = 0;
  // Whether the host serves pods by name and the runtime with real objects.
  virtual bool SupportsLegacyFeatures() = 0;
  // The pod record by namespace and name into `pod`; false: no such pod. A
  // host without pod records answers found with none (`pod` is cleared, so
  // a pointer the caller reuses never passes an earlier pod for this one).
  virtual bool GetPodByName(const std::string& ns, const std::string& name,
                            std::shared_ptr<const api::v1::Pod>* pod) {
    (void)ns, (void)name;
    if (pod) pod->reset();
    return true;
  }
};

class NetworkPlugin {
 public:
  virtual ~NetworkPlugin() = default;
  // Called once, before anything else; an MTU of 0 leaves it to the plug-in.
  virtual base::Status Init(Host* host, const std::string& hairpin_mode, const std::string& non_masquerade_cidr,
                            int mtu) = 0;
  virtual void Event(const std::string& name, const std::map<std::string, std::string>& details) = 0;
  // Unique; a qualified name.
  virtual std::string Name() const = 0;
  virtual std::set<int> Capabilities() const = 0;
  virtual base::Status SetUpPod(const std::string& ns, const std::string& name, const ContainerID& id,
                                const std::map<std::string, std::string>& annotations) = 0;
  virtual base::Status TearDownPod(const std::string& ns, const std::string& name, const ContainerID& id) = 0;
  // None with no error: nothing to report.
  virtual base::Result<std::optional<PodNetworkStatus>> GetPodNetworkStatus(const std::string& ns,
                                                                             const std::string& name,
                                                                             const ContainerID& id) = 0;
  // No error while the plug-in can set up pods.
  virtual base::Status Status() = 0;
};

// What the no-op plug-in touches on the host.
struct NoopOptions {
  std::shared_ptr<util::exec::Interface> exec;      // null: the host's
  std::shared_ptr<util::sysctl::Interface> sysctl;  // null: /proc/sys
  std::string modprobe = "modprobe";                // the program run
  // The device tree of the node's interfaces, for the hairpin switch.
  std::string sys_net = "/sys/devices/virtual/net";
};

// Sets nothing up and reports no address: sandboxes keep the engine's own
// network. Its Init loads br-netfilter and sets bridge-nf-call-iptables to
// 1, so that bridged traffic passes the packet filter; neither failure
// fails it (each is logged). In hairpin-veth mode a set-up turns hairpin
// on for the engine's bridge port of the sandbox's eth0, so that a pod
// reaches itself through its Service; a failure is a warning.
std::unique_ptr<NetworkPlugin> NewNoopNetworkPlugin(NoopOptions opts = {});

// The plug-in named `name` among `plugins`, initialised; the no-op plug-in
// for an empty name. Invalid and duplicate names of the list are reported
// with the outcome as one error; the plug-in may come back beside an error,
// which callers treat as a failed selection.
struct Selected {
  std::shared_ptr<NetworkPlugin> plugin;
  base::Status status;
};
Selected InitNetworkPlugin(std::vector<std::shared_ptr<NetworkPlugin>> plugins, const std::string& name, Host* host,
                           const std::string& hairpin_mode, const std::string& non_masquerade_cidr, int mtu,
                           NoopOptions noop = {});

// The pod's global address on `iface` inside the namespace at `netns_path`:
// IPv4 first, else IPv6.
base::Result<std::string> GetPodIP(util::exec::Interface& exec, const std::string& nsenter_path,
                                   const std::string& netns_path, const std::string& iface);

// The chosen plug-in behind per-pod locks ("<name>_<namespace>").
class PluginManager {
 public:
  explicit PluginManager(std::shared_ptr<NetworkPlugin> plugin) : plugin_(std::move(plugin)) {}
  std::string PluginName() const { return plugin_->Name(); }
  std::set<int> Capabilities() const { return plugin_->Capabilities(); }
  void Event(const std::string& name, const std::map<std::string, std::string>& details) {
    plugin_->Event(name, details);
  }
  base::Status Status() { return plugin_->Status(); }
  base::Result<std::optional<PodNetworkStatus>> GetPodNetworkStatus(const std::string& ns, const std::string& name,
                                                                     const ContainerID& id);
  base::Status SetUpPod(const std::string& ns, const std::string& name, const ContainerID& id,
                        const std::map<std::string, std::string>& annotations);
  base::Status TearDownPod(const std::string& ns, const std::string& name, const ContainerID& id);

  // How many callers hold or wait for the pod's lock (0: no entry).
  unsigned RefCountForTest(const std::string& key);

 private:
  struct PodLock {
    unsigned refcount = 0;
    base::Mutex mu;
  };
  // The pod's mutex is taken here and released in Unlock, across calls.
  PodLock* Lock(const std::string& key) NO_THREAD_SAFETY_ANALYSIS;
  void Unlock(const std::string& key) NO_THREAD_SAFETY_ANALYSIS;

  std::shared_ptr<NetworkPlugin> plugin_;
  base::Mutex pods_mu_;
  std::map<std::string, std::unique_ptr<PodLock>> pods_ GUARDED_BY(pods_mu_);
};

}  // namespace unicorv::pkg::corvlet::network
