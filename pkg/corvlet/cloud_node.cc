/*
 * Asks the configured cloud provider about the node and turns the answers into what the agent
 * needs: its name, labels, provider ID, addresses and certificate names. NodeCloud builds the
 * provider, or returns null, and the other functions take a reference, so the caller must test for
 * null first. They keep no state and query the cloud anew on each call. Where a failed answer is
 * reported, its status code is kept and the message gains the step that failed.
 */
#include "pkg/corvlet/cloud_node.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/util/net/ip.h"

namespace unicorv::pkg::corvlet {

// Null is a valid result, not a failure. The two special names return at once without a log line,
// while an empty name goes on to the "No cloud provider specified" message. A null that
// InitCloudProvider returns without an error is passed on the same way.
base::Result<std::shared_ptr<cloudprovider::Interface>> NodeCloud(
    const pkg::apis::componentconfig::CorvletConfiguration& c) {
  // "auto-detect" (the default) and "external" name no provider the agent
  // builds.
  if (c.CloudProvider == "auto-detect" || c.CloudProvider == "external") return nullptr;
  std::shared_ptr<cloudprovider::Interface> cloud;
  if (!c.CloudProvider.empty()) {
    UNICORV_ASSIGN_OR_RETURN(auto made, cloudprovider::InitCloudProvider(c.CloudProvider, c.CloudConfigFile));
    cloud = std::move(made);
  }
  if (cloud) {
    UNICORV_V(2)("Successfully initialized cloud provider: {} from the config file: {}",
                 base::strings::Quote(c.CloudProvider), base::strings::Quote(c.CloudConfigFile));
  } else {
    UNICORV_V(2)("No cloud provider specified: {} from the config file: {}", base::strings::Quote(c.CloudProvider),
                 base::strings::Quote(c.CloudConfigFile));
  }
  return cloud;
}

base::Result<std::string> CloudNodeName(cloudprovider::Interface& cloud, const std::string& hostname) {
  cloudprovider::Instances* instances = cloud.GetInstances();
  if (!instances) return base::FailedPrecondition("failed to get instances from cloud provider");
  auto name = instances->CurrentNodeName(hostname);
  if (!name.ok()) {
    // Keeping the code lets a caller tell, say, an unreachable metadata service from an instance
    // that does not exist.
    return base::Status(name.status().code(),
                        fmt::format("error fetching current instance name from cloud provider: {}",
                                    name.status().message()));
  }
  UNICORV_V(2)("cloud provider determined current node name to be {}", *name);
  return *name;
}

// The two facts are treated differently: a failed provider ID lookup just leaves the field empty,
// while a failed zone lookup is returned. The ID is set first, so `n` may already carry it when
// the zone error comes back.
base::Status ApplyCloudFacts(cloudprovider::Interface& cloud, const std::string& node, api::v1::Node& n) {
  if (cloud.GetInstances()) {
    // An ID that is already set wins, and the cloud is not asked for it.
    if (n.Spec.ProviderID.empty()) {
      if (auto id = cloudprovider::GetInstanceProviderID(cloud, node); id.ok()) n.Spec.ProviderID = *id;
    }
  }
  if (auto* zones = cloud.GetZones()) {
    auto zone = zones->GetZone();
    if (!zone.ok()) return zone.status().WithContext("failed to get zone from cloud provider");
    // An empty zone or region adds no label, so an existing label of that key stays as it was.
    if (!zone->FailureDomain.empty()) n.ObjectMeta.Labels[api::kLabelZoneFailureDomain] = zone->FailureDomain;
    if (!zone->Region.empty()) n.ObjectMeta.Labels[api::kLabelZoneRegion] = zone->Region;
  }
  return base::OkStatus();
}

base::Result<std::vector<api::v1::NodeAddress>> CloudNodeAddresses(cloudprovider::Interface& cloud,
                                                                   const std::string& node,
                                                                   const std::string& node_ip,
                                                                   const std::string& hostname) {
  cloudprovider::Instances* instances = cloud.GetInstances();
  if (!instances) return base::FailedPrecondition("failed to get instances from cloud provider");
  auto addrs = instances->NodeAddresses(node);
  if (!addrs.ok()) {
    return base::Status(addrs.status().code(),
                        fmt::format("failed to get node address from cloud provider: {}", addrs.status().message()));
  }
  if (!node_ip.empty()) {
    for (const auto& a : *addrs) {
      if (a.Address == node_ip) return std::vector<api::v1::NodeAddress>{a, {"Hostname", hostname}};
    }
    return base::NotFound(fmt::format("failed to get node address from cloud provider that matches ip: {}", node_ip));
  }
  std::vector<api::v1::NodeAddress> out = *addrs;
  // Looking first keeps the list from getting a second "Hostname" entry beside the cloud's.
  auto named = std::find_if(out.begin(), out.end(), [](const auto& a) { return a.Type == "Hostname"; });
  if (named != out.end()) {
    UNICORV_V(2)("Using Node Hostname from cloudprovider: {}", base::strings::Quote(named->Address));
  } else {
    out.push_back({"Hostname", hostname});
  }
  return out;
}

// Works from the cloud's raw address list, not from CloudNodeAddresses, so neither a configured
// node IP nor the local host name affects the certificate.
base::Result<CloudServingNames> CloudServingNamesOf(cloudprovider::Interface& cloud, const std::string& node) {
  cloudprovider::Instances* instances = cloud.GetInstances();
  if (!instances) return base::FailedPrecondition("failed to get instances from cloud provider");
  auto addrs = instances->NodeAddresses(node);
  if (!addrs.ok()) {
    return base::Status(addrs.status().code(),
                        fmt::format("failed to get the addresses of the current instance from the cloud provider: {}",
                                    addrs.status().message()));
  }
  CloudServingNames out;
  for (const auto& a : *addrs) {
    if (a.Type == "ExternalIP" || a.Type == "InternalIP") {
      auto ip = machinery::util::net::ParseIP(a.Address);
      // An address that does not parse is dropped without an error, so one bad entry does not cost
      // the certificate its other names. The parsed form is written back, not the cloud's
      // spelling.
      if (ip && !ip->is_loopback()) out.IPs.push_back(ip->to_string());
    } else if (a.Type == "Hostname" || a.Type == "ExternalDNS" || a.Type == "InternalDNS") {
      // Names are taken as they come, and one listed under two types appears twice. Address types
      // not named here are ignored.
      out.Names.push_back(a.Address);
    }
  }
  return out;
}

}  // namespace unicorv::pkg::corvlet
