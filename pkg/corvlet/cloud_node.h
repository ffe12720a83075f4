// What the cloud provider named in the agent's configuration says about
// its node: the node's addresses, zone and region labels and provider ID.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/api/v1/types.h"
#include "pkg/apis/componentconfig/types.h"
#include "pkg/cloudprovider/cloud.h"

namespace unicorv::pkg::corvlet {

// Null when the configuration names no provider ("", "auto-detect",
// "external"); a named one that cannot be built is an error.
base::Result<std::shared_ptr<cloudprovider::Interface>> NodeCloud(
    const ::unicorv::pkg::apis::componentconfig::CorvletConfiguration& c);
// The node's name as the cloud knows the host `hostname`; a cloud without
// instances, or one that cannot tell, is an error.
base::Result<std::string> CloudNodeName(cloudprovider::Interface& cloud, const std::string& hostname);
// Puts the zone labels and the provider ID on `n`; a cloud that cannot
// answer is an error.
base::Status ApplyCloudFacts(cloudprovider::Interface& cloud, const std::string& node, api::v1::Node& n);
// The node's addresses from the cloud: with a configured node IP the
// cloud's entry of that address (none: an error), else all of them; then
// `hostname` as the "Hostname" address unless the cloud gave one.
base::Result<std::vector<api::v1::NodeAddress>> CloudNodeAddresses(cloudprovider::Interface& cloud,
                                                                   const std::string& node,
                                                                   const std::string& node_ip,
                                                                   const std::string& hostname);

// What the cloud says the node's serving certificate must also name: its
// internal and external IPs (those that parse and are not loopback) and its
// host and DNS names, in the cloud's order.
struct CloudServingNames {
  std::vector<std::string> IPs, Names;
};
base::Result<CloudServingNames> CloudServingNamesOf(cloudprovider::Interface& cloud, const std::string& node);

}  // namespace unicorv::pkg::corvlet
