/*
 * Tells public subnets from private ones by their route tables and picks one subnet per zone for a
 * load balancer. ChooseELBSubnets asks IsSubnetPublic about each candidate that has a zone and an
 * ID, drops private ones for an internet-facing balancer, and settles the rest zone by zone. Both
 * work on the passed records alone and keep no state.
 */
#include "pkg/cloudprovider/providers/aws/subnets.h"

#include <fmt/format.h>

#include <map>

#include "base/log.h"
#include "base/strings/quote.h"

namespace unicorv::pkg::cloudprovider::aws {

base::Result<bool> IsSubnetPublic(const std::vector<RouteTableInfo>& tables, const std::string& subnet) {
  const RouteTableInfo* table = nullptr;
  // There is no break: when several tables list the subnet, the last one wins. The search for the
  // main table below works the same way.
  for (const auto& t : tables) {
    for (const auto& s : t.subnets) {
      if (s == subnet) table = &t;
    }
  }
  if (!table) {
    for (const auto& t : tables) {
      if (!t.main) continue;
      UNICORV_V(4)("Assuming implicit use of main routing table {} for {}", t.id, subnet);
      table = &t;
    }
  }
  if (!table) return base::NotFound(fmt::format("Could not locate routing table for subnet {}", subnet));
  for (const auto& g : table->gateways) {
    if (g.starts_with("igw")) return true;
  }
  return false;
}

base::Result<std::vector<std::string>> ChooseELBSubnets(const std::vector<SubnetInfo>& candidates,
                                                        const std::vector<RouteTableInfo>& tables, bool internal) {
  const std::string role = internal ? kRoleInternalElbTag : kRoleElbTag;
  std::map<std::string, const SubnetInfo*> by_zone;
  for (const auto& s : candidates) {
    if (s.zone.empty() || s.id.empty()) {
      base::LogWarning("Ignoring subnet with empty az/id: {} {}", s.id, s.zone);
      continue;
    }
    // Asked for internal load balancers too, so one subnet without a routing table fails the whole
    // choice for either kind.
    UNICORV_ASSIGN_OR_RETURN(bool is_public, IsSubnetPublic(tables, s.id));
    // Dropped before the zone map sees it, so a private subnet cannot hold a zone against a public
    // one.
    if (!internal && !is_public) {
      UNICORV_V(2)("Ignoring private subnet for public ELB {}", base::strings::Quote(s.id));
      continue;
    }
    // emplace leaves an existing entry alone, so the earlier subnet stays unless the role tag
    // below speaks for this one. The pointers lead into `candidates`.
    auto [it, fresh] = by_zone.emplace(s.zone, &s);
    if (fresh) continue;
    const bool chosen_has = it->second->tag_keys.contains(role), this_has = s.tag_keys.contains(role);
    if (chosen_has != this_has) {
      if (this_has) it->second = &s;
      continue;
    }
    base::LogWarning("Found multiple subnets in AZ {}; making arbitrary choice between subnets {} and {}", base::strings::Quote(s.zone),
                     base::strings::Quote(it->second->id), base::strings::Quote(s.id));
  }
  std::vector<std::string> out;
  // The map is ordered, so the IDs come out by zone name and not in the candidates' order.
  for (const auto& [zone, s] : by_zone) out.push_back(s->id);
  return out;
}

}  // namespace unicorv::pkg::cloudprovider::aws
