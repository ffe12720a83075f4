// The contract every cloud provider fulfils, the process-wide registry of
// provider factories by name, and the creation of the provider a
// component's configuration names.
//
// Thread safety: one mutex guards registration and lookup; factories run
// under it and must not register or look up providers themselves.
// Registration happens while the process starts.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "pkg/api/types.h"

namespace unicorv::pkg::controller {
class ControllerClientBuilder;  // the controller manager's client builder
}  // namespace unicorv::pkg::controller

namespace unicorv::pkg::cloudprovider {

using NodeName = std::string;

struct Route {
  std::string Name;
  NodeName TargetNode;          // the node whose pod range the route serves
  std::string DestinationCIDR;  // the destination range
  bool Blackhole = false;       // the cloud reports the route's target gone
};

struct Zone {
  std::string FailureDomain;
  std::string Region;
};

class Instances {
 public:
  virtual ~Instances() = default;
  virtual base::Status AddSSHKeyToAllInstances(const std::string& user, const std::string& key_data) = 0;
  virtual base::Result<NodeName> CurrentNodeName(const std::string& hostname) = 0;
  // A missing instance gives InstanceNotFound().
  virtual base::Result<std::string> ExternalID(const NodeName& node) = 0;
  virtual base::Result<std::string> InstanceID(const NodeName& node) = 0;
  virtual base::Result<std::string> InstanceType(const NodeName& node) = 0;
  virtual base::Result<std::string> InstanceTypeByProviderID(const std::string& provider_id) = 0;
  virtual base::Result<std::vector<api::NodeAddress>> NodeAddresses(const NodeName& node) = 0;
  virtual base::Result<std::vector<api::NodeAddress>> NodeAddressesByProviderID(const std::string& provider_id) = 0;
};

class LoadBalancer {
 public:
  struct Found {
    api::LoadBalancerStatus status;
    bool exists = false;
  };
  virtual ~LoadBalancer() = default;
  virtual base::Result<api::LoadBalancerStatus> EnsureLoadBalancer(const std::string& cluster,
                                                                   const api::Service& service,
                                                                   const std::vector<api::Node>& nodes) = 0;
  virtual base::Status EnsureLoadBalancerDeleted(const std::string& cluster, const api::Service& service) = 0;
  virtual base::Result<Found> GetLoadBalancer(const std::string& cluster, const api::Service& service) = 0;
  virtual base::Status UpdateLoadBalancer(const std::string& cluster, const api::Service& service,
                                          const std::vector<api::Node>& nodes) = 0;
};

class Routes {
 public:
  virtual ~Routes() = default;
  virtual base::Status CreateRoute(const std::string& cluster, const std::string& name_hint, const Route& route) = 0;
  virtual base::Status DeleteRoute(const std::string& cluster, const Route& route) = 0;
  virtual base::Result<std::vector<Route>> ListRoutes(const std::string& cluster) = 0;
};

class Zones {
 public:
  virtual ~Zones() = default;
  virtual base::Result<Zone> GetZone() = 0;
};

class Clusters {
 public:
  virtual ~Clusters() = default;
  virtual base::Result<std::vector<std::string>> ListClusters() = 0;
  virtual base::Result<std::string> Master(const std::string& cluster) = 0;
};

// A provider. Each optional facet is null when the provider does not
// support it; the facets live as long as the provider.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual Clusters* GetClusters() = 0;
  // Called once by the controller manager right after creating the provider.
  virtual void Initialize(controller::ControllerClientBuilder* client_builder) = 0;
  virtual Instances* GetInstances() = 0;
  virtual LoadBalancer* GetLoadBalancer() = 0;
  virtual std::string ProviderName() = 0;
  virtual Routes* GetRoutes() = 0;
  // The name servers and search domains to use instead of the given ones.
  virtual std::pair<std::vector<std::string>, std::vector<std::string>> ScrubDNS(
      const std::vector<std::string>& nameservers, const std::vector<std::string>& searches) = 0;
  virtual Zones* GetZones() = 0;
};

// Makes a provider from its configuration (null: no configuration file).
using Factory = std::function<base::Result<std::unique_ptr<Interface>>(std::istream* config)>;

// "instance not found" and "disk is not found"; recognise them by kind.
inline constexpr base::ErrorKind kInstanceNotFound{base::Code::kNotFound, "instance not found"};
inline const base::Status& InstanceNotFound() { return base::Sentinel<kInstanceNotFound>(); }
inline constexpr base::ErrorKind kDiskNotFound{base::Code::kNotFound, "disk is not found"};
inline const base::Status& DiskNotFound() { return base::Sentinel<kDiskNotFound>(); }

// Registering a name twice ends the process.
void RegisterCloudProvider(const std::string& name, Factory factory);
// Null (and OK) for a name nobody registered; else what the factory gives.
base::Result<std::unique_ptr<Interface>> GetCloudProvider(const std::string& name, std::istream* config);
// Null (and OK) for an empty name or "external". An unreadable configuration
// file ends the process; an unknown name is an error.
base::Result<std::unique_ptr<Interface>> InitCloudProvider(const std::string& name, const std::string& config_path);

// "a" + the service's UID without dashes, at most 32 characters.
std::string GetLoadBalancerName(const api::Service& service);
// "<provider name>://<instance ID>".
base::Result<std::string> GetInstanceProviderID(Interface& cloud, const NodeName& node);

}  // namespace unicorv::pkg::cloudprovider
