// The external load balancer: a forwarding rule (made last) that holds the
// IP and forwards the port range to a target pool of the node instances,
// a reserved address that keeps the IP while the rule is replaced, the
// service firewall, and the HTTP health check with its firewall.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <future>
#include <set>

#include "base/log.h"
#include "machinery/util/net/ip.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/providers/gce/api.h"
#include "pkg/cloudprovider/providers/gce/internal_lb.h"
#include "pkg/util/version/version.h"

namespace unicorv::pkg::cloudprovider::gce {
namespace {

using Value = rapidjson::Value;

bool NotFound(const base::Status& s) { return IsHttpCode(s, 404); }

// A failure keeps its code and gains a prefix, so text "x" and message "y" read "x: y". An ok
// status passes through unchanged.
base::Status Wrap(const base::Status& s, const std::string& text) {
  return s.ok() ? s : base::Status(s.code(), fmt::format("{}: {}", text, s.message()));
}

// With an allocator, rapidjson copies the characters, so the value stays valid after s is gone.
// Callers rely on this when they pass temporaries such as a freshly built link.
Value Text(const std::string& s, rapidjson::Document::AllocatorType& a) { return Value(s.c_str(), a); }

std::string ServiceName(const api::Service& s) { return s.ObjectMeta.Namespace + "/" + s.ObjectMeta.Name; }

// As the pool's links name it: each segment escaped.
std::string ComparablePath(const Instance& in) {
  return fmt::format("/zones/{}/instances/{}", Seg(in.Zone), Seg(in.Name));
}

// Cuts a pool member's link down to the form ComparablePath builds: a link ending in
// "/zones/z1/instances/n1" becomes just that tail. Host, API version and project drop out, so they
// can't make one instance look like two. A link without "/zones/" gives empty text.
std::string HostURLToComparablePath(const std::string& url) {
  size_t ix = url.find("/zones/");
  return ix == std::string::npos ? "" : url.substr(ix);
}

// A node counts as down after 5 failed probes 2 seconds apart, and as up again after one success.
// EnsureHttpHealthCheck repeats these four numbers as literals when it looks for drift. Change
// them in both places, or each call there will find drift and rewrite the check.
Json HealthCheckObject(const std::string& name, const std::string& path, int port) {
  Json hc(rapidjson::kObjectType);
  auto& a = hc.GetAllocator();
  hc.AddMember("name", Text(name, a), a);
  hc.AddMember("description", Text(MakeServiceDescription(name), a), a);
  hc.AddMember("requestPath", Text(path, a), a);
  hc.AddMember("port", port, a);
  hc.AddMember("checkIntervalSec", 2, a);
  hc.AddMember("timeoutSec", 1, a);
  hc.AddMember("healthyThreshold", 1, a);
  hc.AddMember("unhealthyThreshold", 5, a);
  return hc;
}

// A missing member or one that is not an integer reads as 0, which differs from each fixed value
// EnsureHttpHealthCheck expects, so an incomplete check is seen as drifted.
int Int(const Value& v, const char* key) {
  return v.HasMember(key) && v[key].IsInt() ? v[key].GetInt() : 0;
}

// The text list `key` of an answer's record: absent or null is empty; a
// list of another kind, or an entry that is not text, fails the answer, so
// a garbled record is never taken for one holding fewer entries.
base::Result<std::vector<std::string>> TextList(const Value& v, const char* key, std::string_view what) {
  std::vector<std::string> out;
  auto it = v.FindMember(key);
  if (it == v.MemberEnd() || it->value.IsNull()) return out;
  if (!it->value.IsArray()) return base::InvalidArgument(fmt::format("{}: {} is not a list", what, key));
  for (const auto& e : it->value.GetArray()) {
    if (!e.IsString()) return base::InvalidArgument(fmt::format("{}: {} holds an entry that is not text", what, key));
    out.emplace_back(e.GetString(), e.GetStringLength());
  }
  return out;
}

// The lenient counterpart of TextList, for drift checks: a missing list or one of another kind
// reads as empty, and an entry that is not text becomes "". The entry count is kept, so a garbled
// record shows up as a difference to be rewritten and not as an error.
std::vector<std::string> StringList(const Value& v, const char* key) {
  std::vector<std::string> out;
  if (v.HasMember(key) && v[key].IsArray()) {
    for (const auto& e : v[key].GetArray()) out.push_back(e.IsString() ? e.GetString() : "");
  }
  return out;
}

}  // namespace

// A version that can't be parsed counts as too old. By the minimum below, 1.7.2 and 1.8.0 qualify
// and 1.7.1 does not.
bool IsAtLeastMinNodesHealthCheckVersion(const std::string& version) {
  static const auto min = util::version::Version::MustParseGeneric("1.7.2");
  auto v = util::version::Version::ParseGeneric(version);
  if (!v.ok()) {
    base::LogError("vstring ({}) is not a valid version string: {}", version, v.status().message());
    return false;
  }
  return v->AtLeast(min);
}

// One node below the minimum turns the nodes health check off for the whole load balancer. An
// empty list would answer true, but EnsureExternal refuses that before it asks.
bool SupportsNodesHealthCheck(const std::vector<api::Node>& nodes) {
  return std::all_of(nodes.begin(), nodes.end(), [](const api::Node& n) {
    return IsAtLeastMinNodesHealthCheckVersion(n.Status.NodeInfo.CorvProxyVersion);
  });
}

// Builds the body {"instances":[{"instance":link}]}, with an empty list when there are no names.
// AddMember and PushBack move their argument and leave it null, which is why a new ref is made for
// each entry.
std::string GCECloud::ToInstanceReferences(const std::string& zone, const std::vector<std::string>& names) const {
  Json body(rapidjson::kObjectType);
  auto& a = body.GetAllocator();
  Value list(rapidjson::kArrayType);
  for (const auto& n : names) {
    Value ref(rapidjson::kObjectType);
    ref.AddMember("instance", Text(InstanceURL(zone, n), a), a);
    list.PushBack(ref, a);
  }
  body.AddMember("instances", list, a);
  return ToText(body);
}

std::string GCECloud::InstanceURL(const std::string& zone, const std::string& name) const {
  return api_->Base() + project_ + "/zones/" + Seg(zone) + "/instances/" + Seg(CanonicalizeInstanceName(name));
}

// Computed from the name without a read. CreateForwardingRule puts this link into the rule's
// target, so the pool has to exist before the rule is made.
std::string GCECloud::TargetPoolURL(const std::string& name) const {
  return api_->Base() + project_ + "/regions/" + Seg(region_) + "/targetPools/" + Seg(name);
}

// Internal forwarding rules point at their regional backend service by this link.
std::string GCECloud::GetBackendServiceLink(const std::string& name) const {
  return api_->Base() + project_ + "/regions/" + Seg(region_) + "/backendServices/" + Seg(name);
}

base::Result<LoadBalancer::Found> GCECloud::GetLoadBalancer(const std::string&, const api::Service& service) {
  auto rule = api_->Get(api_->Base() + project_ + "/regions/" + Seg(region_) + "/forwardingRules/" +
                        Seg(GetLoadBalancerName(service)));
  // The forwarding rule alone decides whether the load balancer exists. A pool, firewall or
  // address left over from an unfinished pass still answers "not found" here, without an error.
  if (NotFound(rule.status())) return Found{};
  if (!rule.ok()) return rule.status();
  Found f;
  f.exists = true;
  f.status.Ingress.push_back({Str(*rule, "IPAddress"), ""});
  return f;
}

namespace {
// Both the service type and the annotation must match. Two spellings are accepted, "Internal" and
// "internal"; another one, such as "INTERNAL", makes the service external.
bool IsInternal(const api::Service& s) {
  auto it = s.ObjectMeta.Annotations.find(kLoadBalancerTypeAnnotation);
  return s.Spec.Type == "LoadBalancer" && it != s.ObjectMeta.Annotations.end() &&
         (it->second == "Internal" || it->second == "internal");
}
}  // namespace

base::Result<api::LoadBalancerStatus> GCECloud::EnsureLoadBalancer(const std::string& cluster,
                                                                   const api::Service& service,
                                                                   const std::vector<api::Node>& nodes) {
  const std::string lb = GetLoadBalancerName(service);
  const LbScheme desired = IsInternal(service) ? kSchemeInternal : kSchemeExternal;
  UNICORV_ASSIGN_OR_RETURN(auto cluster_id, ClusterID());
  const auto& ns = service.ObjectMeta.Namespace;
  const auto& name = service.ObjectMeta.Name;
  UNICORV_V(4)("EnsureLoadBalancer({}, {}, {}, {}, {}): ensure {} loadbalancer", cluster, ns, name, lb, region_, desired);
  auto rule = api_->Get(api_->Base() + project_ + "/regions/" + Seg(region_) + "/forwardingRules/" + Seg(lb));
  // Just a 404 means that there is no rule. Any other failure ends the pass before something is
  // changed, because the existing scheme is unknown and its resources could be left behind.
  if (!rule.ok() && !NotFound(rule.status())) return rule.status();
  const bool exists = rule.ok();
  if (exists) {
    std::string existing = Str(*rule, "loadBalancingScheme");
    // Upper case on the stored side keeps a mere difference in letter case from looking like a
    // change of scheme, which would tear the load balancer down.
    std::transform(existing.begin(), existing.end(), existing.begin(), ::toupper);
    // A rule that names no scheme has the API's default one.
    if (existing.empty()) existing = kSchemeExternal;
    if (existing != desired) {
      UNICORV_V(4)("EnsureLoadBalancer({}, {}, {}, {}, {}): deleting existing {} loadbalancer", cluster, ns, name, lb,
                   region_, existing);
      // Both schemes look for their rule under the same name, so the old one must be gone before
      // the new one is built. The choice follows the scheme found in the cloud, not the one the
      // service now asks for. If the delete fails, the pass ends and nothing new is made beside
      // the remains.
      auto st = existing == kSchemeInternal ? DeleteInternal(cluster_id, service) : DeleteExternal(service);
      UNICORV_V(4)("EnsureLoadBalancer({}, {}, {}, {}, {}): done deleting existing {} loadbalancer. err: {}", cluster,
                   ns, name, lb, region_, existing, st.message());
      UNICORV_RETURN_IF_ERROR(st);
    }
  }
  auto status = desired == kSchemeInternal ? EnsureInternal(cluster_id, service, exists ? &*rule : nullptr, nodes)
                                      : EnsureExternal(service, nodes);
  UNICORV_V(4)("EnsureLoadBalancer({}, {}, {}, {}, {}): done ensuring loadbalancer. err: {}", cluster, ns, name, lb,
               region_, status.status().message());
  return status;
}

base::Status GCECloud::UpdateLoadBalancer(const std::string& cluster, const api::Service& service,
                                          const std::vector<api::Node>& nodes) {
  UNICORV_ASSIGN_OR_RETURN(auto cluster_id, ClusterID());
  UNICORV_V(4)("UpdateLoadBalancer({}, {}, {}, {}, {}): updating with {} nodes", cluster, service.ObjectMeta.Namespace,
               service.ObjectMeta.Name, GetLoadBalancerName(service), region_, nodes.size());
  // The path follows the service's annotation; the stored rule is not read here. For an external
  // load balancer just the pool's members change, while rule, address, firewall and health checks
  // stay as EnsureExternal left them.
  auto st = IsInternal(service) ? UpdateInternal(cluster_id, service, nodes) : UpdateExternal(service, nodes);
  UNICORV_V(4)("UpdateLoadBalancer({}, {}, {}, {}, {}): done updating. err: {}", cluster, service.ObjectMeta.Namespace,
               service.ObjectMeta.Name, GetLoadBalancerName(service), region_, st.message());
  return st;
}

base::Status GCECloud::EnsureLoadBalancerDeleted(const std::string& cluster, const api::Service& service) {
  // An unknown cluster ID stops the call before anything is deleted, for external services as
  // well.
  UNICORV_ASSIGN_OR_RETURN(auto cluster_id, ClusterID());
  UNICORV_V(4)("EnsureLoadBalancerDeleted({}, {}, {}, {}, {}): deleting loadbalancer", cluster,
               service.ObjectMeta.Namespace, service.ObjectMeta.Name, GetLoadBalancerName(service), region_);
  auto st = IsInternal(service) ? DeleteInternal(cluster_id, service) : DeleteExternal(service);
  UNICORV_V(4)("EnsureLoadBalancerDeleted({}, {}, {}, {}, {}): done deleting loadbalancer. err: {}", cluster,
               service.ObjectMeta.Namespace, service.ObjectMeta.Name, GetLoadBalancerName(service), region_,
               st.message());
  return st;
}

namespace {

// Whether the firewall's stored source ranges are, as networks, the wanted
// ones; ranges that do not parse count as different.
base::Result<bool> SameNetworks(const Value& firewall, const std::vector<machinery::util::net::IPNet>& want) {
  UNICORV_ASSIGN_OR_RETURN(auto stored, TextList(firewall, "sourceRanges", "firewall"));
  std::set<std::string> have, wanted;
  for (const auto& text : stored) {
    auto cidr = machinery::util::net::ParseCIDR(text);
    if (!cidr.ok()) {
      base::LogWarning("Error parsing firewall SourceRanges: [{}]", fmt::join(stored, " "));
      // One range that can't be parsed makes the answer "different", so the caller rewrites the
      // firewall. A list of the wrong shape has already failed in TextList above and ends the pass
      // instead.
      return false;
    }
    have.insert(cidr->net.String());
  }
  for (const auto& n : want) wanted.insert(n.String());
  return have == wanted;
}

}  // namespace

base::Result<api::LoadBalancerStatus> GCECloud::EnsureExternal(const api::Service& service,
                                                               const std::vector<api::Node>& nodes) {
  // Refused before any call to the cloud. An empty list would also pass SupportsNodesHealthCheck,
  // since that holds for no nodes at all.
  if (nodes.empty()) return base::InvalidArgument("Cannot EnsureLoadBalancer() with no hosts");
  const std::vector<std::string> names = NodeNames(nodes);
  bool nodes_check = SupportsNodesHealthCheck(nodes);
  // The instances are looked up before anything is changed, so a failed lookup leaves the running
  // load balancer untouched.
  UNICORV_ASSIGN_OR_RETURN(auto hosts, GetInstancesByNames(names));
  const std::string lb = GetLoadBalancerName(service);
  const std::string svc = ServiceName(service);
  const std::string& requested = service.Spec.LoadBalancerIP;
  const std::string regional = api_->Base() + project_ + "/regions/" + Seg(region_);
  const std::string global = api_->Base() + project_ + "/global";
  if (base::VEnabled(2)) {
    std::vector<std::string> port_texts, annotations;
    for (const auto& p : service.Spec.Ports) port_texts.push_back(fmt::format("{}/{}", p.Protocol, p.Port));
    for (const auto& [k, v] : service.ObjectMeta.Annotations) annotations.push_back(k + ":" + v);
    UNICORV_V(2)("EnsureLoadBalancer({}, {}, {}, [{}], [{}], {}, map[{}])", lb, region_, requested,
                 fmt::join(port_texts, " "), fmt::join(names, " "), svc, fmt::join(annotations, " "));
  }

  // This only reads; the rule is replaced near the end, once firewall and pool are settled. Its
  // current IP is needed earlier, to reserve that address before the rule that holds it is
  // deleted.
  UNICORV_ASSIGN_OR_RETURN(auto rule, ForwardingRuleNeedsUpdate(lb, region_, requested, service.Spec.Ports));
  const bool rule_exists = rule.exists;
  const bool rule_update = rule.needs_update;
  const std::string& rule_ip = rule.ip;
  if (!rule_exists) {
    UNICORV_V(2)("Forwarding rule {} for Service {} doesn't exist", lb, svc);
  }

  // The address, and what happens to its reservation at the end.
  bool user_owned = false, safe_to_release = false;
  // The address all later steps use: the user's own, the one on the current rule, or a newly
  // reserved one. The firewall description, the new rule and the returned status must agree on it.
  std::string ip;
  // What the orphaning line names: the last failure of the reservation, the
  // source ranges or the firewall, pool, cluster ID and health-check reads.
  base::Status last_err;
  // Runs on every return from here on, through the guard below. A user's own address is left
  // alone. A releasable reservation is deleted, since the forwarding rule then holds the IP or
  // nothing needs it. In the remaining case the reservation is kept and logged: the rule may be
  // missing, and a later pass can adopt the address instead of the service losing it.
  auto release = [&] {
    if (user_owned) return;
    if (safe_to_release) {
      auto st = api_->Change("DELETE", regional + "/addresses/" + Seg(lb), "", regional);
      // A reservation that is already gone is the wanted end state, so it is noted at a verbose
      // level and not logged as an error.
      if (NotFound(st)) {
        UNICORV_V(2)("EnsureLoadBalancer({}({})): address {} is not reserved.", lb, svc, ip);
      } else if (!st.ok()) {
        base::LogError("failed to release static IP {} for load balancer ({}({}), {}): {}", ip, lb, svc, region_,
                       st.message());
      } else {
        UNICORV_V(2)("EnsureLoadBalancer({}({})): released static IP {}", lb, svc, ip);
      }
      return;
    }
    base::LogWarning("orphaning static IP {} during update of load balancer ({}({}), {}): {}", ip, lb, svc, region_,
                     last_err.message());
  };
  // Declared after the flags, the IP and last_err, so it is destroyed before them and the
  // references held by release are still valid. Locals declared further down are already gone at
  // that point, so release must not use them.
  struct Defer {
    std::function<void()> fn;
    ~Defer() { fn(); }
  } defer{release};

  auto reserve = [&](const std::string& want) { return EnsureStaticIP(lb, svc, region_, want); };

  if (!requested.empty()) {
    auto owns = ProjectOwnsStaticIP(region_, requested);
    if (!owns.ok()) {
      return Wrap(owns.status(), fmt::format("failed to test if this GCE project owns the static IP {}", requested));
    }
    const bool owned = *owns;
    // The user reserved this address, so it is used as it stands: no reservation is made under the
    // load balancer's name, and the guard does nothing at the end.
    if (owned) {
      ip = requested;
      user_owned = true;
      UNICORV_V(4)("EnsureLoadBalancer({}({})): using user-provided static IP {}", lb, svc, ip);
    } else if (requested == rule_ip) {
      UNICORV_V(4)("EnsureLoadBalancer({}({})): using user-provided non-static IP {}", lb, svc, rule_ip);
      safe_to_release = true;
      auto r = reserve(rule_ip);
      if (!r.ok()) {
        last_err = r.status();
        return Wrap(r.status(), fmt::format("failed to ensure static IP {}", rule_ip));
      }
      ip = r->first;
    } else {
      // An IP that is neither reserved in the project nor on the current rule can't be claimed
      // here, so the pass ends before firewall, pool or rule is touched.
      return base::InvalidArgument(
          fmt::format("requested ip {} is neither static nor assigned to LB {}({})", requested, lb, svc));
    }
  } else {
    // With a rule in place this pins its current IP. Without one rule_ip is empty, and the cloud
    // picks the address.
    auto r = reserve(rule_ip);
    if (!r.ok()) {
      last_err = r.status();
      return Wrap(r.status(), fmt::format("failed to ensure static IP {}", rule_ip));
    }
    ip = r->first;
    // The second value tells whether the reservation was there before. A new one may be released
    // if a step soon after fails. One that existed may be left from a pass that had already
    // deleted the rule, so it is kept until a new rule holds the IP.
    safe_to_release = !r->second;
    UNICORV_V(4)("EnsureLoadBalancer({}({})): {} static IP {}", lb, svc, r->second ? "adopting" : "allocated", ip);
  }

  // The service firewall.
  auto ranges = api::helper::GetLoadBalancerSourceRanges(service);
  if (!ranges.ok()) {
    last_err = ranges.status();
    return ranges.status();
  }
  // The ranges as a set of networks: two entries that name one network
  // (host bits, or written twice) are one source range of the firewall.
  std::vector<std::string> range_texts;
  for (const auto& r : *ranges) {
    std::string text = r.String();
    if (std::find(range_texts.begin(), range_texts.end(), text) == range_texts.end()) range_texts.push_back(text);
  }
  std::vector<std::string> ports;
  for (const auto& p : service.Spec.Ports) ports.push_back(std::to_string(p.Port));
  std::string protocol = service.Spec.Ports.empty() ? "tcp" : service.Spec.Ports[0].Protocol;
  std::transform(protocol.begin(), protocol.end(), protocol.begin(), ::tolower);
  {
    auto fw = FirewallNeedsUpdate(lb, svc, ip, ports, *ranges);
    if (!fw.ok()) {
      last_err = fw.status();
      return fw.status();
    }
    // On an XPN network FirewallNeedsUpdate reports neither existence nor a need to update, so
    // this block is skipped and no service firewall is written.
    if (fw->needs_update) {
      const bool exists = fw->exists;
      base::LogInfo("EnsureLoadBalancer({}({})): {} firewall", lb, svc, exists ? "updating" : "creating");
      UNICORV_RETURN_IF_ERROR(
          PutFirewall(!exists, MakeFirewallName(lb), MakeFirewallDescription(svc, ip), range_texts, ports, protocol, hosts));
      base::LogInfo("EnsureLoadBalancer({}({})): {} firewall", lb, svc, exists ? "updated" : "created");
    }
  }

  // The target pool.
  auto pool = TargetPoolNeedsUpdate(lb, region_, service.Spec.SessionAffinity);
  if (!pool.ok()) {
    last_err = pool.status();
    return pool.status();
  }
  const bool pool_exists = pool->exists;
  // Not const, because the choice of health check below can raise it: this method moves a pool to
  // another check by replacing the pool.
  bool pool_update = pool->needs_update;
  if (!pool_exists) base::LogInfo("Target pool {} for Service {} doesn't exist", lb, svc);
  auto cluster_id = ClusterID();
  if (!cluster_id.ok()) {
    last_err = cluster_id.status();
    return Wrap(cluster_id.status(), fmt::format("error getting cluster ID {}", lb));
  }

  // Which health check the pool gets.
  std::optional<Json> check_to_create;
  std::optional<std::string> check_to_delete;
  // The check named after the load balancer is used for local traffic alone, so its presence tells
  // which kind of check an earlier pass set up. Compared with what the service wants now, it
  // reveals a switch.
  auto own = api_->Get(global + "/httpHealthChecks/" + Seg(lb));
  if (!own.ok()) last_err = own.status();  // a missing check is named if the address is orphaned
  if (!own.ok() && !NotFound(own.status())) {
    return Wrap(own.status(), fmt::format("error checking HTTP health check {}", lb));
  }
  // An empty path means that the service asks for no local traffic check and gets the cluster's
  // nodes check instead.
  auto [hc_path, hc_port] = api::helper::GetServiceHealthCheckPathPort(service);
  const std::string nodes_hc = MakeNodesHealthCheckName(*cluster_id);
  if (!hc_path.empty()) {
    UNICORV_V(4)("service {} ({}) needs local traffic health checks on: {}{})", service.ObjectMeta.Name, lb, hc_port,
                 hc_path);
    // Local traffic checks are wanted but the load balancer has no check of its own, so the pool
    // has to be replaced.
    if (!own.ok()) {
      UNICORV_V(2)("Updating from nodes health checks to local traffic health checks for service {} LB {}",
                   service.ObjectMeta.Name, lb);
      pool_update = true;
      // The nodes check is shared by the cluster, so this is just an attempt: while another pool
      // uses it, DeleteTargetPoolAndChecks keeps both the check and its firewall.
      if (nodes_check) check_to_delete = nodes_hc;
    }
    // Takes effect only if pool_update is set, since CreateTargetPool is what creates or corrects
    // the check.
    check_to_create = HealthCheckObject(lb, hc_path, hc_port);
  } else {
    UNICORV_V(4)("Service {} needs nodes health checks.", service.ObjectMeta.Name);
    // The opposite switch: the load balancer still has its own check, which goes away together
    // with the old pool.
    if (own.ok()) {
      UNICORV_V(2)("Updating from local traffic health checks to nodes health checks for service {} LB {}",
                   service.ObjectMeta.Name, lb);
      check_to_delete = lb;
      pool_update = true;
    }
    // If a single node is too old, check_to_create stays empty and a new pool is made without
    // health checks.
    if (nodes_check) check_to_create = HealthCheckObject(nodes_hc, "/healthz", 10256);
  }

  // Tear down what must be replaced: the rule always before the pool.
  if (rule_exists && (rule_update || pool_update)) {
    // From here until the new rule exists, the reservation is all that holds the IP. A failure in
    // between must leave it in place, or the next pass would come up with another address.
    safe_to_release = false;
    auto st = api_->Change("DELETE", regional + "/forwardingRules/" + Seg(lb), "", regional);
    if (!st.ok() && !NotFound(st)) {
      return Wrap(st, fmt::format("failed to delete existing forwarding rule {} for load balancer update", lb));
    }
    base::LogInfo("EnsureLoadBalancer({}({})): deleted forwarding rule", lb, svc);
  }
  if (pool_exists && pool_update) {
    // The old check is handed over with the pool, because the cloud refuses to delete a check that
    // a pool still refers to.
    std::vector<std::string> checks;
    if (check_to_delete) checks.push_back(*check_to_delete);
    auto st = DeleteTargetPoolAndChecks(lb, checks);
    if (!st.ok()) return Wrap(st, fmt::format("failed to delete existing target pool {} for load balancer update", lb));
    base::LogInfo("EnsureLoadBalancer({}({})): deleted target pool", lb, svc);
  }
  if (pool_update) {
    // A create request takes a limited number of instances, so the pool starts with the first ones
    // and gets the rest below. The min keeps the range within hosts: with a limit of N and N+5
    // hosts, 5 are added afterwards.
    std::vector<Instance> first(hosts.begin(), hosts.begin() + std::min<size_t>(hosts.size(), kMaxTargetPoolCreateInstances));
    auto st = CreateTargetPool(lb, svc, ip, first, service.Spec.SessionAffinity, check_to_create);
    if (!st.ok()) return Wrap(st, fmt::format("failed to create target pool {}", lb));
    if (check_to_create) {
      base::LogInfo("EnsureLoadBalancer({}({})): created health checks {} for target pool", lb, svc,
                    Str(*check_to_create, "name"));
    }
    if (hosts.size() <= first.size()) {
      base::LogInfo("EnsureLoadBalancer({}({})): created target pool", lb, svc);
    } else {
      base::LogInfo("EnsureLoadBalancer({}({})): created initial target pool (now updating with {} hosts)", lb, svc,
                    hosts.size() - first.size());
    }
    if (hosts.size() > first.size()) {
      // These are the members the pool was just created with. Passed as the current state, they
      // make UpdateTargetPool add the remaining hosts and remove none.
      std::set<std::string> have;
      for (const auto& h : first) have.insert(ComparablePath(h));
      auto up = UpdateTargetPool(lb, have, hosts);
      if (!up.ok()) return Wrap(up, fmt::format("failed to update target pool {}", lb));
      base::LogInfo("EnsureLoadBalancer({}({})): updated target pool (with {} hosts)", lb, svc,
                    hosts.size() - first.size());
    }
  }
  // The rule is made again even if just the pool changed, because the teardown above deleted it in
  // both cases.
  if (pool_update || rule_update) {
    base::LogInfo("EnsureLoadBalancer({}({})): creating forwarding rule, IP {}", lb, svc, ip);
    auto st = CreateForwardingRule(lb, svc, region_, ip, service.Spec.Ports);
    if (!st.ok()) return Wrap(st, fmt::format("failed to create forwarding rule {}", lb));
    // The new rule holds the IP now, so the guard may drop the reservation. A user's own address
    // is still exempt.
    safe_to_release = true;
    base::LogInfo("EnsureLoadBalancer({}({})): created forwarding rule, IP {}", lb, svc, ip);
  }
  api::LoadBalancerStatus status;
  status.Ingress.push_back({ip, ""});
  return status;
}

// Compares IP, port range and protocol in that order and stops at the first difference. It changes
// nothing, and it hands back the rule's IP so that EnsureExternal can keep it when the rule is
// replaced.
base::Result<GCECloud::Presence> GCECloud::ForwardingRuleNeedsUpdate(const std::string& name, const std::string& region,
                                                                     const std::string& requested_ip,
                                                                     const std::vector<api::ServicePort>& ports) {
  // A plain read, outside the call metrics.
  auto rule = api_->UnmeasuredGet(api_->Base() + project_ + "/regions/" + Seg(region) + "/forwardingRules/" + Seg(name));
  if (NotFound(rule.status())) return Presence{};
  if (!rule.ok()) return Wrap(rule.status(), "error getting load balancer's forwarding rule");
  // Read as empty, an address of another type would have the pass reserve
  // a new IP and replace the rule: the service would lose its address.
  if (auto st = CheckTextMembers(*rule, {"IPAddress", "portRange", "IPProtocol"}, "forwarding rule"); !st.ok()) {
    return Wrap(st, "error getting load balancer's forwarding rule");
  }
  Presence p{true, false, Str(*rule, "IPAddress")};
  // No requested IP means that the rule's present one is fine. A different one already forces a
  // replacement, so the ports are not looked at.
  if (!requested_ip.empty() && requested_ip != p.ip) {
    base::LogInfo("LoadBalancer ip for forwarding rule {} was expected to be {}, but was actually {}", name, p.ip,
                  requested_ip);
    p.needs_update = true;
    return p;
  }
  // An empty port list fails here, so ports[0] exists in the protocol comparison below.
  UNICORV_ASSIGN_OR_RETURN(auto range, LoadBalancerPortRange(ports));
  // Just the lowest and the highest port count. Going from 80 and 443 to 80, 100 and 443 leaves
  // "80-443", and the rule stays as it is.
  if (range != Str(*rule, "portRange")) {
    base::LogInfo("LoadBalancer port range for forwarding rule {} was expected to be {}, but was actually {}", name,
                  Str(*rule, "portRange"), range);
    p.needs_update = true;
  } else if (ports[0].Protocol != Str(*rule, "IPProtocol")) {
    base::LogInfo("LoadBalancer protocol for forwarding rule {} was expected to be {}, but was actually {}", name,
                  Str(*rule, "IPProtocol"), ports[0].Protocol);
    p.needs_update = true;
  }
  return p;
}

base::Status GCECloud::CreateForwardingRule(const std::string& name, const std::string& service,
                                            const std::string& region, const std::string& ip,
                                            const std::vector<api::ServicePort>& ports) {
  // Computed first, so that an empty list or an unsupported protocol is refused before ports[0] is
  // read and before a request is sent.
  UNICORV_ASSIGN_OR_RETURN(auto range, LoadBalancerPortRange(ports));
  Json rule(rapidjson::kObjectType);
  auto& a = rule.GetAllocator();
  rule.AddMember("name", Text(name, a), a);
  rule.AddMember("description", Text(MakeServiceDescription(service), a), a);
  rule.AddMember("IPAddress", Text(ip, a), a);
  rule.AddMember("IPProtocol", Text(ports[0].Protocol, a), a);
  rule.AddMember("portRange", Text(range, a), a);
  rule.AddMember("target", Text(TargetPoolURL(name), a), a);
  const std::string regional = api_->Base() + project_ + "/regions/" + Seg(region);
  auto st = api_->Change("POST", regional + "/forwardingRules", ToText(rule), regional);
  // A conflict means that a rule of this name is already there, and it counts as made.
  return IsHttpCode(st, 409) ? base::OkStatus() : st;
}

// Walks the region's reserved addresses page by page and stops at the first match. An unreadable
// page is an error and not a "no", because EnsureExternal would otherwise treat the user's own
// address as unreserved.
base::Result<bool> GCECloud::ProjectOwnsStaticIP(const std::string& region, const std::string& ip) {
  const std::string url = api_->Base() + project_ + "/regions/" + Seg(region) + "/addresses";
  std::string token;
  int pages = 0;
  do {
    // Plain reads, outside the call metrics.
    auto page = api_->UnmeasuredListPage(url, token);
    if (!page.ok()) return Wrap(page.status(), "failed to list gce IP addresses");
    ++pages;
    token = Str(*page, "nextPageToken");
    // A page of another shape fails the test rather than pass for one
    // without the address.
    auto items = page->FindMember("items");
    // In a do-while loop, continue jumps to the condition, so a page without items still leads on
    // to the next page when there is a token.
    if (items == page->MemberEnd() || items->value.IsNull()) continue;
    if (!items->value.IsArray()) return base::DataLoss("failed to list gce IP addresses: items is not a list");
    for (const auto& item : items->value.GetArray()) {
      if (!item.IsObject()) return base::DataLoss("failed to list gce IP addresses: an address is not an object");
      if (auto st = CheckTextMembers(item, {"address"}, "address"); !st.ok()) {
        return Wrap(st, "failed to list gce IP addresses");
      }
      if (Str(item, "address") == ip) return true;
    }
  } while (!token.empty() && pages < kMaxPages);
  // The page limit ends the walk even if the token never runs out. Addresses beyond it are logged
  // as cut off and count as not owned.
  if (!token.empty()) base::LogError("projectOwnsStaticIP exceeded maxPages={} for Addresses.List; truncating.", kMaxPages);
  return false;
}

// Returns the address and whether its reservation was already there. Both cases end in a read by
// name, so the result is the address the cloud really holds, which need not be the one passed in.
base::Result<std::pair<std::string, bool>> GCECloud::EnsureStaticIP(const std::string& name, const std::string& service,
                                                                    const std::string& region,
                                                                    const std::string& existing) {
  Json addr(rapidjson::kObjectType);
  auto& a = addr.GetAllocator();
  addr.AddMember("name", Text(name, a), a);
  addr.AddMember("description", Text(MakeServiceDescription(service), a), a);
  // Without this member the cloud chooses a free address.
  if (!existing.empty()) addr.AddMember("address", Text(existing, a), a);
  bool existed = false;
  auto st = ReserveRegionAddress(addr, region);
  // A conflict is taken as an earlier reservation under this name. The read below confirms that,
  // or fails if no such reservation exists.
  if (IsHttpCode(st, 409)) {
    existed = true;
  } else if (!st.ok()) {
    return Wrap(st, "error creating gce static IP address");
  }
  auto got = GetRegionAddress(name, region);
  if (!got.ok()) return Wrap(got.status(), "error getting static IP address");
  // An address that is not text would otherwise read as empty, and the caller would carry on with
  // no IP.
  if (auto st = CheckTextMembers(*got, {"address"}, "address"); !st.ok()) {
    return Wrap(st, "error getting static IP address");
  }
  return std::make_pair(Str(*got, "address"), existed);
}

base::Result<GCECloud::Presence> GCECloud::FirewallNeedsUpdate(const std::string& name, const std::string& service,
                                                               const std::string& ip,
                                                               const std::vector<std::string>& ports,
                                                               const std::vector<machinery::util::net::IPNet>& ranges) {
  if (on_xpn_) {
    UNICORV_V(2)("firewallNeedsUpdate: Cluster is on XPN network - skipping firewall creation");
    return Presence{false, false, ""};
  }
  // A plain read, outside the call metrics.
  auto fw = api_->UnmeasuredGet(api_->Base() + project_ + "/global/firewalls/" + Seg(MakeFirewallName(name)));
  if (NotFound(fw.status())) return Presence{};
  if (!fw.ok()) return Wrap(fw.status(), "error getting load balancer's firewall");
  const auto& f = *fw;
  std::vector<std::string> have_ports;
  std::string proto;
  // PutFirewallTags writes exactly one allowed entry, so any other count means that the rule was
  // changed elsewhere. The flag also guards the reads of entry 0 below.
  const bool one = f.HasMember("allowed") && f["allowed"].IsArray() && f["allowed"].Size() == 1;
  if (one) {
    proto = Str(f["allowed"][0], "IPProtocol");
    have_ports = StringList(f["allowed"][0], "ports");
  }
  // The ports as sets of one length: a port listed twice is not the same
  // list as the port once.
  UNICORV_ASSIGN_OR_RETURN(const bool same_ranges, SameNetworks(f, ranges));
  // The IP is part of the description, so a load balancer that got a new address is caught by this
  // first comparison. Without a single allowed entry the later terms are not reached.
  const bool update = Str(f, "description") != MakeFirewallDescription(service, ip) || !one ||
                      (proto != "tcp" && proto != "udp") || !EqualStringSets(have_ports, ports) || !same_ranges;
  return Presence{true, update, ""};
}

base::Result<GCECloud::Presence> GCECloud::TargetPoolNeedsUpdate(const std::string& name, const std::string& region,
                                                                 const std::string& affinity) {
  auto pool = api_->Get(api_->Base() + project_ + "/regions/" + Seg(region) + "/targetPools/" + Seg(name));
  if (NotFound(pool.status())) return Presence{};
  if (!pool.ok()) return Wrap(pool.status(), "error getting load balancer's target pool");
  const std::string have = Str(*pool, "sessionAffinity");
  // A pool that names no affinity is taken as it is.
  if (have.empty() || have == TranslateAffinityType(affinity)) return Presence{true, false, ""};
  base::LogInfo("LoadBalancer target pool {} changed affinity from {} to {}", name, have, affinity);
  return Presence{true, true, ""};
}

base::Status GCECloud::PutFirewall(bool create, const std::string& name, const std::string& description,
                                   const std::vector<std::string>& ranges, const std::vector<std::string>& ports,
                                   const std::string& protocol, const std::vector<Instance>& hosts) {
  std::vector<std::string> tags = node_tags_;
  // Configured tags win; otherwise they are derived from the hosts. If that fails nothing is
  // written, because a firewall rule without target tags applies to every instance of the network.
  if (tags.empty()) {
    auto computed = ComputeHostTags(hosts);
    if (!computed.ok()) {
      return base::FailedPrecondition(
          "No node tags supplied and also failed to parse the given lists of hosts for tags. Abort creating firewall "
          "rule.");
    }
    tags = *computed;
  }
  return PutFirewallTags(create, name, description, ranges, ports, protocol, tags);
}

// Both verbs send the full rule. PUT replaces what is stored, so a member added to the create body
// must be sent on updates too, or the next update would drop it.
base::Status GCECloud::PutFirewallTags(bool create, const std::string& name, const std::string& description,
                                       const std::vector<std::string>& ranges, const std::vector<std::string>& ports,
                                       const std::string& protocol, const std::vector<std::string>& tags) {
  Json fw(rapidjson::kObjectType);
  auto& a = fw.GetAllocator();
  fw.AddMember("name", Text(name, a), a);
  fw.AddMember("description", Text(description, a), a);
  fw.AddMember("network", Text(network_url_, a), a);
  auto list = [&](const std::vector<std::string>& xs) {
    Value v(rapidjson::kArrayType);
    for (const auto& x : xs) v.PushBack(Text(x, a), a);
    return v;
  };
  fw.AddMember("sourceRanges", list(ranges), a);
  fw.AddMember("targetTags", list(tags), a);
  Value allowed(rapidjson::kArrayType), entry(rapidjson::kObjectType);
  entry.AddMember("IPProtocol", Text(protocol, a), a);
  entry.AddMember("ports", list(ports), a);
  allowed.PushBack(entry, a);
  fw.AddMember("allowed", allowed, a);
  const std::string global = api_->Base() + project_ + "/global";
  auto st = create ? api_->Change("POST", global + "/firewalls", ToText(fw), global)
                   : api_->Change("PUT", global + "/firewalls/" + Seg(name), ToText(fw), global);
  // For a create, a conflict means that the firewall already exists, and it counts as done.
  return IsHttpCode(st, 409) ? base::OkStatus() : st;
}

// Creates the check or corrects it, and returns the stored record, not the one built here:
// CreateTargetPool needs its selfLink, which the cloud assigns.
base::Result<Json> GCECloud::EnsureHttpHealthCheck(const std::string& name, const std::string& path, int port) {
  const std::string global = api_->Base() + project_ + "/global";
  Json want = HealthCheckObject(name, path, port);
  auto have = api_->Get(global + "/httpHealthChecks/" + Seg(name));
  if (!have.ok() && !NotFound(have.status())) return have.status();
  if (!have.ok()) {
    base::LogInfo("Did not find health check {}, creating port {} path {}", name, port, path);
    UNICORV_RETURN_IF_ERROR(api_->Change("POST", global + "/httpHealthChecks", ToText(want), global));
    // Change hands back just a status, so the new check is read again to get its selfLink.
    auto got = api_->Get(global + "/httpHealthChecks/" + Seg(name));
    if (!got.ok()) {
      base::LogError("Failed to get http health check {}", got.status().message());
      return got;
    }
    base::LogInfo("Created HTTP health check {} healthCheckNodePort: {}", name, port);
    return got;
  }
  UNICORV_V(4)("Checking http health check params {}", name);
  const auto& h = *have;
  // Checks each member that HealthCheckObject sets apart from the name, which was the lookup key.
  // A member added there needs a term here, or its drift goes unnoticed.
  if (Int(h, "port") != port || Str(h, "requestPath") != path || Str(h, "description") != Str(want, "description") ||
      Int(h, "checkIntervalSec") != 2 || Int(h, "timeoutSec") != 1 || Int(h, "unhealthyThreshold") != 5 ||
      Int(h, "healthyThreshold") != 1) {
    base::LogWarning("Health check {} exists but parameters have drifted - updating...", name);
    auto st = api_->Change("PUT", global + "/httpHealthChecks/" + Seg(name), ToText(want), global);
    if (!st.ok()) {
      base::LogWarning("Failed to reconcile http health check {} parameters", name);
      return st;
    }
    UNICORV_V(4)("Corrected health check {} parameters successful", name);
  }
  // After a correction this is still the record read before it. Its selfLink remains right because
  // the name is unchanged, but the other members may show the old values.
  return have;
}

base::Status GCECloud::EnsureHealthCheckFirewall(const std::string& service, const std::string& ip,
                                                 const std::vector<Instance>& hosts, const std::string& hc_name,
                                                 int port, bool is_nodes) {
  auto cluster_id = ClusterID();
  if (!cluster_id.ok()) return Wrap(cluster_id.status(), "error getting cluster ID");
  // The nodes check's firewall is shared by the cluster's services, so it names the cluster. With
  // a service and IP in it, each service would see the previous one's text as drift and rewrite
  // the rule.
  std::string desc = is_nodes ? fmt::format(R"({{"corvane.internal/cluster-id":"{}"}})", *cluster_id)
                              : MakeFirewallDescription(service, ip);
  std::string name = MakeHealthCheckFirewallName(*cluster_id, hc_name, is_nodes);
  const auto& ranges = settings_.lb_source_ranges;
  std::vector<std::string> ports{std::to_string(port)};
  auto fw = api_->UnmeasuredGet(api_->Base() + project_ + "/global/firewalls/" + Seg(name));
  if (NotFound(fw.status())) {
    base::LogInfo("Creating firewall {} for health checks.", name);
    UNICORV_RETURN_IF_ERROR(PutFirewall(true, name, desc, ranges, ports, "tcp", hosts));
    base::LogInfo("Created firewall {} for health checks.", name);
    return base::OkStatus();
  }
  if (!fw.ok()) return Wrap(fw.status(), "error getting firewall for health checks");
  const auto& f = *fw;
  bool one = f.HasMember("allowed") && f["allowed"].IsArray() && f["allowed"].Size() == 1;
  // The order of the terms matters: entry 0 is read only after !one has been ruled out. Source
  // ranges are compared as texts here, not parsed as in SameNetworks, so a differently written
  // range counts as drift.
  bool drift = Str(f, "description") != desc || !one || Str(f["allowed"][0], "IPProtocol") != "tcp" ||
               !EqualStringSets(StringList(f["allowed"][0], "ports"), ports) ||
               !EqualStringSets(StringList(f, "sourceRanges"), ranges);
  if (!drift) return base::OkStatus();
  base::LogWarning("Firewall {} exists but parameters have drifted - updating...", name);
  if (auto st = PutFirewall(false, name, desc, ranges, ports, "tcp", hosts); !st.ok()) {
    base::LogWarning("Failed to reconcile firewall {} parameters.", name);
    return st;
  }
  UNICORV_V(4)("Corrected firewall {} parameters successful", name);
  return base::OkStatus();
}

base::Status GCECloud::CreateTargetPool(const std::string& name, const std::string& service, const std::string& ip,
                                        const std::vector<Instance>& hosts, const std::string& affinity,
                                        const std::optional<Json>& check) {
  std::vector<std::string> checks;
  // Held until the method returns, so the pool's creation is covered too. Otherwise
  // DeleteTargetPoolAndChecks, running for another service, could remove the shared check after it
  // was ensured and before this pool refers to it. Once the pool does, the cloud refuses the
  // delete as in use.
  std::optional<base::MutexLock> shared;
  if (check) {
    std::string hc = Str(*check, "name");
    // A load balancer's own check carries its name, so a check with another name is the cluster's
    // shared one.
    bool is_nodes = hc != name;
    if (is_nodes) shared.emplace(shared_resource_mu_);
    // The firewall comes before the check, so the probes can reach the nodes as soon as the check
    // exists. On an XPN network it is left out.
    if (!on_xpn_) {
      UNICORV_RETURN_IF_ERROR(EnsureHealthCheckFirewall(service, ip, hosts, hc, Int(*check, "port"), is_nodes));
    }
    auto ensured = EnsureHttpHealthCheck(hc, Str(*check, "requestPath"), Int(*check, "port"));
    if (!ensured.ok()) {
      return base::Status(ensured.status().code(),
                          fmt::format("Failed to ensure health check for {} port {} path {}: {}", name,
                                      Int(*check, "port"), Str(*check, "requestPath"), ensured.status().message()));
    }
    checks.push_back(Str(*ensured, "selfLink"));
  }
  base::LogInfo("Creating targetpool {} with {} healthchecks", name, checks.size());
  Json pool(rapidjson::kObjectType);
  auto& a = pool.GetAllocator();
  pool.AddMember("name", Text(name, a), a);
  pool.AddMember("description", Text(MakeServiceDescription(service), a), a);
  Value instances(rapidjson::kArrayType), hcs(rapidjson::kArrayType);
  for (const auto& h : hosts) instances.PushBack(Text(InstanceURL(h.Zone, h.Name), a), a);
  for (const auto& c : checks) hcs.PushBack(Text(c, a), a);
  pool.AddMember("instances", instances, a);
  pool.AddMember("sessionAffinity", Text(TranslateAffinityType(affinity), a), a);
  pool.AddMember("healthChecks", hcs, a);
  // Made, then read back: a pool that cannot be read back fails the pass.
  auto made = CreateTargetPool(pool, region_);
  // A conflict means that a pool of this name is already there, and it counts as made.
  return IsHttpCode(made.status(), 409) ? base::OkStatus() : made.status();
}

// Brings the pool from the current members to hosts by the difference of the two: with a and b in
// the pool and b and c wanted, c is added and a removed. Both sides must be in ComparablePath
// form, or the same instance would be added and removed at once. The set is taken by value because
// the loop consumes it.
base::Status GCECloud::UpdateTargetPool(const std::string& name, std::set<std::string> current,
                                        const std::vector<Instance>& hosts) {
  const std::string regional = api_->Base() + project_ + "/regions/" + Seg(region_);
  std::vector<std::string> add, remove;
  for (const auto& h : hosts) {
    std::string p = ComparablePath(h);
    if (!current.contains(p)) add.push_back(p);
    current.erase(p);
  }
  // Each wanted host has been erased by now, so what remains is in the pool but no longer wanted.
  remove.assign(current.begin(), current.end());
  auto refs = [](const std::vector<std::string>& paths) {
    Json body(rapidjson::kObjectType);
    auto& a = body.GetAllocator();
    Value list(rapidjson::kArrayType);
    for (const auto& p : paths) {
      Value ref(rapidjson::kObjectType);
      ref.AddMember("instance", Text(p, a), a);
      list.PushBack(ref, a);
    }
    body.AddMember("instances", list, a);
    return ToText(body);
  };
  // Adding comes before removing, so a full exchange of nodes does not pass through an empty pool.
  // An empty list sends no request, and a failed add leaves the old members in place.
  if (!add.empty()) {
    UNICORV_RETURN_IF_ERROR(api_->Change("POST", regional + "/targetPools/" + Seg(name) + "/addInstance", refs(add), regional));
  }
  if (!remove.empty()) {
    UNICORV_RETURN_IF_ERROR(
        api_->Change("POST", regional + "/targetPools/" + Seg(name) + "/removeInstance", refs(remove), regional));
  }
  UNICORV_ASSIGN_OR_RETURN(auto pool, api_->Get(regional + "/targetPools/" + Seg(name)));
  // A pool answered without its member list has none.
  const bool listed = pool.HasMember("instances") && pool["instances"].IsArray();
  size_t members = listed ? pool["instances"].Size() : 0;
  // Compares the number of members, not which ones they are. A mismatch, for instance after a
  // change made elsewhere at the same time, fails the update.
  if (members != hosts.size()) {
    std::vector<std::string> in_pool;
    if (listed) {
      for (const auto& i : pool["instances"].GetArray()) in_pool.push_back(i.IsString() ? i.GetString() : "");
    }
    base::LogError("Unexpected number of instances ({}) in target pool {} after updating (expected {}). Instances in "
                   "updated pool: {}",
                   members, name, hosts.size(), fmt::join(in_pool, ","));
    return base::Internal(fmt::format("Unexpected number of instances ({}) in target pool {} after update (expected {})",
                                      members, name, hosts.size()));
  }
  return base::OkStatus();
}

// Changes the pool's members and nothing else. A missing pool is an error here, since creating one
// is left to EnsureExternal.
base::Status GCECloud::UpdateExternal(const api::Service& service, const std::vector<api::Node>& nodes) {
  const std::vector<std::string> names = NodeNames(nodes);
  UNICORV_ASSIGN_OR_RETURN(auto hosts, GetInstancesByNames(names));
  std::string lb = GetLoadBalancerName(service);
  // A plain read, outside the call metrics.
  UNICORV_ASSIGN_OR_RETURN(
      auto pool, api_->Unmeasured("GET", api_->Base() + project_ + "/regions/" + Seg(region_) + "/targetPools/" + Seg(lb), ""));
  UNICORV_ASSIGN_OR_RETURN(auto members, TextList(pool, "instances", "target pool " + lb));
  std::set<std::string> current;
  // The cloud answers with full links, so they are cut to the form UpdateTargetPool compares with.
  for (const auto& i : members) current.insert(HostURLToComparablePath(i));
  return UpdateTargetPool(lb, current, hosts);
}

base::Status GCECloud::DeleteTargetPoolAndChecks(const std::string& name, const std::vector<std::string>& checks) {
  const std::string regional = api_->Base() + project_ + "/regions/" + Seg(region_);
  const std::string global = api_->Base() + project_ + "/global";
  // The pool goes first, because a check it still refers to could not be deleted. If it is already
  // gone the work goes on, so a repeated call can finish what an earlier one left.
  auto st = api_->Change("DELETE", regional + "/targetPools/" + Seg(name), "", regional);
  if (NotFound(st)) {
    base::LogInfo("Target pool {} already deleted. Continuing to delete other resources.", name);
  } else if (!st.ok()) {
    base::LogWarning("Failed to delete target pool {}, got error {}.", name, st.message());
    return st;
  }
  for (const auto& hc : checks) {
    std::optional<base::MutexLock> shared;
    // The same lock CreateTargetPool takes for the shared check. It spans the deletes of both
    // check and firewall, so no new pool can pick up the check half way, and it is released after
    // each round.
    if (hc != name) shared.emplace(shared_resource_mu_);
    base::LogInfo("Deleting health check {}", hc);
    auto del = api_->Change("DELETE", global + "/httpHealthChecks/" + Seg(hc), "", global);
    // Another pool still uses the check. That is normal for the shared one, and skipping the rest
    // of the round keeps its firewall, without which the probes would stop reaching the nodes.
    if (IsInUse(del)) {
      UNICORV_V(4)("Health check {} is in used: {}.", hc, del.message());
      continue;
    }
    if (!del.ok() && !NotFound(del)) {
      base::LogWarning("Failed to delete health check {}: {}", hc, del.message());
      return del;
    }
    // A check that is already gone does not end the round, as its firewall may still be left from
    // an interrupted delete.
    if (NotFound(del)) {
      UNICORV_V(4)("Health check {} is already deleted.", hc);
    }
    auto cluster_id = ClusterID();
    if (!cluster_id.ok()) return Wrap(cluster_id.status(), "error getting cluster ID");
    std::string fw = MakeHealthCheckFirewallName(*cluster_id, hc, hc != name);
    base::LogInfo("Deleting firewall {}.", fw);
    auto fst = api_->Change("DELETE", global + "/firewalls/" + Seg(fw), "", global);
    if (NotFound(fst)) {
      UNICORV_V(4)("Firewall {} is already deleted.", fw);
    }
    if (!fst.ok() && !NotFound(fst)) return fst;
  }
  return base::OkStatus();
}

base::Status GCECloud::DeleteExternal(const api::Service& service) {
  const std::string lb = GetLoadBalancerName(service);
  const std::string regional = api_->Base() + project_ + "/regions/" + Seg(region_);
  const std::string global = api_->Base() + project_ + "/global";
  std::vector<std::string> checks;
  auto [hc_path, hc_port] = api::helper::GetServiceHealthCheckPathPort(service);
  if (!hc_path.empty()) {
    // The service uses local traffic checks, so its own check is the sole candidate. A failed read
    // other than 404 returns before anything is deleted.
    auto own = api_->Get(global + "/httpHealthChecks/" + Seg(lb));
    if (!own.ok() && !NotFound(own.status())) {
      base::LogInfo("Failed to retrieve health check {}:{}", lb, own.status().message());
      return own.status();
    }
    if (own.ok()) checks.push_back(lb);
  } else {
    auto cluster_id = ClusterID();
    if (!cluster_id.ok()) return Wrap(cluster_id.status(), fmt::format("error getting cluster ID {}", lb));
    // Both kinds are tried: the load balancer's own check may remain from a time before the
    // service changed. A missing one is passed over, and the shared one stays while other pools
    // use it.
    checks = {lb, MakeNodesHealthCheckName(*cluster_id)};
  }
  // Something already gone counts as deleted, so a delete that failed part way can be repeated.
  auto ignore404 = [](base::Status s) { return IsHttpCode(s, 404) ? base::OkStatus() : s; };
  // Firewall, address and the rule with its pool don't depend on each other, so they are deleted
  // in parallel. The tasks hold references to this method's locals, so they must all finish before
  // it returns.
  auto fw = std::async(std::launch::async, [&] {
    return ignore404(api_->Change("DELETE", global + "/firewalls/" + Seg(MakeFirewallName(lb)), "", global));
  });
  auto addr = std::async(std::launch::async, [&] {
    return ignore404(api_->Change("DELETE", regional + "/addresses/" + Seg(lb), "", regional));
  });
  // These two stay in one task because of their order: the rule targets the pool and has to go
  // first. If the rule can't be deleted, pool and checks are left alone.
  auto rule_pool = std::async(std::launch::async, [&]() -> base::Status {
    UNICORV_RETURN_IF_ERROR(ignore404(api_->Change("DELETE", regional + "/forwardingRules/" + Seg(lb), "", regional)));
    return DeleteTargetPoolAndChecks(lb, checks);
  });
  std::vector<std::string> errors;
  // Waits for each task even after one has failed, so every error is collected.
  for (auto* f : {&fw, &addr, &rule_pool}) {
    auto st = f->get();
    if (!st.ok()) errors.push_back(st.message());
  }
  if (errors.empty()) return base::OkStatus();
  // One message is passed on as it is, and several are joined as "[a, b]". The single codes are
  // lost: the caller sees Unavailable whatever went wrong.
  return base::Unavailable(errors.size() == 1 ? errors[0] : "[" + fmt::format("{}", fmt::join(errors, ", ")) + "]");
}

}  // namespace unicorv::pkg::cloudprovider::gce
