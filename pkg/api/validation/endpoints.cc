/*
 * Turns an Endpoints object into a list of field errors, walking its subsets through addresses,
 * not-ready addresses and ports. Create and update share validateEndpointSubsets and differ in the
 * old subsets they pass. Those become a map from IP to node name, against which each new address
 * is checked. Errors accumulate instead of stopping at the first, except within one address, where
 * the special-range check runs only once the others pass.
 */
#include "pkg/api/validation/endpoints.h"

#include "machinery/util/net/ip.h"

namespace unicorv::pkg::api::validation {

using field::Invalid;

ErrorList validateNonSpecialIP(std::string_view ip, const Path& path) {
  namespace net = machinery::util::net;
  std::optional<net::IP> parsed = net::ParseIP(ip);
  if (!parsed) return {Invalid(path, ip, "must be a valid IP address")};
  constexpr std::string_view kUnspecified = "may not be unspecified (0.0.0.0)";
  constexpr std::string_view kLoopback = "may not be in the loopback range (127.0.0.0/8)";
  constexpr std::string_view kLinkLocal = "may not be in the link-local range (169.254.0.0/16)";
  constexpr std::string_view kLinkLocalMulticast = "may not be in the link-local multicast range (224.0.0.0/24)";
  std::string_view detail;
  if (auto v4 = net::To4(*parsed)) {
    auto b = v4->to_bytes();
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) {
      detail = kUnspecified;
    } else if (b[0] == 127) {
      detail = kLoopback;
    } else if (b[0] == 169 && b[1] == 254) {
      detail = kLinkLocal;
    } else if (b[0] == 224 && b[1] == 0 && b[2] == 0) {
      detail = kLinkLocalMulticast;
    }
  } else {
    auto b = parsed->to_v6().to_bytes();
    bool zero = true;
    // The loop stops before the last byte because that byte tells the two cases apart: with
    // fifteen zero bytes, a final 0 is :: and a final 1 is ::1. An address such as ::2 matches
    // neither.
    for (size_t i = 0; i < 15; ++i) zero = zero && b[i] == 0;
    if (zero && b[15] == 0) {
      detail = kUnspecified;
    } else if (zero && b[15] == 1) {
      detail = kLoopback;
    } else if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) {
      // The mask keeps the top two bits of the second byte, which makes this fe80::/10: febf::
      // matches since 0xbf & 0xc0 is 0x80, but fec0:: does not.
      detail = kLinkLocal;
    } else if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) {
      // The low four bits of the second byte are the multicast scope and the high four are flags,
      // which the mask drops, so both ff02::1 and ff12::1 are refused.
      detail = kLinkLocalMulticast;
    }
  }
  if (detail.empty()) return {};
  return {Invalid(path, ip, detail)};
}

}  // namespace unicorv::pkg::api::validation

namespace unicorv::pkg::api::validation {

namespace uv = machinery::util::validation;
using field::Append;
using field::Forbidden;
using field::NewPath;
using field::NotSupported;
using field::Required;

namespace {

// An address without a node name is skipped and does not erase an earlier binding for the same IP.
void updateEpAddrToNodeNameMap(std::map<std::string, std::string>& m, const std::vector<EndpointAddress>& addrs) {
  for (const EndpointAddress& a : addrs) {
    if (a.NodeName) m[a.IP] = *a.NodeName;
  }
}

ErrorList validateEpAddrNodeNameTransition(const EndpointAddress& a, const std::map<std::string, std::string>& m,
                                           const Path& path) {
  auto it = m.find(a.IP);
  if (it == m.end() || !a.NodeName || *a.NodeName == it->second) return {};
  return {Forbidden(path, "Cannot change NodeName for " + a.IP + " to " + *a.NodeName)};
}

ErrorList validateEndpointAddress(const EndpointAddress& a, const Path& path,
                                  const std::map<std::string, std::string>& m) {
  ErrorList errs;
  for (const std::string& msg : uv::IsValidIP(a.IP)) errs.push_back(Invalid(path.Child("ip"), a.IP, msg));
  if (!a.Hostname.empty()) Append(errs, ValidateDNS1123Label(a.Hostname, path.Child("hostname")));
  if (a.NodeName) {
    for (const std::string& msg : ValidateNodeName(*a.NodeName, false)) {
      errs.push_back(Invalid(path.Child("nodeName"), *a.NodeName, msg));
    }
  }
  Append(errs, validateEpAddrNodeNameTransition(a, m, path.Child("nodeName")));
  // Any error so far skips the range check, so an unparsable IP is not reported a second time by
  // validateNonSpecialIP.
  if (!errs.empty()) return errs;
  return validateNonSpecialIP(a.IP, path.Child("ip"));
}

}  // namespace

std::map<std::string, std::string> buildEndpointAddressNodeNameMap(const std::vector<EndpointSubset>& subsets) {
  std::map<std::string, std::string> m;
  for (const EndpointSubset& s : subsets) {
    // Ready addresses go in first, so if one subset lists an IP as ready on n1 and not ready on
    // n2, the map holds n2.
    updateEpAddrToNodeNameMap(m, s.Addresses);
    updateEpAddrToNodeNameMap(m, s.NotReadyAddresses);
  }
  return m;
}

// A missing name is an error only when require_name is set, but a name that is given must be a DNS
// label either way.
ErrorList validateEndpointPort(const EndpointPort& port, bool require_name, const Path& path) {
  ErrorList errs;
  if (require_name && port.Name.empty()) {
    errs.push_back(Required(path.Child("name"), ""));
  } else if (!port.Name.empty()) {
    Append(errs, ValidateDNS1123Label(port.Name, path.Child("name")));
  }
  for (const std::string& m : uv::IsValidPortNum(port.Port)) errs.push_back(Invalid(path.Child("port"), port.Port, m));
  if (port.Protocol.empty()) {
    errs.push_back(Required(path.Child("protocol"), ""));
  } else if (!KnownPortProtocols().contains(port.Protocol)) {
    errs.push_back(NotSupported(path.Child("protocol"), port.Protocol, List(KnownPortProtocols())));
  }
  return errs;
}

ErrorList validateEndpointSubsets(const std::vector<EndpointSubset>& subsets,
                                  const std::vector<EndpointSubset>& old_subsets, const Path& path) {
  ErrorList errs;
  // Built once over all old subsets, so an IP stays tied to its node even when it moves to another
  // subset or between the ready and not-ready lists.
  std::map<std::string, std::string> nodes = buildEndpointAddressNodeNameMap(old_subsets);
  for (size_t i = 0; i < subsets.size(); ++i) {
    const EndpointSubset& s = subsets[i];
    Path sp = path.Index(static_cast<int64_t>(i));
    if (s.Addresses.empty() && s.NotReadyAddresses.empty()) {
      errs.push_back(Required(sp, "must specify `addresses` or `notReadyAddresses`"));
    }
    if (s.Ports.empty()) errs.push_back(Required(sp.Child("ports"), ""));
    for (size_t j = 0; j < s.Addresses.size(); ++j) {
      Append(errs, validateEndpointAddress(s.Addresses[j], sp.Child("addresses").Index(static_cast<int64_t>(j)), nodes));
    }
    for (size_t j = 0; j < s.NotReadyAddresses.size(); ++j) {
      Append(errs, validateEndpointAddress(s.NotReadyAddresses[j],
                                           sp.Child("notReadyAddresses").Index(static_cast<int64_t>(j)), nodes));
    }
    for (size_t j = 0; j < s.Ports.size(); ++j) {
      // A sole port may be unnamed; from two ports on, each one needs a name.
      Append(errs, validateEndpointPort(s.Ports[j], s.Ports.size() > 1, sp.Child("ports").Index(static_cast<int64_t>(j))));
    }
  }
  return errs;
}

ErrorList ValidateEndpoints(const Endpoints& endpoints) {
  ErrorList errs = ValidateObjectMeta(endpoints.ObjectMeta, true, ValidateEndpointsName, NewPath("metadata"));
  // With no old subsets the node map is empty, so the node-change rule cannot fire on create.
  Append(errs, validateEndpointSubsets(endpoints.Subsets, {}, NewPath("subsets")));
  return errs;
}

ErrorList ValidateEndpointsUpdate(Endpoints& now, Endpoints& before) {
  ErrorList errs = ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, NewPath("metadata"));
  Append(errs, validateEndpointSubsets(now.Subsets, before.Subsets, NewPath("subsets")));
  return errs;
}

}  // namespace unicorv::pkg::api::validation
