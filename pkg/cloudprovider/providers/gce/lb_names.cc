// Names and descriptions of the load balancers' resources: recomputed from
// the service and the cluster ID on every pass, never stored.
#include <fmt/format.h>

#include "base/log.h"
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

std::string MakeHealthCheckFirewallName(const std::string& cluster_id, const std::string& hc_name, bool is_nodes) {
  return is_nodes ? MakeNodesHealthCheckName(cluster_id) + "-http-hc" : "cvz-" + hc_name + "-http-hc";
}

std::string MakeInstanceGroupName(const std::string& cluster_id) { return "cvz-ig--" + cluster_id; }

std::string TranslateAffinityType(const std::string& affinity) {
  if (affinity == "ClientIP") return "CLIENT_IP";
  if (affinity != "None") base::LogError("Unexpected affinity type: {}", affinity);
  return "NONE";
}

base::Result<std::string> LoadBalancerPortRange(const std::vector<api::ServicePort>& ports) {
  if (ports.empty()) return base::InvalidArgument("no ports specified for GCE load balancer");
  if (ports[0].Protocol != "TCP" && ports[0].Protocol != "UDP") {
    return base::InvalidArgument(fmt::format("Invalid protocol {}, only TCP and UDP are supported", ports[0].Protocol));
  }
  int lo = 65536, hi = 0;
  for (const auto& p : ports) {
    lo = std::min<int>(lo, p.Port);
    hi = std::max<int>(hi, p.Port);
  }
  return fmt::format("{}-{}", lo, hi);
}

}  // namespace unicorv::pkg::cloudprovider::gce
