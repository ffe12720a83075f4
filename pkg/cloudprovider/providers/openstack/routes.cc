// Pod ranges routed to nodes: a static route on the configured router and
// an allowed address pair on the node's port, the router's change undone
// when the port's fails. Changes of one router are serialised, since
// Neutron replaces the whole list without a conditional update.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>

#include "base/log.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/openstack/services.h"

namespace unicorv::pkg::cloudprovider::openstack {
namespace {

// The router's routes and the port's pairs are written back whole, so an
// entry of another shape fails the read: taken as blank it would be lost
// from the cloud by the next write. Null counts as absent.
base::Status CheckEntries(const rapidjson::Value& o, const char* list, std::initializer_list<const char*> keys) {
  auto l = o.FindMember(list);
  if (l == o.MemberEnd() || l->value.IsNull()) return base::OkStatus();
  if (!l->value.IsArray()) return base::InvalidArgument(fmt::format("{}: not a list", list));
  for (const auto& e : l->value.GetArray()) {
    if (!e.IsObject()) return base::InvalidArgument(fmt::format("{}: an entry is not an object", list));
    UNICORV_RETURN_IF_ERROR(CheckTextMembers(e, keys, list));
  }
  return base::OkStatus();
}

}  // namespace

base::Result<Port> GetPortByIP(Client& c, const std::string& network, const std::string& ip) {
  std::optional<Port> found;
  UNICORV_RETURN_IF_ERROR(ForEachItem(c, network + "/v2.0/ports", "ports", [&](const rapidjson::Value& p) -> base::Result<bool> {
    bool match = false;
    if (p.HasMember("fixed_ips") && p["fixed_ips"].IsArray()) {
      for (const auto& f : p["fixed_ips"].GetArray()) match = match || JsonStr(f, "ip_address") == ip;
    }
    if (!match) return base::Result<bool>(true);
    UNICORV_RETURN_IF_ERROR(CheckTextMembers(p, {"id"}, "port"));
    UNICORV_RETURN_IF_ERROR(CheckEntries(p, "allowed_address_pairs", {"ip_address", "mac_address"}));
    Port port{JsonStr(p, "id"), {}};
    if (p.HasMember("allowed_address_pairs") && p["allowed_address_pairs"].IsArray()) {
      for (const auto& a : p["allowed_address_pairs"].GetArray()) {
        port.pairs.emplace_back(JsonStr(a, "ip_address"), JsonStr(a, "mac_address"));
      }
    }
    found = std::move(port);
    return base::Result<bool>(false);
  }));
  if (!found) return ErrObjectNotFound();
  return *found;
}

namespace {

using RouteList = std::vector<std::pair<std::string, std::string>>;  // nexthop, destination

std::string RoutesBody(const RouteList& routes) {
  std::string items;
  for (const auto& [hop, dest] : routes) {
    items += fmt::format(R"({}{{"nexthop":{},"destination":{}}})", items.empty() ? "" : ",", JsonQuote(hop), JsonQuote(dest));
  }
  return fmt::format(R"({{"router":{{"routes":[{}]}}}})", items);
}

std::string PairsBody(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string items;
  for (const auto& [ip, mac] : pairs) {
    std::string m = mac.empty() ? "" : fmt::format(R"(,"mac_address":{})", JsonQuote(mac));
    items += fmt::format(R"({}{{"ip_address":{}{}}})", items.empty() ? "" : ",", JsonQuote(ip), m);
  }
  return fmt::format(R"({{"port":{{"allowed_address_pairs":[{}]}}}})", items);
}

// A route as the log lines show it, every field named.
std::string RouteText(const Route& r) {
  return fmt::format("{{Name:{} TargetNode:{} DestinationCIDR:{} Blackhole:{}}}", r.Name, r.TargetNode,
                     r.DestinationCIDR, r.Blackhole);
}

// Drops element i: the last one takes its place.
template <typename T>
void RemoveAt(std::vector<T>& v, size_t i) {
  v[i] = v.back();
  v.pop_back();
}

// One mutex per router (by networking endpoint and ID), for the process.
base::Mutex& RouterLock(const std::string& key) {
  static base::Mutex mu;
  static auto* locks = new std::map<std::string, std::unique_ptr<base::Mutex>>();
  base::MutexLock l(mu);
  auto& m = (*locks)[key];
  if (!m) m = std::make_unique<base::Mutex>();
  return *m;
}

class NeutronRoutes final : public Routes {
 public:
  NeutronRoutes(Client& c, std::string compute, std::string network, RouterOpts opts)
      : c_(c), compute_(std::move(compute)), network_(std::move(network)), opts_(std::move(opts)),
        lock_(RouterLock(network_ + "/" + opts_.RouterId)) {}

  base::Result<std::vector<Route>> ListRoutes(const std::string& cluster) override {
    UNICORV_V(4)("ListRoutes({})", cluster);
    std::map<std::string, std::string> node_of;
    UNICORV_RETURN_IF_ERROR(ForEachServer(c_, compute_, "", [&](const Server& s) {
      for (const auto& a : NodeAddressesOf(s)) node_of[a.Address] = MapServerToNodeName(s);
      return base::Result<bool>(true);
    }));
    UNICORV_ASSIGN_OR_RETURN(auto routes, ReadRouter());
    std::vector<Route> out;
    for (const auto& [hop, dest] : routes) {
      auto it = node_of.find(hop);
      if (it == node_of.end()) {
        UNICORV_V(4)("Skipping route with unknown nexthop {}", hop);
        continue;
      }
      out.push_back(Route{dest, it->second, dest, false});
    }
    return out;
  }

  base::Status CreateRoute(const std::string& cluster, const std::string& hint, const Route& route) override {
    UNICORV_V(4)("CreateRoute({}, {}, {})", cluster, hint, RouteText(route));
    base::MutexLock l(lock_);
    Caller caller;
    UNICORV_ASSIGN_OR_RETURN(auto hop, GetAddressByName(c_, compute_, route.TargetNode));
    UNICORV_V(4)("Using nexthop {} for node {}", hop, route.TargetNode);
    UNICORV_ASSIGN_OR_RETURN(auto routes, ReadRouter());
    for (const auto& r : routes) {
      if (r.first == hop && r.second == route.DestinationCIDR) {
        UNICORV_V(4)("Skipping existing route: {}", RouteText(route));
        return base::OkStatus();
      }
    }
    auto updated = routes;
    updated.emplace_back(hop, route.DestinationCIDR);
    UNICORV_ASSIGN_OR_RETURN(auto undo, UpdateRoutes(routes, updated));
    caller.Schedule(std::move(undo));
    UNICORV_ASSIGN_OR_RETURN(auto port, GetPortByIP(c_, network_, hop));
    auto existing = std::find_if(port.pairs.begin(), port.pairs.end(),
                                 [&](const auto& p) { return p.first == route.DestinationCIDR; });
    if (existing != port.pairs.end()) {
      UNICORV_V(4)("Found existing allowed-address-pair: {{IPAddress:{} MACAddress:{}}}", existing->first,
                   existing->second);
    } else {
      auto pairs = port.pairs;
      pairs.emplace_back(route.DestinationCIDR, "");
      UNICORV_RETURN_IF_ERROR(UpdatePairs(port, pairs));
    }
    UNICORV_V(4)("Route created: {}", RouteText(route));
    caller.Disarm();
    return base::OkStatus();
  }

  base::Status DeleteRoute(const std::string& cluster, const Route& route) override {
    UNICORV_V(4)("DeleteRoute({}, {})", cluster, RouteText(route));
    base::MutexLock l(lock_);
    Caller caller;
    UNICORV_ASSIGN_OR_RETURN(auto hop, GetAddressByName(c_, compute_, route.TargetNode));
    UNICORV_ASSIGN_OR_RETURN(auto routes, ReadRouter());
    size_t i = 0;
    while (i < routes.size() && !(routes[i].first == hop && routes[i].second == route.DestinationCIDR)) ++i;
    if (i == routes.size()) {
      UNICORV_V(4)("Skipping non-existent route: {}", RouteText(route));
      return base::OkStatus();
    }
    auto updated = routes;
    RemoveAt(updated, i);
    UNICORV_ASSIGN_OR_RETURN(auto undo, UpdateRoutes(routes, updated));
    caller.Schedule(std::move(undo));
    UNICORV_ASSIGN_OR_RETURN(auto port, GetPortByIP(c_, network_, hop));
    size_t j = 0;
    while (j < port.pairs.size() && port.pairs[j].first != route.DestinationCIDR) ++j;
    if (j < port.pairs.size()) {
      auto pairs = port.pairs;
      RemoveAt(pairs, j);
      UNICORV_RETURN_IF_ERROR(UpdatePairs(port, pairs));
    }
    UNICORV_V(4)("Route deleted: {}", RouteText(route));
    caller.Disarm();
    return base::OkStatus();
  }

 private:
  std::string RouterUrl() const { return network_ + "/v2.0/routers/" + Seg(opts_.RouterId); }

  base::Result<RouteList> ReadRouter() {
    UNICORV_ASSIGN_OR_RETURN(auto doc, c_.Do("GET", RouterUrl(), ""));
    if (!doc.HasMember("router") || !doc["router"].IsObject()) return base::Internal("router answer holds no router");
    RouteList out;
    const auto& r = doc["router"];
    UNICORV_RETURN_IF_ERROR(CheckEntries(r, "routes", {"nexthop", "destination"}));
    if (r.HasMember("routes") && r["routes"].IsArray()) {
      for (const auto& e : r["routes"].GetArray()) out.emplace_back(JsonStr(e, "nexthop"), JsonStr(e, "destination"));
    }
    return out;
  }

  // Writes `after`; the step that writes `before` back is the caller's to
  // schedule. A failed write has nothing to undo.
  base::Result<std::function<void()>> UpdateRoutes(const RouteList& before, const RouteList& after) {
    UNICORV_RETURN_IF_ERROR(c_.Do("PUT", RouterUrl(), RoutesBody(after)).status());
    return std::function<void()>([this, before] {
      UNICORV_V(4)("Reverting routes change to router {}", opts_.RouterId);
      auto s = c_.Do("PUT", RouterUrl(), RoutesBody(before)).status();
      if (!s.ok()) base::LogWarning("Unable to reset routes during error unwind: {}", s.message());
    });
  }

  // The port's change is the last step, so it needs no undo of its own.
  base::Status UpdatePairs(const Port& port, const std::vector<std::pair<std::string, std::string>>& pairs) {
    return c_.Do("PUT", network_ + "/v2.0/ports/" + Seg(port.id), PairsBody(pairs)).status();
  }

  Client& c_;
  std::string compute_, network_;
  RouterOpts opts_;
  base::Mutex& lock_;
};

}  // namespace

std::unique_ptr<Routes> NewRoutes(Client& c, std::string compute, std::string network, RouterOpts opts) {
  return std::make_unique<NeutronRoutes>(c, std::move(compute), std::move(network), std::move(opts));
}

}  // namespace unicorv::pkg::cloudprovider::openstack
