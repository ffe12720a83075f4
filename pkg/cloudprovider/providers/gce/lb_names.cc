// Names and descriptions of the load balancers' resources: recomputed from
// the service and the cluster ID on every pass, never stored.
#include <fmt/format.h>

#include <openssl/sha.h>

#include <algorithm>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/cloudprovider/providers/gce/gce.h"

namespace unicorv::pkg::cloudprovider::gce {

std::string MakeFirewallName(const std::string& name) { return "cvz-fw-" + name; }

std::string MakeFirewallDescription(const std::string& service, const std::string& ip) {
  return fmt::format(R"({{"corvane.internal/service-name":"{}", "corvane.internal/service-ip":"{}"}})", service, ip);
}

std::string MakeServiceDescription(const std::string& service) {
  return fmt::format(R"({{"corvane.internal/service-name":"{}"}})", service);
}

std::string MakeNodesHealthCheckName(const std::string& cluster_id) { return fmt::format("cvz-{}-node", cluster_id); }

// With is_nodes the check's name is ignored and cluster "abc" gives "cvz-abc-node-http-hc";
// otherwise check "lb1" gives "cvz-lb1-http-hc". EnsureHealthCheckFirewall and
// DeleteTargetPoolAndChecks both derive the name here, so they meet at the same firewall.
std::string MakeHealthCheckFirewallName(const std::string& cluster_id, const std::string& hc_name, bool is_nodes) {
  return is_nodes ? MakeNodesHealthCheckName(cluster_id) + "-http-hc" : "cvz-" + hc_name + "-http-hc";
}

std::string MakeInstanceGroupName(const std::string& cluster_id) { return "cvz-ig--" + cluster_id; }

// A shared name depends on cluster, scheme, protocol and affinity, so services that agree in all
// four resolve to one backend service: "abc", "INTERNAL" and "TCP" give
// "cvz-abc-internal-tcp-nmv1-" and the hash.
std::string MakeBackendServiceName(const std::string& lb, const std::string& cluster_id, bool shared,
                                   const std::string& scheme, const std::string& protocol,
                                   const std::string& affinity) {
  if (!shared) return lb;
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(affinity.data()), affinity.size(), md);
  std::string hash;
  // Takes 8 of the 20 digest bytes as two hex digits each, so the suffix has 16 characters
  // whatever the length of the affinity text.
  for (int i = 0; i < 8; ++i) hash += fmt::format("{:02x}", md[i]);
  // The unsigned char parameter matters: tolower is undefined for the negative values a plain char
  // may hold.
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  return fmt::format("cvz-{}-{}-{}-nmv1-{}", cluster_id, lower(scheme), lower(protocol), hash);
}

std::string MakeHealthCheckName(const std::string& lb, const std::string& cluster_id, bool shared) {
  return shared ? fmt::format("cvz-{}-node", cluster_id) : lb;
}

std::string MakeInternalHealthCheckFirewallName(const std::string& lb, const std::string& cluster_id, bool shared) {
  return shared ? fmt::format("cvz-{}-node-hc", cluster_id) : lb + "-hc";
}

// A shared backend service belongs to no single service, so its description stays empty.
std::string MakeBackendServiceDescription(const std::string& service, bool shared) {
  return shared ? "" : MakeServiceDescription(service);
}

std::string GetNameFromLink(const std::string& link) {
  if (link.empty()) return "";
  return LastComponent(link);
}

bool GetLoadBalancerAnnotationBackendShare(const api::Service& service) {
  const auto& a = service.ObjectMeta.Annotations;
  // Just the exact text "true" counts, not "True" or "1". The current key is tried first, so a
  // service that sets both keys logs no deprecation warning.
  if (auto it = a.find(kBackendShareAnnotation); it != a.end() && it->second == "true") return true;
  if (auto it = a.find(kBackendShareAnnotationOld); it != a.end() && it->second == "true") {
    base::LogWarning("Annotation {} is deprecated and replaced with an alpha-specific key: {}",
                     base::strings::Quote(kBackendShareAnnotationOld), base::strings::Quote(kBackendShareAnnotation));
    return true;
  }
  return false;
}

bool ShareBackendService(const api::Service& service) {
  return GetLoadBalancerAnnotationBackendShare(service) && !api::helper::RequestsOnlyLocalTraffic(service);
}

std::pair<std::vector<std::string>, std::string> GetPortsAndProtocol(const std::vector<api::ServicePort>& ports) {
  if (ports.empty()) return {{}, "UDP"};
  std::vector<std::string> out;
  for (const auto& p : ports) out.push_back(std::to_string(p.Port));
  return {out, ports[0].Protocol};
}

std::string TranslateAffinityType(const std::string& affinity) {
  if (affinity == "ClientIP") return "CLIENT_IP";
  // An unknown affinity is logged but still answered as "NONE", so callers need no error path.
  if (affinity != "None") base::LogError("Unexpected affinity type: {}", affinity);
  return "NONE";
}

base::Result<std::string> LoadBalancerPortRange(const std::vector<api::ServicePort>& ports) {
  if (ports.empty()) return base::InvalidArgument("no ports specified for GCE load balancer");
  if (ports[0].Protocol != "TCP" && ports[0].Protocol != "UDP") {
    return base::InvalidArgument(fmt::format("Invalid protocol {}, only TCP and UDP are supported", ports[0].Protocol));
  }
  // The start values lie outside the valid ports, so the first port replaces both: 443, 80 and
  // 8080 give "80-8080", and 80 alone gives "80-80".
  int lo = 65536, hi = 0;
  for (const auto& p : ports) {
    lo = std::min<int>(lo, p.Port);
    hi = std::max<int>(hi, p.Port);
  }
  return fmt::format("{}-{}", lo, hi);
}

}  // namespace unicorv::pkg::cloudprovider::gce
