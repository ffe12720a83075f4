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
