#include "pkg/corvlet/cloud_node.h"

#include <fmt/format.h>

#include "base/log.h"

namespace unicorv::pkg::corvlet {

std::shared_ptr<cloudprovider::Interface> NodeCloud(const apis::componentconfig::CorvletConfiguration& c) {
  // "auto-detect" (the default) and "external" name no provider the agent
  // builds.
  if (c.CloudProvider.empty() || c.CloudProvider == "auto-detect" || c.CloudProvider == "external") return nullptr;
  auto cloud = cloudprovider::InitCloudProvider(c.CloudProvider, c.CloudConfigFile);
  if (!cloud.ok()) {
    base::LogError("Failed to set up the cloud provider {}: {}", c.CloudProvider, cloud.status().message());
    return nullptr;
  }
  return std::shared_ptr<cloudprovider::Interface>(std::move(*cloud));
}

base::Status ApplyCloudFacts(cloudprovider::Interface& cloud, const std::string& node, api::v1::Node& n) {
  if (auto* instances = cloud.GetInstances()) {
    auto addrs = instances->NodeAddresses(node);
    if (!addrs.ok()) {
      return base::Status(addrs.status().code(),
                          fmt::format("failed to get node address from cloud provider: {}", addrs.status().message()));
    }
    n.Status.Addresses = *addrs;
    if (n.Spec.ProviderID.empty()) {
      if (auto id = cloudprovider::GetInstanceProviderID(cloud, node); id.ok()) n.Spec.ProviderID = *id;
    }
  }
  if (auto* zones = cloud.GetZones()) {
    auto zone = zones->GetZone();
    if (!zone.ok()) return zone.status().WithContext("failed to get zone from cloud provider");
    if (!zone->FailureDomain.empty()) n.ObjectMeta.Labels[api::kLabelZoneFailureDomain] = zone->FailureDomain;
    if (!zone->Region.empty()) n.ObjectMeta.Labels[api::kLabelZoneRegion] = zone->Region;
  }
  return base::OkStatus();
}

}  // namespace unicorv::pkg::corvlet
