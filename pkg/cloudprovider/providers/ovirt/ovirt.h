// The oVirt provider: instances only (a node's addresses and IDs), each
// question answered from a fresh copy of the engine's VM list (one GET of
// the REST API's "vms" collection, XML). A node is the VM whose guest
// reports that FQDN and whose state is "up".
//
// Thread safety: immutable after construction; calls may overlap.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/http.h"
#include "pkg/cloudprovider/cloud.h"

namespace unicorv::pkg::cloudprovider::ovirt {

inline constexpr char kProviderName[] = "ovirt";
// The engine's built-in administrator in its internal domain.
inline constexpr char kDefaultUsername[] = "admin@internal";

struct Config {
  std::string ApiEntry;  // [Connection] uri
  std::string Username = kDefaultUsername;
  std::string Password;
  std::string CAFile;    // [Connection] ca-file: PEM trusted for the engine; empty: the system's roots
  std::string VmsQuery;  // [Filters] vms
};

// Sections [Connection] and [Filters]; names compare without regard to case;
// an unknown section or key is an error.
base::Result<Config> ReadConfig(std::string_view text);

struct Instance {
  std::string UUID, Name, IPAddress;
};
// Guest FQDN -> instance, of the VMs that are up.
using InstanceMap = std::map<std::string, Instance>;
// The "vms" document read into the map.
base::Result<InstanceMap> GetInstancesFromXml(std::string_view body);

struct Settings {
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
};

class OVirtCloud final : public Interface, public Instances {
 public:
  // Fails without a uri, for one that is not https (the credentials go
  // with every request) or that does not parse.
  static base::Result<std::unique_ptr<OVirtCloud>> New(const Config& c, Settings s = {});

  // The VM-list URL (without the credentials, which go as Basic auth).
  const std::string& VmsRequest() const { return vms_request_; }

  Clusters* GetClusters() override { return nullptr; }
  void Initialize(controller::ControllerClientBuilder*) override {}
  cloudprovider::Instances* GetInstances() override { return this; }
  cloudprovider::LoadBalancer* GetLoadBalancer() override { return nullptr; }
  std::string ProviderName() override { return kProviderName; }
  cloudprovider::Routes* GetRoutes() override { return nullptr; }
  std::pair<std::vector<std::string>, std::vector<std::string>> ScrubDNS(
      const std::vector<std::string>& nameservers, const std::vector<std::string>& searches) override {
    return {nameservers, searches};
  }
  cloudprovider::Zones* GetZones() override { return nullptr; }

  base::Status AddSSHKeyToAllInstances(const std::string& user, const std::string& key_data) override;
  base::Result<NodeName> CurrentNodeName(const std::string& hostname) override { return hostname; }
  base::Result<std::string> ExternalID(const NodeName& node) override;
  base::Result<std::string> InstanceID(const NodeName& node) override;
  base::Result<std::string> InstanceType(const NodeName& node) override { return std::string(); }
  base::Result<std::string> InstanceTypeByProviderID(const std::string& provider_id) override;
  base::Result<std::vector<api::NodeAddress>> NodeAddresses(const NodeName& node) override;
  base::Result<std::vector<api::NodeAddress>> NodeAddressesByProviderID(const std::string& provider_id) override;

  base::Result<InstanceMap> FetchAllInstances();

 private:
  OVirtCloud(const Config& c, Settings s);
  base::Result<Instance> FetchInstance(const std::string& node);

  Settings s_;
  std::string vms_request_;
  std::string authorization_;
  base::http::Client http_;
};

// Registers "ovirt" once.
void Register();

}  // namespace unicorv::pkg::cloudprovider::ovirt
