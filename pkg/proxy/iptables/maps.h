// The iptables proxier's state derived from Services and Endpoints: one
// record per service port and per endpoint, the current maps, and the
// change maps in which the informer handlers record only the net change
// per object between two rule syncs.
//
// Thread safety: a change map guards itself; the current maps belong to
// the rule writer (under the proxier's lock).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "pkg/api/types.h"
#include "pkg/proxy/types.h"

namespace unicorv::pkg::proxy::iptables {

struct ServiceInfo {
  std::string cluster_ip;  // text; empty when it does not parse
  bool cluster_ip_v6 = false;
  int port = 0;
  std::string protocol;  // "TCP", "UDP" as the service gives it
  int node_port = 0;
  api::LoadBalancerStatus load_balancer_status;
  std::string session_affinity_type;
  int sticky_max_age_minutes = 180;
  std::vector<std::string> external_ips;
  std::vector<std::string> load_balancer_source_ranges;
  bool only_node_local_endpoints = false;
  int health_check_node_port = 0;
  std::string service_name_string;
  std::string service_port_chain_name;
  std::string service_firewall_chain_name;
  std::string service_lb_chain_name;

  bool operator==(const ServiceInfo&) const = default;
};

struct EndpointsInfo {
  std::string endpoint;  // "ip:port", "[v6]:port"
  bool is_local = false;
  // Cache of EndpointChain: the protocol it was computed for.
  std::string protocol;
  std::string chain_name;

  // The IP without the port (and without the brackets of an IPv6 address).
  std::string IPPart() const;
  const std::string& EndpointChain(const std::string& service_port, const std::string& protocol);
  // "{endpoint isLocal protocol chain}", e.g. "{10.1.0.5:80 true tcp CORV-SEP-…}".
  std::string String() const;
  bool operator==(const EndpointsInfo&) const = default;
};

using ServiceMap = std::map<ServicePortName, std::shared_ptr<const ServiceInfo>>;
using EndpointsMap = std::map<ServicePortName, std::vector<std::shared_ptr<EndpointsInfo>>>;

// An absent map (no object, or a service that is not proxied) differs from
// an empty one.
bool ServiceMapsEqual(const std::optional<ServiceMap>& a, const std::optional<ServiceMap>& b);
bool EndpointsMapsEqual(const std::optional<EndpointsMap>& a, const std::optional<EndpointsMap>& b);

// The proxier's address family: endpoints and cluster IPs of the other one
// are left out, so one of them cannot break every other service's rules.
enum class Family { kIPv4, kIPv6 };

// The work one object may cause in every rule sync is bounded: a Service's
// ports beyond the first kMaxServicePorts, and an Endpoints object's
// (address, port) entries beyond the first kMaxEndpointEntries, are left
// out of the rules (and reported on the object).
inline constexpr size_t kMaxServicePorts = 256;
inline constexpr size_t kMaxEndpointEntries = 1000;

// Values of a Service the rules cannot carry for this proxier (another
// address family, an address or range that does not parse, a protocol or
// port out of range) are left out of its rules, so that one object never
// makes the restore of every other one fail.
std::optional<ServiceMap> ServiceToServiceMap(const api::Service* service, Family family);
std::optional<EndpointsMap> EndpointsToEndpointsMap(const api::Endpoints* endpoints, const std::string& hostname,
                                                    Family family);

// Why parts of the object are left out of the rules, one sentence each
// (empty: nothing is). What ServiceToServiceMap and EndpointsToEndpointsMap
// leave out, told once per object change rather than once per sync.
std::vector<std::string> ServiceProblems(const api::Service& service, Family family);
std::vector<std::string> EndpointsProblems(const api::Endpoints& endpoints, Family family);

struct NamespacedName {
  std::string Namespace;
  std::string Name;
  auto operator<=>(const NamespacedName&) const = default;
};

class ServiceChangeMap {
 public:
  explicit ServiceChangeMap(Family family) : family_(family) {}
  // Records the change; true when any change is pending.
  bool Update(const NamespacedName& name, const api::Service* previous, const api::Service* current);

  struct Result {
    std::map<NamespacedName, uint16_t> hc_services;
    std::set<std::string> stale_services;  // cluster IPs of gone UDP service ports
  };
  // Folds every pending change into `service_map`.
  Result Apply(ServiceMap* service_map);

 private:
  struct Change {
    std::optional<ServiceMap> previous, current;
  };
  const Family family_;
  base::Mutex lock_;
  std::map<NamespacedName, Change> items_ GUARDED_BY(lock_);
};

struct EndpointServicePair {
  std::string endpoint;
  ServicePortName service_port_name;
  auto operator<=>(const EndpointServicePair&) const = default;
};

class EndpointsChangeMap {
 public:
  EndpointsChangeMap(std::string hostname, Family family) : hostname_(std::move(hostname)), family_(family) {}
  bool Update(const NamespacedName& name, const api::Endpoints* previous, const api::Endpoints* current);

  struct Result {
    std::optional<std::map<NamespacedName, int>> hc_endpoints;  // absent with the local-traffic feature off
    std::set<EndpointServicePair> stale_endpoints;
    std::set<ServicePortName> stale_service_names;
  };
  Result Apply(EndpointsMap* endpoints_map);

 private:
  struct Change {
    std::optional<EndpointsMap> previous, current;
  };
  const std::string hostname_;
  const Family family_;
  base::Mutex lock_;
  std::map<NamespacedName, Change> items_ GUARDED_BY(lock_);
};

// The steps of folding one object's change into the current maps. Merging
// a service's ports answers their names; unmerging removes the ports of
// `other` whose names are not `kept`, noting the cluster IPs of the UDP
// ones in `stale`.
std::set<std::string> MergeServiceMap(ServiceMap* m, const ServiceMap& other);
void UnmergeServiceMap(ServiceMap* m, const ServiceMap& other, const std::set<std::string>& kept,
                       std::set<std::string>* stale);
void MergeEndpointsMap(EndpointsMap* m, const EndpointsMap& other);
void UnmergeEndpointsMap(EndpointsMap* m, const EndpointsMap& other);
// What an endpoints change leaves behind in connection tracking: each
// endpoint of `old_map` that `new_map` lacks (by address and locality)
// under its port name, and each port name that goes from no endpoints to
// some.
void DetectStaleConnections(const EndpointsMap& old_map, const EndpointsMap& new_map,
                            std::set<EndpointServicePair>* stale_endpoints,
                            std::set<ServicePortName>* stale_service_names);

// Local endpoint IPs per service.
std::map<NamespacedName, std::set<std::string>> GetLocalIPs(const EndpointsMap& m);

}  // namespace unicorv::pkg::proxy::iptables
