// Which security group of an instance lets a load balancer in.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/status.h"

namespace unicorv::pkg::cloudprovider::aws {

// Of the instance's groups (in its order): the one tagged for the cluster,
// else its only group; several of either kind is an error naming the
// instance; none gives no group. `names` holds the groups' names in step
// with `groups`, for the line that skips a group without an id.
base::Result<std::optional<std::string>> FindSecurityGroupForInstance(const std::string& instance_id,
                                                                      const std::vector<std::string>& groups,
                                                                      const std::set<std::string>& tagged,
                                                                      const std::vector<std::string>& names = {});

}  // namespace unicorv::pkg::cloudprovider::aws
