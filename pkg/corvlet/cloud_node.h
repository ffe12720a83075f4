// What the cloud provider named in the agent's configuration says about
// its node: the node's addresses, zone and region labels and provider ID.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "pkg/api/v1/types.h"
#include "pkg/apis/componentconfig/types.h"
#include "pkg/cloudprovider/cloud.h"

namespace unicorv::pkg::corvlet {

// Null when the configuration names no provider ("", "auto-detect",
// "external") or it cannot be built (logged; the node then goes without
// cloud facts).
std::shared_ptr<cloudprovider::Interface> NodeCloud(const apis::componentconfig::CorvletConfiguration& c);
// Puts the cloud's addresses (in place of the agent's own), the zone labels
// and the provider ID on `n`; a cloud that cannot answer fails the update.
base::Status ApplyCloudFacts(cloudprovider::Interface& cloud, const std::string& node, api::v1::Node& n);

}  // namespace unicorv::pkg::corvlet
