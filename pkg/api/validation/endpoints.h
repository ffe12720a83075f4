// Endpoints: the addresses and ports that implement a service, and the rule
// that refuses special addresses (also used for a service's external IPs).
#pragma once

#include <string_view>

#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::api::validation {

// Unspecified, loopback, link-local and link-local multicast addresses are
// refused; IPv4-mapped IPv6 addresses are judged as IPv4.
ErrorList validateNonSpecialIP(std::string_view ip, const Path& path);

}  // namespace unicorv::pkg::api::validation

#include <map>
#include <string>
#include <vector>

#include "pkg/api/types.h"

namespace unicorv::pkg::api::validation {

ErrorList ValidateEndpoints(const Endpoints& endpoints);
// Writes into both metadata records (the metadata repair step).
ErrorList ValidateEndpointsUpdate(Endpoints& now, Endpoints& before);
ErrorList validateEndpointSubsets(const std::vector<EndpointSubset>& subsets,
                                  const std::vector<EndpointSubset>& old_subsets, const Path& path);
// The node each address IP was bound to in `subsets`; later listings win.
std::map<std::string, std::string> buildEndpointAddressNodeNameMap(const std::vector<EndpointSubset>& subsets);
ErrorList validateEndpointPort(const EndpointPort& port, bool require_name, const Path& path);

}  // namespace unicorv::pkg::api::validation
