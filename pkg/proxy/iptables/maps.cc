/*
 * Turns Service and Endpoints objects into maps keyed by service port, the records that the
 * iptables rules are built from, and tracks how they change. Update converts an object's old and
 * new state and holds the pair until Apply, dropping it when both come out equal. Apply folds the
 * held changes into the caller's map and returns what follows from them, such as stale connections
 * and health check data. The locks guard the pending changes; the map handed to Apply is the
 * caller's to protect.
 */
#include "pkg/proxy/iptables/maps.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/util/net/ip.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/features/feature_gate.h"
#include "pkg/features/features.h"
#include "pkg/proxy/iptables/names.h"

namespace unicorv::pkg::proxy::iptables {
namespace {

namespace net = ::unicorv::machinery::util::net;
using base::strings::Quote;

bool FamilyMatches(const net::IP& ip, Family f) { return ip.is_v6() == (f == Family::kIPv6); }

const char* FamilyName(Family f) { return f == Family::kIPv6 ? "IPv6" : "IPv4"; }

// The address in its canonical text when it is one of the family's.
std::optional<std::string> FamilyAddress(std::string_view text, Family family) {
  auto ip = net::ParseIP(base::strings::TrimSpace(text));
  if (!ip || !FamilyMatches(*ip, family)) return std::nullopt;
  return ip->to_string();
}

bool ValidPort(int p) { return p >= 1 && p <= 65535; }

// What of a Service the rules can carry, and why the rest is left out. One
// walk serves both the derived records and the reports, so the two never
// disagree.
struct CheckedService {
  // Points into the Service that was checked, so this is valid only while that object lives and is
  // not changed.
  std::vector<const api::ServicePort*> ports;
  std::vector<std::string> external_ips;
  api::LoadBalancerStatus load_balancer;
  std::vector<std::string> source_ranges;
  std::vector<std::string> problems;
};

// Sorts each part of the Service into what is kept and a problem text for what is not. A bad part
// drops just itself; the rest of the Service is still proxied.
CheckedService CheckService(const api::Service& s, Family family) {
  CheckedService c;
  const char* fam = FamilyName(family);
  for (const auto& port : s.Spec.Ports) {
    // Counts accepted ports, so a refused one uses up no place. The test runs when a further port
    // follows: exactly kMaxServicePorts good ports give no report.
    if (c.ports.size() == kMaxServicePorts) {
      c.problems.push_back(fmt::format("only the first {} of its {} ports are proxied", kMaxServicePorts,
                                       s.Spec.Ports.size()));
      break;
    }
    // The match is exact, so "tcp" is refused. In the range test below, node port 0 means none and
    // passes, while port 0 is refused.
    if (port.Protocol != "TCP" && port.Protocol != "UDP") {
      c.problems.push_back(fmt::format("port {} is not proxied: protocol {} is neither TCP nor UDP",
                                       Quote(port.Name), Quote(port.Protocol)));
    } else if (!ValidPort(port.Port) || (port.NodePort != 0 && !ValidPort(port.NodePort))) {
      c.problems.push_back(fmt::format("port {} is not proxied: port {} or node port {} is out of range",
                                       Quote(port.Name), port.Port, port.NodePort));
    } else {
      c.ports.push_back(&port);
    }
  }
  for (const auto& ext : s.Spec.ExternalIPs) {
    if (auto ip = FamilyAddress(ext, family)) {
      c.external_ips.push_back(*ip);
    } else {
      c.problems.push_back(fmt::format("external IP {} is not proxied: not an {} address", Quote(ext), fam));
    }
  }
  for (const auto& ingress : s.Status.LoadBalancer.Ingress) {
    // Copied whole, so an entry without an IP is kept as it is, and one with an IP has just that
    // field rewritten in canonical form.
    api::LoadBalancerIngress kept = ingress;
    if (!ingress.IP.empty()) {
      auto ip = FamilyAddress(ingress.IP, family);
      if (!ip) {
        c.problems.push_back(
            fmt::format("load-balancer IP {} is not proxied: not an {} address", Quote(ingress.IP), fam));
        continue;
      }
      kept.IP = *ip;
    }
    c.load_balancer.Ingress.push_back(std::move(kept));
  }
  for (const auto& range : s.Spec.LoadBalancerSourceRanges) {
    const std::string text(base::strings::TrimSpace(range));
    auto cidr = net::ParseCIDR(text);
    if (cidr.ok() && FamilyMatches(cidr->ip, family)) {
      // Kept as trimmed text, not rewritten in canonical form as the addresses are.
      c.source_ranges.push_back(text);
    } else {
      c.problems.push_back(fmt::format("source range {} is left out: not an {} range", Quote(range), fam));
    }
  }
  return c;
}

// True for a Service without a cluster IP to proxy, or of type ExternalName. ServiceToServiceMap
// and ServiceProblems both ask here first, so a skipped Service yields neither records nor
// reports.
bool ShouldSkipService(const std::string& name, const api::Service& s) {
  if (s.Spec.ClusterIP == "None" || s.Spec.ClusterIP.empty()) {
    UNICORV_V(3)("Skipping service {} due to clusterIP = {}", name, Quote(s.Spec.ClusterIP));
    return true;
  }
  if (s.Spec.Type == "ExternalName") {
    UNICORV_V(3)("Skipping service {} due to Type=ExternalName", name);
    return true;
  }
  return false;
}

std::string JoinEndpoints(const std::vector<std::shared_ptr<EndpointsInfo>>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + list[i]->endpoint;
  return out + "]";
}

// Builds the record of one port. Service-wide values are repeated in the record of every port, and
// the address lists come from checked, never straight from the spec, so refused entries cannot
// reach the rules.
std::shared_ptr<const ServiceInfo> NewServiceInfo(const ServicePortName& key, const api::ServicePort& port,
                                                  const api::Service& s, const CheckedService& checked) {
  auto info = std::make_shared<ServiceInfo>();
  // With the gate off the field keeps its default, whatever the Service asks for.
  if (features::ProcessFeatureGate().Enabled(features::kExternalTrafficLocalOnly)) {
    info->only_node_local_endpoints = api::helper::RequestsOnlyLocalTraffic(s);
  }
  if (auto ip = net::ParseIP(s.Spec.ClusterIP)) {
    info->cluster_ip = ip->to_string();
    info->cluster_ip_v6 = ip->is_v6();
  }
  info->port = port.Port;
  info->protocol = port.Protocol;
  info->node_port = port.NodePort;
  info->load_balancer_status = checked.load_balancer;
  info->session_affinity_type = s.Spec.SessionAffinity;
  info->external_ips = checked.external_ips;
  info->load_balancer_source_ranges = checked.source_ranges;
  if (api::helper::NeedsHealthCheck(s)) {
    int p = api::helper::GetServiceHealthCheckNodePort(s);
    if (p == 0) {
      // The record is still made, only without a health check port; the Service is proxied all the
      // same.
      base::LogError("Service {} has no healthcheck nodeport", Quote(key.NamespacedName()));
    } else {
      info->health_check_node_port = p;
    }
  }
  info->service_name_string = key.String();
  // Lower case is for the chain names alone. The record keeps the protocol as given, which
  // UnmergeServiceMap compares with "UDP".
  const std::string proto = base::strings::ToLower(port.Protocol);
  info->service_port_chain_name = ServicePortChainName(info->service_name_string, proto);
  info->service_firewall_chain_name = ServiceFirewallChainName(info->service_name_string, proto);
  info->service_lb_chain_name = ServiceLBChainName(info->service_name_string, proto);
  return info;
}

}  // namespace

std::string EndpointsInfo::IPPart() const {
  auto hp = net::SplitHostPort(endpoint);
  if (hp.ok()) return hp->first;
  return endpoint.substr(0, endpoint.find(':'));
}

std::string EndpointsInfo::String() const {
  return fmt::format("{{{} {} {} {}}}", endpoint, is_local, protocol, chain_name);
}

// Computes the chain name on first use and again when the protocol differs from the cached one.
// The service port is not part of that test, so a record must be asked with the same service port
// each time. The reference points into the record and changes with it.
const std::string& EndpointsInfo::EndpointChain(const std::string& service_port, const std::string& proto) {
  if (protocol != proto) {
    protocol = proto;
    chain_name = ServicePortEndpointChainName(service_port, proto, endpoint);
  }
  return chain_name;
}

// Adds or replaces each port's record and returns the port names seen, which UnmergeServiceMap
// takes as the ones to keep. Bare port names are enough because other holds the ports of a single
// Service.
std::set<std::string> MergeServiceMap(ServiceMap* m, const ServiceMap& other) {
  std::set<std::string> names;
  for (const auto& [key, info] : other) {
    names.insert(key.Port);
    if (m->count(key)) {
      UNICORV_V(1)("Updating existing service port {} at {}:{}/{}", Quote(key.String()), info->cluster_ip, info->port,
                   info->protocol);
    } else {
      UNICORV_V(1)("Adding new service port {} at {}:{}/{}", Quote(key.String()), info->cluster_ip, info->port,
                   info->protocol);
    }
    (*m)[key] = info;
  }
  return names;
}

// Removes the ports of the old state that the new one no longer has. With old ports "http" and
// "dns" and kept {"http"}, only "dns" goes; if it was UDP, its cluster IP is added to stale.
void UnmergeServiceMap(ServiceMap* m, const ServiceMap& other, const std::set<std::string>& kept,
                       std::set<std::string>* stale) {
  for (const auto& [key, info] : other) {
    if (kept.count(key.Port)) continue;
    auto found = m->find(key);
    if (found == m->end()) {
      base::LogError("Service port {} removed, but doesn't exists", Quote(key.String()));
      continue;
    }
    UNICORV_V(1)("Removing service port {}", Quote(key.String()));
    // Must come before the erase, which may free the record.
    if (found->second->protocol == "UDP") stale->insert(found->second->cluster_ip);
    m->erase(found);
  }
}

// Replaces a key's whole list; nothing is appended to the old one.
void MergeEndpointsMap(EndpointsMap* m, const EndpointsMap& other) {
  for (const auto& [key, list] : other) (*m)[key] = list;
}

// Erases by key alone, whatever the list in m now holds.
void UnmergeEndpointsMap(EndpointsMap* m, const EndpointsMap& other) {
  for (const auto& [key, list] : other) m->erase(key);
}

void DetectStaleConnections(const EndpointsMap& old_map, const EndpointsMap& new_map,
                            std::set<EndpointServicePair>* stale_endpoints,
                            std::set<ServicePortName>* stale_service_names) {
  // Stale: an endpoint gone (or changed locality) for its port name, and a
  // port name that had no endpoints and now has some.
  for (const auto& [key, list] : old_map) {
    auto nit = new_map.find(key);
    for (const auto& ep : list) {
      bool still = false;
      if (nit != new_map.end()) {
        // The chain cache of a fresh record is empty: address and locality decide.
        for (const auto& n : nit->second) still = still || (n->endpoint == ep->endpoint && n->is_local == ep->is_local);
      }
      if (!still) {
        UNICORV_V(4)("Stale endpoint {} -> {}", key.String(), ep->endpoint);
        stale_endpoints->insert({ep->endpoint, key});
      }
    }
  }
  for (const auto& [key, list] : new_map) {
    if (list.empty()) continue;
    auto oit = old_map.find(key);
    // An absent key and an empty list both count as having had no endpoints.
    if (oit == old_map.end() || oit->second.empty()) stale_service_names->insert(key);
  }
}

// No map and an empty map differ: the first is a Service that is absent or skipped, the second one
// with no port left to proxy. Maps are ordered, so equal ones can be walked in step, and records
// are compared by content, not by pointer.
bool ServiceMapsEqual(const std::optional<ServiceMap>& a, const std::optional<ServiceMap>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  for (auto ia = a->begin(), ib = b->begin(); ia != a->end(); ++ia, ++ib) {
    if (ia->first != ib->first || !(*ia->second == *ib->second)) return false;
  }
  return true;
}

// The order within a list counts: the same endpoints listed in another order are unequal, and so
// remain a pending change.
bool EndpointsMapsEqual(const std::optional<EndpointsMap>& a, const std::optional<EndpointsMap>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  for (auto ia = a->begin(), ib = b->begin(); ia != a->end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.size() != ib->second.size()) return false;
    for (size_t i = 0; i < ia->second.size(); ++i) {
      if (!(*ia->second[i] == *ib->second[i])) return false;
    }
  }
  return true;
}

// Gives nullopt for a null, skipped or other-family Service, which Apply treats as having no ports
// at all.
std::optional<ServiceMap> ServiceToServiceMap(const api::Service* s, Family family) {
  if (!s) return std::nullopt;
  const std::string name = s->ObjectMeta.Namespace + "/" + s->ObjectMeta.Name;
  if (ShouldSkipService(name, *s)) return std::nullopt;
  if (auto ip = net::ParseIP(s->Spec.ClusterIP); ip && !FamilyMatches(*ip, family)) {
    UNICORV_V(3)("Skipping service {}: cluster IP {} is of the other address family", name, s->Spec.ClusterIP);
    return std::nullopt;
  }
  const CheckedService checked = CheckService(*s, family);
  for (const auto& problem : checked.problems) UNICORV_V(3)("Service {}: {}", name, problem);
  ServiceMap m;
  for (const api::ServicePort* port : checked.ports) {
    ServicePortName key{s->ObjectMeta.Namespace, s->ObjectMeta.Name, port->Name};
    // When two ports share a name, the later one replaces the earlier.
    m[key] = NewServiceInfo(key, *port, *s, checked);
  }
  return m;
}

std::vector<std::string> ServiceProblems(const api::Service& s, Family family) {
  if (ShouldSkipService(s.ObjectMeta.Namespace + "/" + s.ObjectMeta.Name, s)) return {};
  return CheckService(s, family).problems;
}

// Counts what EndpointsToEndpointsMap leaves out, in totals instead of one text per item, so a
// large object gives at most three reports.
std::vector<std::string> EndpointsProblems(const api::Endpoints& e, Family family) {
  size_t entries = 0, other_family = 0, bad_ports = 0;
  for (const auto& subset : e.Subsets) {
    size_t ports = 0;
    for (const auto& port : subset.Ports) {
      // Port 0 is counted neither as bad nor as usable.
      if (port.Port != 0 && !ValidPort(port.Port)) {
        ++bad_ports;
      } else if (port.Port != 0) {
        ++ports;
      }
    }
    for (const auto& addr : subset.Addresses) {
      if (addr.IP.empty()) continue;
      if (!FamilyAddress(addr.IP, family)) {
        ++other_family;
        continue;
      }
      // Each address pairs with every usable port of its subset: 3 addresses and 2 ports add 6
      // entries.
      entries += ports;
    }
  }
  std::vector<std::string> out;
  if (entries > kMaxEndpointEntries) {
    out.push_back(fmt::format("only the first {} of its {} endpoints (address and port) are proxied",
                              kMaxEndpointEntries, entries));
  }
  if (other_family > 0) {
    out.push_back(fmt::format("{} addresses are not proxied: not {} addresses", other_family, FamilyName(family)));
  }
  if (bad_ports > 0) out.push_back(fmt::format("{} ports are not proxied: out of range", bad_ports));
  return out;
}

// Pairs every valid port with every address of its subset that is of the family. Subsets that use
// the same port name add to one list. A port left without addresses gets no key.
std::optional<EndpointsMap> EndpointsToEndpointsMap(const api::Endpoints* e, const std::string& hostname,
                                                    Family family) {
  if (!e) return std::nullopt;
  EndpointsMap m;
  // Runs across all subsets and ports, so the limit holds for the whole object.
  size_t entries = 0;
  for (const auto& subset : e->Subsets) {
    for (const auto& port : subset.Ports) {
      if (port.Port == 0) {
        base::LogWarning("ignoring invalid endpoint port {}", port.Name);
        continue;
      }
      if (!ValidPort(port.Port)) {
        UNICORV_V(3)("ignoring endpoint port {}: {} is out of range", port.Name, port.Port);
        continue;
      }
      ServicePortName key{e->ObjectMeta.Namespace, e->ObjectMeta.Name, port.Name};
      for (const auto& addr : subset.Addresses) {
        if (addr.IP.empty()) {
          base::LogWarning("ignoring invalid endpoint port {} with empty host", port.Name);
          continue;
        }
        auto ip = net::ParseIP(addr.IP);
        if (!ip || !FamilyMatches(*ip, family)) {
          UNICORV_V(3)("ignoring endpoint {} of port {}: not an address of the proxy's family", addr.IP, port.Name);
          continue;
        }
        // Leaves just the address loop. Later ports still run, but stop here at their first usable
        // address, so nothing more is added.
        if (entries++ >= kMaxEndpointEntries) break;
        auto info = std::make_shared<EndpointsInfo>();
        // Built from the parsed address, not the given text, so one address has one spelling when
        // endpoints are compared.
        info->endpoint = net::JoinHostPort(ip->to_string(), std::to_string(port.Port));
        // An address without a node name is never local.
        info->is_local = addr.NodeName && *addr.NodeName == hostname;
        m[key].push_back(std::move(info));
      }
      // Also for a port left without any address: "[]".
      static const std::vector<std::shared_ptr<EndpointsInfo>> kNone;
      // Looked up with find, since operator[] would create an empty list for the key.
      auto it = m.find(key);
      UNICORV_V(3)("Setting endpoints for {} to {}", Quote(key.String()),
                   JoinEndpoints(it == m.end() ? kNone : it->second));
    }
  }
  return m;
}

// Only the first call for a name since the last Apply uses previous; later calls replace current
// alone. The held pair thus spans all steps: A to B, then B to A, compares A with A and is
// dropped. The result tells whether any Service has a pending change, not just this one.
bool ServiceChangeMap::Update(const NamespacedName& name, const api::Service* previous, const api::Service* current) {
  base::MutexLock g(lock_);
  auto it = items_.find(name);
  if (it == items_.end()) it = items_.emplace(name, Change{ServiceToServiceMap(previous, family_), std::nullopt}).first;
  it->second.current = ServiceToServiceMap(current, family_);
  if (ServiceMapsEqual(it->second.previous, it->second.current)) items_.erase(it);
  return !items_.empty();
}

// Folds the pending changes into the caller's map and forgets them, so a second call without an
// Update between finds no stale services.
ServiceChangeMap::Result ServiceChangeMap::Apply(ServiceMap* service_map) {
  Result r;
  {
    base::MutexLock g(lock_);
    for (auto& [name, change] : items_) {
      // Merging first yields the port names to keep. A deleted Service has no current map, so
      // nothing is kept and all its old ports are removed.
      const std::set<std::string> kept =
          change.current ? MergeServiceMap(service_map, *change.current) : std::set<std::string>{};
      if (change.previous) UnmergeServiceMap(service_map, *change.previous, kept, &r.stale_services);
    }
    items_.clear();
  }
  // Built from the whole map, not just the changes, so unchanged Services are listed too. Ports of
  // one Service write the same entry.
  for (const auto& [key, info] : *service_map) {
    if (info->health_check_node_port != 0) {
      r.hc_services[{key.Namespace, key.Name}] = static_cast<uint16_t>(info->health_check_node_port);
    }
  }
  return r;
}

// Works as ServiceChangeMap::Update does, with hostname_ deciding which endpoints are local.
bool EndpointsChangeMap::Update(const NamespacedName& name, const api::Endpoints* previous,
                                const api::Endpoints* current) {
  base::MutexLock g(lock_);
  auto it = items_.find(name);
  if (it == items_.end()) {
    it = items_.emplace(name, Change{EndpointsToEndpointsMap(previous, hostname_, family_), std::nullopt}).first;
  }
  it->second.current = EndpointsToEndpointsMap(current, hostname_, family_);
  if (EndpointsMapsEqual(it->second.previous, it->second.current)) items_.erase(it);
  return !items_.empty();
}

EndpointsChangeMap::Result EndpointsChangeMap::Apply(EndpointsMap* endpoints_map) {
  Result r;
  {
    base::MutexLock g(lock_);
    const EndpointsMap none;
    for (auto& [name, change] : items_) {
      // The old state must go first: erasing is by key alone, so after the merge it would also
      // remove the keys that the new state still has.
      if (change.previous) UnmergeEndpointsMap(endpoints_map, *change.previous);
      if (change.current) MergeEndpointsMap(endpoints_map, *change.current);
      DetectStaleConnections(change.previous ? *change.previous : none, change.current ? *change.current : none,
                             &r.stale_endpoints, &r.stale_service_names);
    }
    items_.clear();
  }
  // With the gate off hc_endpoints stays unset, which a caller can tell from a set but empty map.
  if (!features::ProcessFeatureGate().Enabled(features::kExternalTrafficLocalOnly)) return r;
  r.hc_endpoints.emplace();
  for (const auto& [name, ips] : GetLocalIPs(*endpoints_map)) (*r.hc_endpoints)[name] = static_cast<int>(ips.size());
  return r;
}

std::map<NamespacedName, std::set<std::string>> GetLocalIPs(const EndpointsMap& m) {
  std::map<NamespacedName, std::set<std::string>> out;
  for (const auto& [key, list] : m) {
    for (const auto& ep : list) {
      if (ep->is_local) out[{key.Namespace, key.Name}].insert(ep->IPPart());
    }
  }
  return out;
}

}  // namespace unicorv::pkg::proxy::iptables
