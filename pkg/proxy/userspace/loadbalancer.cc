/*
 * Hands out the endpoints of each service port in rotation and, with affinity on, pins a client IP
 * to the endpoint it last got. Endpoint events fill `services_` through BuildPortsToEndpoints and
 * SetEndpoints, while NewService brings the affinity settings; either may come first, since both
 * create a missing entry. NextEndpoint reads and advances the same state. The public methods that
 * touch `services_` take `lock_`, and the private helpers expect it held, as a std::mutex cannot
 * be locked twice by one thread.
 */
#include "pkg/proxy/userspace/loadbalancer.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/util/net/ip.h"
#include "pkg/util/slice/slice.h"

namespace unicorv::pkg::proxy::userspace {
namespace {

using base::strings::Quote;

std::string JoinList(const std::vector<std::string>& l) {
  std::string out = "[";
  for (size_t i = 0; i < l.size(); ++i) out += (i ? " " : "") + l[i];
  return out + "]";
}

}  // namespace

LoadBalancerRR::LoadBalancerRR(Clock clock) : clock_(std::move(clock)) {}

// Finds or creates the entry. An empty affinity leaves the type of an existing entry alone, so
// SetEndpoints, which passes "" and 0, does not wipe what NewService has set. The reference stays
// good until the entry is erased, as std::map does not move its elements.
LoadBalancerRR::State& LoadBalancerRR::NewServiceInternal(const ServicePortName& svc, const std::string& affinity,
                                                          int ttl) {
  if (ttl == 0) ttl = 180;
  auto it = services_.find(svc);
  if (it == services_.end()) {
    State s;
    s.affinity_type = affinity;
    s.ttl_minutes = ttl;
    it = services_.emplace(svc, std::move(s)).first;
    UNICORV_V(4)("LoadBalancerRR service {} did not exist, created", Quote(svc.String()));
  } else if (!affinity.empty()) {
    it->second.affinity_type = affinity;
  }
  return it->second;
}

base::Status LoadBalancerRR::NewService(const ServicePortName& svc, const std::string& affinity, int ttl) {
  UNICORV_V(4)("LoadBalancerRR NewService {}", Quote(svc.String()));
  std::lock_guard<std::mutex> g(lock_);
  NewServiceInternal(svc, affinity, ttl);
  return base::OkStatus();
}

void LoadBalancerRR::DeleteService(const ServicePortName& svc) {
  UNICORV_V(4)("LoadBalancerRR DeleteService {}", Quote(svc.String()));
  std::lock_guard<std::mutex> g(lock_);
  services_.erase(svc);
}

bool LoadBalancerRR::ServiceHasEndpoints(const ServicePortName& svc) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = services_.find(svc);
  return it != services_.end() && !it->second.endpoints.empty();
}

std::vector<std::string> LoadBalancerRR::Endpoints(const ServicePortName& svc) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = services_.find(svc);
  return it == services_.end() ? std::vector<std::string>{} : it->second.endpoints;
}

// An unknown service port and a known one without endpoints give different errors. `client` is
// parsed only with affinity on; otherwise it is just logged and a malformed one does no harm.
base::Result<std::string> LoadBalancerRR::NextEndpoint(const ServicePortName& svc, const std::string& client,
                                                       bool reset) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = services_.find(svc);
  if (it == services_.end()) return base::Sentinel<kErrMissingServiceEntry>();
  State& s = it->second;
  if (s.endpoints.empty()) return base::Sentinel<kErrMissingEndpoints>();
  UNICORV_V(4)("NextEndpoint for service {}, srcAddr={}: endpoints: {}", Quote(svc.String()), client,
               JoinList(s.endpoints));
  std::string ip;
  const auto now = clock_();
  if (s.AffinityOn()) {
    auto hp = machinery::util::net::SplitHostPort(client);
    if (!hp.ok()) {
      return base::InvalidArgument(fmt::format("malformed source address {}: {}", Quote(client), hp.status().message()));
    }
    ip = hp->first;
    if (!reset) {
      // Ages are compared in whole minutes, rounded down: with a time-to-live of 180, a client
      // last seen 179 min 59 s ago counts as 179 and keeps its endpoint, while at 180 min it gets
      // the next in turn. Each hit renews `last_used`, so the time runs from the last use, not the
      // first.
      auto a = s.affinity_map.find(ip);
      if (a != s.affinity_map.end() &&
          std::chrono::duration_cast<std::chrono::minutes>(now - a->second.last_used).count() < s.ttl_minutes) {
        a->second.last_used = now;
        UNICORV_V(4)("NextEndpoint for service {} from IP {} with sessionAffinity: {}", Quote(svc.String()), ip,
                     a->second.endpoint);
        return a->second.endpoint;
      }
    }
  }
  // `index` is in range here, because it goes back to 0 whenever the list is replaced or cleared.
  // With three endpoints it runs 0, 1, 2, 0.
  std::string ep = s.endpoints[s.index];
  s.index = (s.index + 1) % s.endpoints.size();
  if (s.AffinityOn()) {
    auto& a = s.affinity_map[ip];
    a.last_used = now;
    a.endpoint = ep;
    a.client_ip = ip;
    UNICORV_V(4)("Updated affinity key {}: {}", ip, ep);
  }
  return ep;
}

LoadBalancerRR::PortLists LoadBalancerRR::BuildPortsToEndpoints(const api::Endpoints& e) {
  PortLists out;
  for (const auto& subset : e.Subsets) {
    for (const auto& port : subset.Ports) {
      // A port name appears only with a ready address under it: a port
      // without any is treated as absent, not as an empty list.
      for (const auto& addr : subset.Addresses) {
        auto& list = out[port.Name];
        // The list already exists at this point, so a port whose addresses are all skipped is
        // still present, with an empty list.
        if (addr.IP.empty() || port.Port <= 0) continue;
        list.push_back(machinery::util::net::JoinHostPort(addr.IP, std::to_string(port.Port)));
      }
    }
  }
  return out;
}

// Forgets the clients of endpoints that are leaving. An endpoint counts 1 for the new list and 1
// more for the old: from {a, b} to {b, c}, b reaches 2 and stays, a and c stop at 1. No client is
// pinned to c yet, so only those of a go.
void LoadBalancerRR::UpdateAffinityMap(const ServicePortName& svc, const std::vector<std::string>& list) {
  std::map<std::string, int> count;
  for (const auto& ep : list) count[ep] = 1;
  auto it = services_.find(svc);
  if (it == services_.end()) return;
  for (const auto& ep : it->second.endpoints) count[ep]++;
  for (const auto& entry : count) {
    // A named reference, not a structured binding: lambdas may capture it.
    const std::string& ep = entry.first;
    if (entry.second != 1) continue;
    UNICORV_V(2)("Delete endpoint {} for service {}", ep, Quote(svc.String()));
    std::erase_if(it->second.affinity_map, [&](const auto& kv) {
      if (kv.second.endpoint != ep) return false;
      UNICORV_V(4)("Removing client: {} from affinityMap for service {}", kv.second.client_ip, Quote(svc.String()));
      return true;
    });
  }
}

void LoadBalancerRR::SetEndpoints(const ServicePortName& svc, const std::vector<std::string>& list) {
  UNICORV_V(1)("LoadBalancerRR: Setting endpoints for {} to {}", svc.String(), JoinList(list));
  // Must come before the list is replaced, since it compares the new list with the stored one.
  UpdateAffinityMap(svc, list);
  State& s = NewServiceInternal(svc, "", 0);
  // Drawn from the process-wide source, so a seeded process repeats its choices.
  s.endpoints = pkg::util::slice::ShuffleStrings(list);
  s.index = 0;
}

void LoadBalancerRR::OnEndpointsAdd(const api::Endpoints& e) {
  auto lists = BuildPortsToEndpoints(e);
  std::lock_guard<std::mutex> g(lock_);
  for (const auto& [port, list] : lists) {
    ServicePortName svc{e.ObjectMeta.Namespace, e.ObjectMeta.Name, port};
    // An empty list only registers a port not yet known; it does not clear endpoints already
    // stored.
    if (!services_.count(svc) || !list.empty()) SetEndpoints(svc, list);
  }
}

void LoadBalancerRR::OnEndpointsUpdate(const api::Endpoints& old_e, const api::Endpoints& e) {
  auto lists = BuildPortsToEndpoints(e);
  auto old_lists = BuildPortsToEndpoints(old_e);
  std::lock_guard<std::mutex> g(lock_);
  std::set<ServicePortName> present;
  for (const auto& [port, list] : lists) {
    ServicePortName svc{e.ObjectMeta.Namespace, e.ObjectMeta.Name, port};
    present.insert(svc);
    auto it = services_.find(svc);
    if (it != services_.end()) {
      // Sorted copies are compared because the stored list is shuffled. An unchanged set keeps its
      // order, its turn and its pinned clients.
      auto a = list, b = it->second.endpoints;
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      if (a == b) continue;
    }
    SetEndpoints(svc, list);
  }
  for (const auto& [port, list] : old_lists) {
    ServicePortName svc{old_e.ObjectMeta.Namespace, old_e.ObjectMeta.Name, port};
    if (present.count(svc)) continue;
    UNICORV_V(2)("LoadBalancerRR: Removing endpoints for {}", svc.String());
    // Emptied, not erased: the affinity settings survive, and NextEndpoint then reports missing
    // endpoints and not a missing service.
    if (auto it = services_.find(svc); it != services_.end()) {
      it->second.endpoints.clear();
      it->second.index = 0;
      it->second.affinity_map.clear();
    }
  }
}

void LoadBalancerRR::OnEndpointsDelete(const api::Endpoints& e) {
  auto lists = BuildPortsToEndpoints(e);
  std::lock_guard<std::mutex> g(lock_);
  for (const auto& [port, list] : lists) {
    ServicePortName svc{e.ObjectMeta.Namespace, e.ObjectMeta.Name, port};
    UNICORV_V(2)("LoadBalancerRR: Removing endpoints for {}", svc.String());
    // The entry itself stays until DeleteService, so endpoints that come back find the affinity
    // type still set.
    if (auto it = services_.find(svc); it != services_.end()) {
      it->second.endpoints.clear();
      it->second.index = 0;
      it->second.affinity_map.clear();
    }
  }
}

void LoadBalancerRR::CleanupStaleStickySessions(const ServicePortName& svc) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = services_.find(svc);
  if (it == services_.end()) return;
  const auto now = clock_();
  std::erase_if(it->second.affinity_map, [&](const auto& kv) {
    // The exact opposite of the test in NextEndpoint (>= against <), so an entry dropped here
    // would not have been honoured there either.
    bool stale = std::chrono::duration_cast<std::chrono::minutes>(now - kv.second.last_used).count() >=
                 it->second.ttl_minutes;
    if (stale) {
      UNICORV_V(4)("Removing client {} from affinityMap for service {}", kv.first, Quote(svc.String()));
    }
    return stale;
  });
}

}  // namespace unicorv::pkg::proxy::userspace
