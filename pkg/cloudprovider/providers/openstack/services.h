// The Nova and Neutron calls the provider makes, and its Instances and
// Routes facets.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "pkg/cloudprovider/providers/openstack/client.h"

namespace unicorv::pkg::cloudprovider::openstack {

// Every item of `key` ("servers", "ports", ...) of every page, following
// the "<key>_links" next link; `fn` returns false to stop.
base::Status ForEachItem(Client& c, std::string url, const char* key,
                         const std::function<base::Result<bool>(const rapidjson::Value&)>& fn);
// Whether `next` names the scheme and host (port included) of `page`
// exactly, without a user part: a text prefix would also pass a look-alike
// host ("https://nova.example.com.other.net") or a longer port.
bool OnSameService(const std::string& page, const std::string& next);
base::Result<std::set<std::string>> NetworkExtensions(Client& c, const std::string& network);
// The ACTIVE servers whose name matches `name_filter` (a Nova regex).
base::Status ForEachServer(Client& c, const std::string& compute, const std::string& name_filter,
                           const std::function<base::Result<bool>(const Server&)>& fn);
// The node names of the ACTIVE servers matching `name_filter` (a Nova
// regex, taken as given), in listing order.
base::Result<std::vector<std::string>> ListNodeNames(Client& c, const std::string& compute,
                                                     const std::string& name_filter);
base::Result<Server> GetServerByName(Client& c, const std::string& compute, const std::string& node);
// The node addresses of the one ACTIVE server named `node`.
base::Result<std::vector<api::NodeAddress>> GetAddressesByName(Client& c, const std::string& compute,
                                                               const std::string& node);
// Of those, the first InternalIP, else the first address.
base::Result<std::string> GetAddressByName(Client& c, const std::string& compute, const std::string& node);
// The first port with a fixed IP of `ip`: (id, allowed_address_pairs as JSON text).
struct Port {
  std::string id;
  std::vector<std::pair<std::string, std::string>> pairs;  // ip_address, mac_address ("" none)
};
base::Result<Port> GetPortByIP(Client& c, const std::string& network, const std::string& ip);
inline std::string MapServerToNodeName(const Server& s) {
  std::string n = s.name;
  for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return n;
}

class OpenStack;
std::unique_ptr<Instances> NewInstances(OpenStack* os, std::string compute);
std::unique_ptr<LoadBalancer> NewLbaasV1(Client& c, std::string network, LoadBalancerOpts opts);
std::unique_ptr<LoadBalancer> NewLbaasV2(Client& c, std::string network, LoadBalancerOpts opts,
                                         base::clock::Clock* clock);
std::unique_ptr<Routes> NewRoutes(Client& c, std::string compute, std::string network, RouterOpts opts);

}  // namespace unicorv::pkg::cloudprovider::openstack
