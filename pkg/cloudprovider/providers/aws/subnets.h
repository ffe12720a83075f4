// The subnets a classic ELB is placed in: one per zone among the cluster's
// subnets, public ones only for an internet-facing load balancer, a role tag
// breaking ties. Pure functions over what EC2 answered.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/status.h"

namespace unicorv::pkg::cloudprovider::aws {

inline constexpr char kRoleElbTag[] = "corvane.internal/role/elb";
inline constexpr char kRoleInternalElbTag[] = "corvane.internal/role/internal-elb";

struct SubnetInfo {
  std::string id, zone;
  std::set<std::string> tag_keys;
};

struct RouteTableInfo {
  std::string id;
  std::vector<std::string> subnets;  // explicitly associated
  bool main = false;                 // the VPC's main table
  std::vector<std::string> gateways;  // the routes' gateway IDs
};

// A subnet is public when its table (explicit, else the main one; the last
// of several) routes to an internet gateway. No table at all is an error.
base::Result<bool> IsSubnetPublic(const std::vector<RouteTableInfo>& tables, const std::string& subnet);

// The IDs chosen from `candidates` (in the order EC2 gave them): at most one
// per zone; an earlier subnet wins unless only the later one carries the
// role tag of the load balancer's kind.
base::Result<std::vector<std::string>> ChooseELBSubnets(const std::vector<SubnetInfo>& candidates,
                                                        const std::vector<RouteTableInfo>& tables, bool internal);

}  // namespace unicorv::pkg::cloudprovider::aws
