// The internal load balancer: a regional forwarding rule with the internal
// scheme in front of a regional backend service, which spreads over one
// instance group per zone (the cluster's nodes there) and is probed by an
// HTTP health check; two firewalls let clients and the health checkers in.
// Backend services, health checks and instance groups may be shared by
// several services; the passes that touch them hold the shared-resource
// lock, and a shared resource still in use is left in place on deletion.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/providers/gce/api.h"
#include "pkg/cloudprovider/providers/gce/internal_lb.h"

namespace unicorv::pkg::cloudprovider::gce {
namespace {

using Value = rapidjson::Value;

// The "namespace/name" text, such as "default/web". EnsureInternal passes it on to stand for the
// service in descriptions of resources that belong to it alone.
std::string ServiceKey(const api::Service& s) { return s.ObjectMeta.Namespace + "/" + s.ObjectMeta.Name; }

// The target the health check probes: the service proxy's health endpoint
// on every node, or the service's own node port for node-local traffic.
std::pair<std::string, int> HealthCheckTarget(const api::Service& service, bool shared) {
  // A shared check must not depend on any one service, so it gets a fixed path and port 10256.
  // Only the unshared branch reads the service's own settings.
  if (shared) return {"/healthz", kProxyHealthzPort};
  auto [path, port] = api::helper::GetServiceHealthCheckPathPort(service);
  return {path, port};
}

}  // namespace

// Matches an API answer with HTTP code 404. A status that carries no API error does not match,
// even if its own code means not found.
bool IsNotFound(const base::Status& s) { return IsHttpCode(s, 404); }

// Needs both the code and the text. An invalid field is answered with 400 too, so the code alone
// would hide real failures, and a 409 with the same text is not taken for in use.
bool IsInUse(const base::Status& s) {
  if (!IsHttpCode(s, 400)) return false;
  auto e = AsApiError(s);
  return e && e->message.find("being used by") != std::string::npos;
}

// Lets EnsureInternalInstanceGroupsDeleted go on to the next zone whether the group is already
// gone or still needed.
bool IsNotFoundOrInUse(const base::Status& s) { return IsNotFound(s) || IsInUse(s); }

// Decides in EnsureInternal whether a live rule can stay. Name, description, network and
// subnetwork are not compared, so a change in those alone does not replace the rule.
bool FwdRuleEqual(const rapidjson::Value& existing, const rapidjson::Value& desired) {
  std::string a = Str(existing, "IPAddress"), b = Str(desired, "IPAddress");
  auto ports = [](const rapidjson::Value& v) {
    std::vector<std::string> out;
    if (v.HasMember("ports") && v["ports"].IsArray()) {
      for (const auto& p : v["ports"].GetArray()) out.push_back(p.IsString() ? p.GetString() : "");
    }
    return out;
  };
  auto pa = ports(existing), pb = ports(desired);
  return (a == b || a.empty() || b.empty()) && Str(existing, "IPProtocol") == Str(desired, "IPProtocol") &&
         Str(existing, "loadBalancingScheme") == Str(desired, "loadBalancingScheme") &&
         Str(existing, "backendService") == Str(desired, "backendService") && EqualStringSets(pa, pb);
}

// Order does not count. The sizes are those of the lists, before duplicates collapse: {"a"} and
// {"a","a"} differ, while {"a","a","b"} and {"a","b","b"} are equal.
bool EqualStringSets(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() == b.size() && std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
}

// Builds from the bottom up, because each resource refers to ones made before it: groups, health
// check, firewalls, backend service, then the rule. A null existing_rule means there is no rule
// yet. An error returns at once and leaves what was already made; resources are looked up by name,
// so a later call picks them up and carries on.
base::Result<api::LoadBalancerStatus> GCECloud::EnsureInternal(const std::string& cluster_id,
                                                               const api::Service& service,
                                                               const rapidjson::Value* existing_rule,
                                                               const std::vector<api::Node>& nodes) {
  const std::string svc = ServiceKey(service);
  auto [ports, protocol] = GetPortsAndProtocol(service.Spec.Ports);
  const std::string lb = GetLoadBalancerName(service);
  const bool share_bs = ShareBackendService(service);
  const std::string bs_name =
      MakeBackendServiceName(lb, cluster_id, share_bs, kSchemeInternal, protocol, service.Spec.SessionAffinity);
  const std::string regional = api_->Base() + project_ + "/regions/" + Seg(region_);
  // Derived from the name alone, so the wanted rule can be compared with the live one before the
  // backend service itself is created or updated.
  const std::string bs_link = GetBackendServiceLink(bs_name);
  UNICORV_ASSIGN_OR_RETURN(auto groups, EnsureInternalInstanceGroups(MakeInstanceGroupName(cluster_id), nodes));

  std::optional<Json> existing_bs;
  // The live rule may point at a backend service with another name, since the name depends on
  // sharing, protocol and affinity. It is read now, while the old rule still tells which one it
  // was. A 404 leaves existing_bs empty, and then there is nothing to clear up later.
  if (existing_rule && !Str(*existing_rule, "backendService").empty()) {
    auto got = api_->Get(regional + "/backendServices/" + Seg(GetNameFromLink(Str(*existing_rule, "backendService"))));
    if (got.ok()) {
      existing_bs = std::move(*got);
    } else if (!IsNotFound(got.status())) {
      return got.status();
    }
  }

  // Held until the function returns. DeleteInternal takes the same mutex, so it cannot remove a
  // shared health check after it is ensured here and before the backend service refers to it.
  base::MutexLock l(shared_resource_mu_);
  const bool shared_hc = !api::helper::RequestsOnlyLocalTraffic(service);
  const std::string hc_name = MakeHealthCheckName(lb, cluster_id, shared_hc);
  auto [hc_path, hc_port] = HealthCheckTarget(service, shared_hc);
  UNICORV_ASSIGN_OR_RETURN(auto hc, EnsureInternalHealthCheck(hc_name, svc, shared_hc, hc_path, hc_port));

  if (on_xpn_) {
    UNICORV_V(2)("ensureInternalLoadBalancer: cluster is on a cross-project network (XPN) network project {}, compute "
                 "project {} - skipping firewall creation", network_project_, project_);
  } else {
    UNICORV_RETURN_IF_ERROR(
        EnsureInternalFirewalls(lb, cluster_id, svc, service, std::to_string(hc_port), shared_hc, nodes));
  }

  Json rule(rapidjson::kObjectType);
  auto& a = rule.GetAllocator();
  // Passing the allocator makes rapidjson copy the text into the document. Without the copy, the
  // rule would point into temporaries such as the description.
  auto text = [&](const std::string& s) { return Value(s.c_str(), a); };
  rule.AddMember("name", text(lb), a);
  rule.AddMember("description", text(MakeServiceDescription(svc)), a);
  // Left out when no address is requested. FwdRuleEqual takes the missing field as a match, and
  // the address in use is read back at the end.
  if (!service.Spec.LoadBalancerIP.empty()) rule.AddMember("IPAddress", text(service.Spec.LoadBalancerIP), a);
  rule.AddMember("backendService", text(bs_link), a);
  Value port_list(rapidjson::kArrayType);
  for (const auto& p : ports) port_list.PushBack(text(p), a);
  rule.AddMember("ports", port_list, a);
  rule.AddMember("IPProtocol", text(protocol), a);
  rule.AddMember("loadBalancingScheme", text(kSchemeInternal), a);
  if (!subnetwork_url_.empty()) {
    rule.AddMember("subnetwork", text(subnetwork_url_), a);
  } else {
    rule.AddMember("network", text(network_url_), a);
  }

  bool deleted = false;
  // A rule that differs is deleted and made anew, and this must come before the backend service is
  // changed. An unshared backend service keeps the name lb when a service goes from TCP to UDP, so
  // it would otherwise change protocol under a rule that still carries the old one.
  if (existing_rule && !FwdRuleEqual(*existing_rule, rule)) {
    UNICORV_V(2)("ensureInternalLoadBalancer({}): deleting existing forwarding rule with IP address {}", lb,
                 Str(*existing_rule, "IPAddress"));
    auto st = api_->Change("DELETE", regional + "/forwardingRules/" + Seg(lb), "", regional);
    // A 404 counts as deleted, so the rule is still created below.
    if (!st.ok() && !IsNotFound(st)) return st;
    deleted = true;
  }
  UNICORV_RETURN_IF_ERROR(EnsureInternalBackendService(bs_name, MakeBackendServiceDescription(svc, share_bs),
                                                       service.Spec.SessionAffinity, kSchemeInternal, protocol, groups,
                                                       Str(hc, "selfLink")));
  // Comes after the backend service, because the rule names it by link. An equal rule is not
  // touched at all.
  if (!existing_rule || deleted) {
    UNICORV_V(2)("ensureInternalLoadBalancer({}): creating forwarding rule", lb);
    UNICORV_RETURN_IF_ERROR(api_->Change("POST", regional + "/forwardingRules", ToText(rule), regional));
  }
  // Comes last, since the old backend service and check can go only once no rule of this service
  // points at them.
  if (existing_bs) ClearPreviousInternalResources(lb, *existing_bs, bs_name, hc_name);

  // Read back because the service may not have asked for an address; the status then reports the
  // one the rule was given.
  UNICORV_ASSIGN_OR_RETURN(auto made, api_->Get(regional + "/forwardingRules/" + Seg(lb)));
  api::LoadBalancerStatus status;
  status.Ingress.push_back({Str(made, "IPAddress"), ""});
  return status;
}

// Returns nothing and only logs failures, because the new load balancer is already in place.
// existing_bs is the copy read at the start of EnsureInternal. If a service moves from its own
// backend service "a1" to a shared one, "a1" is torn down here, while a health check whose name
// stayed the same is kept.
void GCECloud::ClearPreviousInternalResources(const std::string& lb, const rapidjson::Value& existing_bs,
                                              const std::string& expected_bs, const std::string& expected_hc) {
  const std::string bs = Str(existing_bs, "name");
  if (bs != expected_bs) {
    UNICORV_V(2)("clearPreviousInternalResources({}): expected backend service {} does not match previous {} - "
                 "deleting backend service", lb, base::strings::Quote(expected_bs), base::strings::Quote(bs));
    // The backend service goes before its health check, which could not be deleted while still
    // referred to. One that other services still use comes back as OK and stays.
    if (auto st = TeardownInternalBackendService(bs); !st.ok() && !IsNotFound(st)) {
      base::LogWarning("clearPreviousInternalResources: could not delete old backend service: {}, err: {}", bs,
                       st.message());
    }
  }
  std::vector<std::string> checks;
  if (existing_bs.HasMember("healthChecks") && existing_bs["healthChecks"].IsArray()) {
    for (const auto& c : existing_bs["healthChecks"].GetArray()) checks.push_back(c.IsString() ? c.GetString() : "");
  }
  // EnsureInternalBackendService writes exactly one check. With several, this code cannot tell
  // which is its own, so it deletes none and warns; with none there is nothing to do.
  if (checks.size() == 1) {
    const std::string hc = GetNameFromLink(checks[0]);
    if (hc != expected_hc) {
      UNICORV_V(2)("clearPreviousInternalResources({}): expected health check {} does not match previous {} - "
                   "deleting health check", lb, base::strings::Quote(expected_hc), base::strings::Quote(hc));
      if (auto st = TeardownInternalHealthCheckAndFirewall(hc); !st.ok()) {
        base::LogWarning("clearPreviousInternalResources: could not delete existing healthcheck: {}, err: {}", hc,
                         st.message());
      }
    }
  } else if (checks.size() > 1) {
    base::LogWarning("clearPreviousInternalResources({}): more than one health check on the backend service {}, [{}]",
                     lb, bs, fmt::join(checks, " "));
  }
}

// Refreshes only which nodes serve: the instance groups and the backend service's list of them.
// The backend service must already exist under the name recomputed from the spec, because a 404 on
// it is returned as an error.
base::Status GCECloud::UpdateInternal(const std::string& cluster_id, const api::Service& service,
                                      const std::vector<api::Node>& nodes) {
  base::MutexLock l(shared_resource_mu_);
  UNICORV_ASSIGN_OR_RETURN(auto groups, EnsureInternalInstanceGroups(MakeInstanceGroupName(cluster_id), nodes));
  auto [ports, protocol] = GetPortsAndProtocol(service.Spec.Ports);
  const std::string lb = GetLoadBalancerName(service);
  const std::string bs_name = MakeBackendServiceName(lb, cluster_id, ShareBackendService(service), kSchemeInternal, protocol,
                                                     service.Spec.SessionAffinity);
  return EnsureInternalBackendServiceGroups(bs_name, groups);
}

// Goes from the top down, the reverse of EnsureInternal, since a resource cannot be deleted while
// another points at it. Names are recomputed from the service. Missing resources are passed over
// in each step, so the call can be repeated after a partial failure.
base::Status GCECloud::DeleteInternal(const std::string& cluster_id, const api::Service& service) {
  base::MutexLock l(shared_resource_mu_);
  auto [ports, protocol] = GetPortsAndProtocol(service.Spec.Ports);
  const std::string lb = GetLoadBalancerName(service);
  const bool shared_hc = !api::helper::RequestsOnlyLocalTraffic(service);
  const std::string bs_name = MakeBackendServiceName(lb, cluster_id, ShareBackendService(service), kSchemeInternal, protocol,
                                                     service.Spec.SessionAffinity);
  const std::string hc_name = MakeHealthCheckName(lb, cluster_id, shared_hc);
  const std::string regional = api_->Base() + project_ + "/regions/" + Seg(region_);
  const std::string global = api_->Base() + project_ + "/global";

  UNICORV_V(2)("ensureInternalLoadBalancerDeleted({}): deleting region internal forwarding rule", lb);
  if (auto st = api_->Change("DELETE", regional + "/forwardingRules/" + Seg(lb), "", regional); !st.ok() && !IsNotFound(st)) {
    return st;
  }
  UNICORV_V(2)("ensureInternalLoadBalancerDeleted({}): deleting region backend service {}", lb, bs_name);
  // Also OK when another service still uses a shared backend service. The steps below then find
  // the shared check and the groups in use as well, and leave them.
  UNICORV_RETURN_IF_ERROR(TeardownInternalBackendService(bs_name));
  UNICORV_V(2)("ensureInternalLoadBalancerDeleted({}): deleting firewall for traffic", lb);
  // This firewall carries the load balancer's own name and admits this service's clients, so only
  // a 404 is passed over and there is no in-use case.
  if (auto st = api_->Change("DELETE", global + "/firewalls/" + Seg(lb), "", global); !st.ok() && !IsNotFound(st)) return st;
  UNICORV_V(2)("ensureInternalLoadBalancerDeleted({}): deleting health check {} and its firewall", lb, hc_name);
  UNICORV_RETURN_IF_ERROR(TeardownInternalHealthCheckAndFirewall(hc_name));
  auto st = EnsureInternalInstanceGroupsDeleted(MakeInstanceGroupName(cluster_id));
  // The groups hold the cluster's nodes and may serve other load balancers, so being in use is a
  // normal end of a deletion.
  return IsInUse(st) ? base::OkStatus() : st;
}

// Deleted, already gone and still in use all return OK, so callers can go on. Other errors keep
// their code and gain the backend service's name in the message.
base::Status GCECloud::TeardownInternalBackendService(const std::string& name) {
  auto st = DeleteRegionBackendService(name, region_);
  if (st.ok()) {
    UNICORV_V(2)("teardownInternalBackendService({}): backend service deleted", name);
    return st;
  }
  if (IsNotFound(st)) {
    UNICORV_V(2)("teardownInternalBackendService({}): backend service already deleted. err: {}", name, st.message());
    return base::OkStatus();
  }
  if (IsInUse(st)) {
    UNICORV_V(2)("teardownInternalBackendService({}): backend service in use.", name);
    return base::OkStatus();
  }
  return base::Status(st.code(), fmt::format("failed to delete backend service: {}, err: {}", name, st.message()));
}

base::Status GCECloud::TeardownInternalHealthCheckAndFirewall(const std::string& name) {
  const std::string global = api_->Base() + project_ + "/global";
  auto st = api_->Change("DELETE", global + "/healthChecks/" + Seg(name), "", global);
  // Returns before the firewall step: a check that others still use needs its firewall, or their
  // probes would be shut out and their nodes would look unhealthy.
  if (IsInUse(st)) {
    UNICORV_V(2)("teardownInternalHealthCheckAndFirewall({}): health check in use.", name);
    return base::OkStatus();
  }
  // Does not return. An earlier pass may have deleted the check and then failed on the firewall,
  // and going on lets this pass finish the job.
  if (IsNotFound(st)) {
    UNICORV_V(2)("teardownInternalHealthCheckAndFirewall({}): health check does not exist.", name);
  } else if (!st.ok()) {
    return base::Status(st.code(), fmt::format("failed to delete health check: {}, err: {}", name, st.message()));
  }
  UNICORV_V(2)("teardownInternalHealthCheckAndFirewall({}): health check deleted", name);
  // Must agree with MakeInternalHealthCheckFirewallName, which names the firewall on creation:
  // "cvz-abc-node" gives "cvz-abc-node-hc". The name passed in is already the shared or unshared
  // one, so no flag is needed.
  const std::string fw = name + "-hc";
  auto del = api_->Change("DELETE", global + "/firewalls/" + Seg(fw), "", global);
  if (!del.ok() && !IsNotFound(del)) {
    return base::Status(del.code(), fmt::format("failed to delete health check firewall: {}, err: {}", fw, del.message()));
  }
  UNICORV_V(2)("teardownInternalHealthCheckAndFirewall({}): health check firewall deleted", fw);
  return base::OkStatus();
}

}  // namespace unicorv::pkg::cloudprovider::gce
