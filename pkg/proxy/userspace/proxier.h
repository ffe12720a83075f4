// The userspace proxier: one proxy socket per service port with a cluster
// IP, relaying to the endpoints the round-robin balancer picks, and the
// portal rules that divert the service's cluster IP, external IPs,
// load-balancer addresses and node port to that socket. Node ports and
// local portal addresses are also held open by a socket of its own.
//
// Like the iptables proxier, it acts in the network namespace of the
// threads that run it.
//
// Thread safety: service handlers, Sync and the relay loops on their own
// threads; the service lock is taken before the port-claim lock.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "machinery/util/net/port_range.h"
#include "pkg/proxy/types.h"
#include "pkg/proxy/userspace/loadbalancer.h"
#include "pkg/proxy/userspace/port_allocator.h"
#include "pkg/proxy/userspace/proxysocket.h"
#include "pkg/util/exec/exec.h"
#include "pkg/util/iptables/iptables.h"

namespace unicorv::pkg::proxy::userspace {

namespace ipt = ::unicorv::pkg::util::iptables;
namespace uexec = ::unicorv::pkg::util::exec;

inline constexpr const char* kPortalsContainerChain = "CORV-PORTALS-CONTAINER";
inline constexpr const char* kPortalsHostChain = "CORV-PORTALS-HOST";
inline constexpr const char* kNodePortContainerChain = "CORV-NODEPORT-CONTAINER";
inline constexpr const char* kNodePortHostChain = "CORV-NODEPORT-HOST";
inline constexpr const char* kNodePortNonLocalChain = "CORV-NODEPORT-NON-LOCAL";

struct ProxierConfig {
  LoadBalancer* load_balancer = nullptr;
  std::string listen_ip = "0.0.0.0";
  // The node's own address; empty: the address of the default route's interface.
  std::string host_ip;
  ipt::Interface* iptables = nullptr;
  uexec::Interface* exec = nullptr;
  machinery::util::net::PortRange port_range;
  std::chrono::nanoseconds sync_period = std::chrono::seconds(30);
  std::chrono::nanoseconds min_sync_period = std::chrono::seconds(5);
  std::chrono::milliseconds udp_idle_timeout{0};
  ProxySocketFunc make_socket;  // null: NewProxySocket
};

// Argument builders of the portal and node-port rules.
std::vector<std::string> ContainerPortalArgs(const std::string& dest, bool add_physical, bool add_dst_local,
                                             int dest_port, const std::string& protocol, const std::string& proxy_ip,
                                             int proxy_port, const ServicePortName& svc);
std::vector<std::string> HostPortalArgs(const std::string& dest, bool add_dst_local, int dest_port,
                                        const std::string& protocol, const std::string& proxy_ip, int proxy_port,
                                        const ServicePortName& svc, const std::string& host_ip);
// A node port's rules match it on every address, as the container and
// host portal rules do.
std::vector<std::string> ContainerNodePortArgs(int node_port, const std::string& protocol,
                                               const std::string& proxy_ip, int proxy_port,
                                               const ServicePortName& svc);
std::vector<std::string> HostNodePortArgs(int node_port, const std::string& protocol, const std::string& proxy_ip,
                                          int proxy_port, const ServicePortName& svc, const std::string& host_ip);
std::vector<std::string> NonLocalNodePortArgs(int node_port, const std::string& protocol, int proxy_port,
                                              const ServicePortName& svc);

// Whether a running service port's record still serves the service's port:
// protocol, port, node port, cluster address (as an address), external
// addresses and load-balancer ingress (both in order) and session affinity.
// Target ports, selectors and the rest do not count.
bool SameConfig(const ServiceInfo& info, const api::Service& s, const api::ServicePort& port);
bool IpsEqual(const std::vector<std::string>& a, const std::vector<std::string>& b);

class Proxier final : public ProxyProvider, public ServiceHandler {
 public:
  static base::Result<std::unique_ptr<Proxier>> New(ProxierConfig config);
  ~Proxier() override;

  void Sync() override;
  void SyncLoop(std::stop_token stop) override;
  void OnServiceAdd(const api::Service& s) override;
  void OnServiceUpdate(const api::Service& old_s, const api::Service& s) override;
  void OnServiceDelete(const api::Service& s) override;
  void OnServiceSynced() override {}

  int NumProxyLoops() const { return num_proxy_loops_.load(); }
  // Loop threads not yet joined (tests).
  size_t LoopThreadsHeld();
  // The proxy port of a running service port (tests).
  std::optional<int> ProxyPort(const ServicePortName& svc);

 private:
  explicit Proxier(ProxierConfig config, std::unique_ptr<PortAllocator> ports);
  std::optional<std::set<std::string>> MergeService(const api::Service* s);
  void UnmergeService(const api::Service* s, const std::set<std::string>& kept);
  base::Result<std::shared_ptr<ServiceInfo>> AddServiceOnPort(const ServicePortName& svc, const std::string& protocol,
                                                              int proxy_port);
  base::Status StopProxyInternal(const ServicePortName& svc, const std::shared_ptr<ServiceInfo>& info);
  // The two halves of a sync after the chain check; the caller holds `mu_`.
  void EnsurePortals();
  void CleanupStaleStickySessions();
  base::Status OpenPortal(const ServicePortName& svc, const ServiceInfo& info);
  base::Status ClosePortal(const ServicePortName& svc, const ServiceInfo& info);
  base::Status OpenOnePortal(const Portal& p, const std::string& protocol, int proxy_port, const ServicePortName& svc);
  std::vector<base::Status> CloseOnePortal(const Portal& p, const std::string& protocol, int proxy_port,
                                           const ServicePortName& svc);
  base::Status OpenNodePort(int node_port, const std::string& protocol, int proxy_port, const ServicePortName& svc);
  std::vector<base::Status> CloseNodePort(int node_port, const std::string& protocol, int proxy_port,
                                          const ServicePortName& svc);
  base::Status ClaimNodePort(const std::string& ip, int port, const std::string& protocol, const ServicePortName& owner);
  base::Status ReleaseNodePort(const std::string& ip, int port, const std::string& protocol,
                               const ServicePortName& owner);

  struct PortMapKey {
    std::string ip;  // "<nil>" for all addresses
    int port = 0;
    std::string protocol;
    std::string String() const { return ip + ":" + std::to_string(port) + "/" + protocol; }
    auto operator<=>(const PortMapKey&) const = default;
  };
  struct PortMapValue {
    ServicePortName owner;
    std::shared_ptr<ProxySocket> socket;
  };

  ProxierConfig cfg_;
  std::unique_ptr<PortAllocator> proxy_ports_;
  std::mutex mu_;
  std::map<ServicePortName, std::shared_ptr<ServiceInfo>> service_map_;
  std::mutex port_map_mu_;
  std::map<PortMapKey, PortMapValue> port_map_;
  std::atomic<int> num_proxy_loops_{0};
  // One per started port, its own or a replaced one's; `ended` is set as the
  // thread's last step, so each start joins the threads of ports gone since.
  struct LoopThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void JoinEndedLoops();
  base::Mutex loops_mu_;
  std::vector<LoopThread> loops_ GUARDED_BY(loops_mu_);
  // Shared by every port; the node's own addresses have the reserve.
  const std::shared_ptr<Relays> relays_;
};

base::Status IptablesInit(ipt::Interface& ipt);
base::Status IptablesFlush(ipt::Interface& ipt);
// Removes the userspace mode's chains and jumps; true when a step failed.
bool CleanupLeftovers(ipt::Interface& ipt);

}  // namespace unicorv::pkg::proxy::userspace
