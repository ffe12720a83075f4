// Load balancers: the cluster's external and internal one, each service
// owning one frontend, its probes and rules, and its inbound rules in the
// cluster's security group; external services get a public IP address of
// their own unless they name one.
#include <fmt/format.h>

#include <functional>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/util/errors/errors.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/azure/arm.h"
#include "pkg/cloudprovider/providers/azure/record.h"

namespace unicorv::pkg::cloudprovider::azure {

namespace utilerrors = ::unicorv::machinery::util::errors;
namespace {

using Value = rapidjson::Value;

// Folds both sides to lower case before comparing, so "Kube-Internal" equals "kube-internal".
// Names and IDs read back from the cloud may differ in case from the ones built here, and an exact
// comparison would then take an existing entry for a foreign or missing one.
bool EqualFold(const std::string& a, const std::string& b) {
  return base::strings::ToLower(a) == base::strings::ToLower(b);
}
// Ownership rests on the name alone: an entry belongs to the service when its name starts with the
// service's rule prefix, whatever the case. Both reconcile loops drop owned entries that are no
// longer expected, so the names given to rules and probes have to keep starting with RulePrefix,
// or stale ones would stay behind.
bool Owns(const api::Service& s, const std::string& name) {
  return base::strings::ToLower(name).starts_with(base::strings::ToLower(RulePrefix(s)));
}
// Gives "default/web" for service web in namespace default. Besides the traces, it is the value of
// the "service" tag on a public IP address made for the service.
std::string ServiceName(const api::Service& s) { return s.ObjectMeta.Namespace + "/" + s.ObjectMeta.Name; }
// Cluster "kube" has the external balancer "kube" and the internal one "kube-internal". Services
// of the same kind share one, so a change to either must leave the other services' entries alone.
std::string LbName(const std::string& cluster, bool internal) { return internal ? cluster + "-internal" : cluster; }
// The name of an address managed here. CleanupLoadBalancer compares against it to tell such an
// address from one the user brought, so both creation and removal depend on this form staying the
// same.
std::string PublicIPName(const std::string& cluster, const api::Service& s) {
  return cluster + "-" + GetLoadBalancerName(s);
}
// The IDs of a balancer's parts, under the balancer's own ID.
std::string FrontendIPConfigID(const std::string& lb_id, const std::string& name) {
  return lb_id + "/frontendIPConfigurations/" + name;
}
// The pool carries the cluster's name. Load balancing rules and the nodes' interfaces both refer
// to it by this ID, so the two sides must build it the same way.
std::string BackendPoolID(const std::string& lb_id, const std::string& name) {
  return lb_id + "/backendAddressPools/" + name;
}
// A probe has the same name as the rule it serves, which lets a rule point to its probe before
// either exists in the cloud.
std::string LoadBalancerProbeID(const std::string& lb_id, const std::string& name) { return lb_id + "/probes/" + name; }
std::string AvailabilitySetID(const Cloud& c, const std::string& name) {
  return c.ResourceID("Microsoft.Compute", "availabilitySets", name);
}

// One service protocol in the spelling each kind of entry takes: transport for load balancing
// rules, security for security group rules, probe for health probes. An empty probe means the
// protocol has no probe of its own, as with UDP.
struct Protocols {
  std::string transport, security, probe;
};
// The match is exact, so "tcp" is refused like any other unknown protocol. Callers reach this only
// for ports of a wanted service; removing a service goes through an empty port list and cannot
// fail here.
base::Result<Protocols> ProtocolsOf(const std::string& p) {
  if (p == "TCP") return Protocols{"Tcp", "Tcp", "Tcp"};
  if (p == "UDP") return Protocols{"Udp", "Udp", ""};
  return base::InvalidArgument("Only TCP and UDP are supported for Azure LoadBalancers");
}

// Builds {"id": ...}, the form in which one resource points to another. The text is copied into
// the allocator, so a temporary string may be passed, but the result must not outlive that
// allocator.
Value Ref(const std::string& id, rapidjson::Document::AllocatorType& a) {
  Value v(rapidjson::kObjectType);
  v.AddMember("id", Value(id.c_str(), a), a);
  return v;
}

// `list` must be a JSON array, since GetArray asserts it. An empty array gives false.
bool HasNamed(const Value& list, const std::string& name) {
  for (const auto& e : list.GetArray()) {
    if (EqualFold(JsonStr(e, "name"), name)) return true;
  }
  return false;
}

// Whether `rules` holds a rule of `rule`'s name (ignoring case); only names
// are compared, so a rule made with other settings is left as it is.
bool FindSecurityRule(const Value& rules, const Value& rule) { return HasNamed(rules, JsonStr(rule, "name")); }

// Whether `have` carries every setting of `want`. Texts (names, IDs,
// protocols) are compared without regard to case, as the cloud compares
// them; what the cloud adds on its own (IDs of the entries, states, back
// references, defaults) is not looked at.
bool Holds(const Value& have, const Value& want) {
  // Recurses over the members of `want` only. A wanted {"port": 80} is held by {"port": 80,
  // "provisioningState": "Succeeded"}, but not by {"port": 81} or by an object without a port. An
  // empty wanted object is held by any object.
  if (want.IsObject()) {
    if (!have.IsObject()) return false;
    for (const auto& m : want.GetObject()) {
      auto it = have.FindMember(m.name);
      if (it == have.MemberEnd() || !Holds(it->value, m.value)) return false;
    }
    return true;
  }
  if (want.IsString()) return have.IsString() && EqualFold(have.GetString(), want.GetString());
  // Numbers, booleans and arrays need plain equality; for an array that means the same elements in
  // the same order, with no allowance for additions or letter case.
  return have == want;
}

// Drops the owned entries that are not expected as they stand, appends the
// expected ones missing; names compared without regard to case. An entry
// of an expected name with other settings (a node port, health check or
// affinity the service changed since) is made anew: kept, it would send
// the traffic and its probes where the service no longer listens. `kind`
// ("lb probe", "lb rule") names the entries in the traces.
bool Sync(Value& list, std::vector<Value>& expected, const api::Service& s, rapidjson::Document::AllocatorType& a,
          std::string_view kind, bool wanted) {
  const std::string svc = s.ObjectMeta.Namespace + "/" + s.ObjectMeta.Name;
  bool changed = false;
  // Walks from the end because Erase moves the later elements down by one: going backwards, the
  // entries still to be visited keep their index.
  for (int i = static_cast<int>(list.Size()) - 1; i >= 0; --i) {
    std::string name = JsonStr(list[i], "name");
    // Entries of other services on the shared balancer are passed over here, so they are neither
    // dropped nor compared.
    if (!Owns(s, name)) continue;
    UNICORV_V(10)("reconcile({})({}): {}({}) - considering evicting", svc, wanted, kind, name);
    // The expected entry includes its name, so this matches name and settings together. If a
    // probe's port moves from 30080 to 30081, the old entry matches nothing and is dropped, and
    // the loop below then finds the name missing and adds the new form.
    bool want = std::any_of(expected.begin(), expected.end(), [&](const Value& e) { return Holds(list[i], e); });
    if (!want) {
      // A dropped rule is worth seeing at a lower verbosity than a probe.
      if (kind == "lb rule") {
        UNICORV_V(3)("reconcile({})({}): {}({}) - dropping", svc, wanted, kind, name);
      } else {
        UNICORV_V(10)("reconcile({})({}): {}({}) - dropping", svc, wanted, kind, name);
      }
      list.Erase(list.Begin() + i);
      changed = true;
    } else {
      UNICORV_V(10)("reconcile({})({}): {}({}) - keeping", svc, wanted, kind, name);
    }
  }
  // Runs after the eviction, so an owned entry still present under an expected name already has
  // the right settings. Two expected entries of the same name yield one, because the first is in
  // the list by the time the second is checked.
  for (auto& e : expected) {
    const std::string name = JsonStr(e, "name");
    if (HasNamed(list, name)) {
      UNICORV_V(10)("reconcile({})({}): {}({}) - already exists", svc, wanted, kind, name);
      continue;
    }
    // The rule's line has no dash before "adding".
    UNICORV_V(10)("reconcile({})({}): {}({}){} adding", svc, wanted, kind, name, kind == "lb rule" ? "" : " -");
    // A deep copy, which leaves the expected entry whole; handing over `e` itself would move it
    // and leave a null in the vector.
    list.PushBack(Value(e, a), a);
    changed = true;
  }
  return changed;
}

}  // namespace

// Without a requested address the name is computed and no request is made. With one, the addresses
// of the configured resource group are listed and the one whose ipAddress equals the requested
// text gives its name. A requested address that is not in the group is NotFound and is not
// created.
base::Result<std::string> Cloud::DeterminePublicIPName(const std::string& cluster, const api::Service& service) {
  if (service.Spec.LoadBalancerIP.empty()) return PublicIPName(cluster, service);
  UNICORV_ASSIGN_OR_RETURN(auto list, arm_->Get(arm_->GroupPath(cfg_.ResourceGroup) + "Microsoft.Network/publicIPAddresses"));
  if (const Value* v = Path(list.body, {"value"}); v && v->IsArray()) {
    for (const auto& p : v->GetArray()) {
      const Value* props = Path(p, {"properties"});
      if (props && JsonStr(*props, "ipAddress") == service.Spec.LoadBalancerIP) return JsonStr(p, "name");
    }
  }
  return base::NotFound(fmt::format("user supplied IP Address {} was not found", service.Spec.LoadBalancerIP));
}

// Looks first and creates only on a 404. An address that exists is returned as it stands, and any
// other failure is passed on, so a passing read error does not lead to a write.
base::Result<ArmResponse> Cloud::EnsurePublicIPExists(const std::string& svc, const std::string& pip_name) {
  const std::string pip_path = ResourceID("Microsoft.Network", "publicIPAddresses", pip_name);
  auto pip = arm_->Get(pip_path);
  if (!IsHttpCode(pip.status(), 404)) return pip;
  UNICORV_V(3)("ensure({}): pip({}) - creating", svc, pip_name);
  // The doubled braces are fmt escapes for single ones. Static allocation keeps the address for as
  // long as the resource exists, so the service's address does not change between reconciles.
  UNICORV_RETURN_IF_ERROR(
      arm_->Write("PUT", pip_path,
                  fmt::format(R"({{"name":"{}","location":"{}","properties":{{)"
                              R"("publicIPAllocationMethod":"Static"}},"tags":{{"service":"{}"}}}})",
                              pip_name, cfg_.Location, svc),
                  "",
                  {fmt::format("ensure({}) backing off: pip({}) - creating", svc, pip_name),
                   fmt::format("ensure({}) abort backoff: pip({}) - creating", svc, pip_name)})
          .status());
  // Read back: it carries the ID and the address the cloud assigned.
  return arm_->Get(pip_path);
}

base::Status Cloud::EnsurePublicIPDeleted(const std::string& svc, const std::string& pip_name) {
  UNICORV_V(2)("ensure({}): pip({}) - deleting", svc, pip_name);
  auto del = arm_->Write("DELETE", ResourceID("Microsoft.Network", "publicIPAddresses", pip_name), "", "",
                         {fmt::format("ensure({}) backing off: pip({}) - deleting", svc, pip_name),
                          fmt::format("ensure({}) abort backoff: pip({}) - deleting", svc, pip_name)});
  // A 404 counts as success: the address is gone either way, and a repeated deletion must be able
  // to finish.
  return del.ok() || IsHttpCode(del.status(), 404) ? base::OkStatus() : del.status();
}

// Edits the group record in memory and tells whether it changed; the callers' ReadModifyWrite does
// the reading and writing. It builds the rules the service should have, drops owned rules whose
// names are not among them, then adds the missing ones. With `wanted` false nothing is expected,
// so all owned rules go.
base::Result<bool> Cloud::ReconcileSecurityGroup(Record& r, const api::Service& service, bool wanted) {
  const bool internal = IsInternal(service);
  const std::string svc = ServiceName(service);
  UNICORV_ASSIGN_OR_RETURN(auto ranges, api::helper::GetLoadBalancerSourceRanges(service));
  std::vector<std::string> sources;
  // Chooses the allowed sources. Restricted ranges are used one by one for both kinds of service.
  // When the ranges are empty or admit everyone, an external service gets the single source
  // "Internet", while an internal one gets no source and hence no rule.
  if (!ranges.empty() && !api::helper::IsAllowAll(ranges)) {
    for (const auto& n : ranges) sources.push_back(n.String());
  } else if (!internal) {
    sources.push_back("Internet");
  }
  Value expected(rapidjson::kArrayType);
  const std::vector<api::ServicePort> none;
  // One rule per port and source: 2 ports and 3 ranges make 6 rules. The source is part of the
  // input to the rule name, so the rules of one port stay distinct.
  for (const auto& port : wanted ? service.Spec.Ports : none) {
    UNICORV_ASSIGN_OR_RETURN(auto proto, ProtocolsOf(port.Protocol));
    for (const auto& src : sources) {
      // Fresh values on each pass are needed, as AddMember and PushBack move their argument and
      // leave it null.
      Value rule(rapidjson::kObjectType), p(rapidjson::kObjectType);
      rule.AddMember("name", Value(SecurityRuleName(service, port, src).c_str(), r.a()), r.a());
      p.AddMember("protocol", Value(proto.security.c_str(), r.a()), r.a());
      p.AddMember("sourcePortRange", "*", r.a());
      p.AddMember("destinationPortRange", Value(std::to_string(port.Port).c_str(), r.a()), r.a());
      p.AddMember("sourceAddressPrefix", Value(src.c_str(), r.a()), r.a());
      p.AddMember("destinationAddressPrefix", "*", r.a());
      p.AddMember("access", "Allow", r.a());
      p.AddMember("direction", "Inbound", r.a());
      rule.AddMember("properties", p, r.a());
      expected.PushBack(rule, r.a());
    }
  }
  auto& rules = r.Arr(r.Obj({"properties"}), "securityRules");
  bool changed = false;
  // Backwards for the same reason as in Sync: erasing must not shift the entries not yet visited.
  for (int i = static_cast<int>(rules.Size()) - 1; i >= 0; --i) {
    std::string name = JsonStr(rules[i], "name");
    if (!Owns(service, name)) continue;
    UNICORV_V(10)("reconcile({})({}): sg rule({}) - considering evicting", svc, wanted, name);
    bool want = FindSecurityRule(expected, rules[i]);
    if (!want) {
      UNICORV_V(10)("reconcile({})({}): sg rule({}) - dropping", svc, wanted, name);
      rules.Erase(rules.Begin() + i);
      changed = true;
    } else {
      UNICORV_V(10)("reconcile({})({}): sg rule({}) - keeping", svc, wanted, name);
    }
  }
  // New rules take the lowest free priorities, in order.
  for (auto& e : expected.GetArray()) {
    if (FindSecurityRule(rules, e)) {
      UNICORV_V(10)("reconcile({})({}): sg rule({}) - already exists", svc, wanted, JsonStr(e, "name"));
      continue;
    }
    UNICORV_V(10)("reconcile({})({}): sg rule({}) - adding", svc, wanted, JsonStr(e, "name"));
    // Collected anew for each added rule, so the priority just given to the previous one counts as
    // taken. It covers the rules of the whole group, not only this service's, because the group is
    // shared and priorities must not collide in it.
    std::vector<int> used;
    for (const auto& x : rules.GetArray()) {
      const Value* p = Path(x, {"properties", "priority"});
      if (p && p->IsInt()) used.push_back(p->GetInt());
    }
    // When no priority can be had, the error ends the reconcile, even if earlier rules were
    // already put into the in-memory record.
    UNICORV_ASSIGN_OR_RETURN(int prio, NextAvailablePriority(used));
    // The priority is set only once the rule is known to be new; a kept rule retains the one it
    // has.
    e["properties"].AddMember("priority", prio, r.a());
    rules.PushBack(Value(e, r.a()), r.a());
    changed = true;
  }
  return changed;
}

// Reports `exists` only when the balancer is there and an address for the service is known. A
// missing balancer, a missing public IP address or an address not yet assigned all give an empty
// Found without an error; other request failures are returned.
base::Result<LoadBalancer::Found> Cloud::GetLoadBalancer(const std::string& cluster, const api::Service& service) {
  bool internal = IsInternal(service);
  const std::string svc = ServiceName(service), lb_name = LbName(cluster, internal);
  auto lb = arm_->Get(ResourceID("Microsoft.Network", "loadBalancers", lb_name));
  // Tested ahead of the general error check, since a 404 is an answer here and not a failure.
  if (IsHttpCode(lb.status(), 404)) {
    UNICORV_V(5)("get({}): lb({}) - doesn't exist", svc, lb_name);
    return Found{};
  }
  if (!lb.ok()) return lb.status();
  std::string ip;
  // The address lives in different places: an internal service has it on its own frontend in the
  // balancer, an external one on the separate public IP resource.
  if (internal) {
    if (const Value* fes = Path(lb->body, {"properties", "frontendIPConfigurations"}); fes && fes->IsArray()) {
      for (const auto& fe : fes->GetArray()) {
        if (JsonStr(fe, "name") != FrontendIPConfigName(service)) continue;
        const Value* p = Path(fe, {"properties"});
        if (p) ip = JsonStr(*p, "privateIPAddress");
        break;
      }
    }
  } else {
    // For a service that names its address this fails with NotFound when the address is not in the
    // resource group, so the lookup then ends in an error and not in "doesn't exist".
    UNICORV_ASSIGN_OR_RETURN(auto pip_name, DeterminePublicIPName(cluster, service));
    auto pip = arm_->Get(ResourceID("Microsoft.Network", "publicIPAddresses", pip_name));
    if (pip.ok()) {
      const Value* props = Path(pip->body, {"properties"});
      if (props) ip = JsonStr(*props, "ipAddress");
    } else if (!IsHttpCode(pip.status(), 404)) {
      return pip.status();
    }
  }
  if (ip.empty()) {
    UNICORV_V(5)("get({}): lb({}) - IP doesn't exist", svc, lb_name);
    return Found{};
  }
  Found f;
  f.exists = true;
  f.status.Ingress.push_back({ip, ""});
  return f;
}

// An update is a full ensure whose resulting status is discarded. Frontend, rules and group are
// therefore checked too, not just the nodes.
base::Status Cloud::UpdateLoadBalancer(const std::string& cluster, const api::Service& service,
                                       const std::vector<api::Node>& nodes) {
  return EnsureLoadBalancer(cluster, service, nodes).status();
}

// Works in dependency order: clear the service from the other kind of balancer, open the security
// group, prepare the frontend's address, write the balancer with pool, probes and rules, then join
// the nodes. The pool must exist before an interface can refer to it. Each step leaves what
// already fits, so a call that failed halfway can be repeated.
base::Result<api::LoadBalancerStatus> Cloud::EnsureLoadBalancer(const std::string& cluster,
                                                                const api::Service& service,
                                                                const std::vector<api::Node>& nodes) {
  const bool internal = IsInternal(service);
  const std::string lb_name = LbName(cluster, internal), svc = ServiceName(service);
  // Handles a service switched between internal and external: the opposite balancer is cleaned
  // first. If "web" was external and is now internal, its entries on "kube" and its managed public
  // IP go before "kube-internal" is touched.
  UNICORV_RETURN_IF_ERROR(CleanupLoadBalancer(cluster, service, !internal));
  UNICORV_V(5)("ensure({}): START clusterName={} lbName={}", svc, base::strings::Quote(cluster), base::strings::Quote(lb_name));

  // The service's inbound rules in the cluster's security group; its
  // ranges are read once the group is, so a missing group is the error.
  auto sg = ReadModifyWrite(ResourceID("Microsoft.Network", "networkSecurityGroups", cfg_.SecurityGroupName),
                            [&](Record& r) -> base::Result<bool> {
    UNICORV_ASSIGN_OR_RETURN(bool changed, ReconcileSecurityGroup(r, service, true));
    if (changed) {
      UNICORV_V(3)("ensure({}): sg({}) - updating", svc, cfg_.SecurityGroupName);
    }
    return changed;
  }, nullptr, {{fmt::format("ensure({}) backing off: sg({}) - updating", svc, cfg_.SecurityGroupName),
                fmt::format("ensure({}) abort backoff: sg({}) - updating", svc, cfg_.SecurityGroupName)}});
  if (!sg.ok()) return sg;

  // The frontend.
  std::string address;
  // The wanted frontend settings live in a document of their own, apart from the balancer record.
  // The lambda below reads them through a pointer, and they are deep-copied into the record's
  // allocator when used.
  rapidjson::Document fe_props(rapidjson::kObjectType);
  auto& fa = fe_props.GetAllocator();
  if (internal) {
    // The virtual network may sit in another resource group than the cluster; an empty setting
    // falls back to the cluster's own.
    std::string vnet_group = cfg_.VnetResourceGroup.empty() ? cfg_.ResourceGroup : cfg_.VnetResourceGroup;
    std::string subnet_id = arm_->GroupPath(vnet_group) + "Microsoft.Network/virtualNetworks/" + cfg_.VnetName +
                            "/subnets/" + cfg_.SubnetName;
    // Only the subnet's existence matters here, as the frontend refers to it by the ID just built.
    // Checking first gives an error that names the network and subnet.
    auto subnet = arm_->Get(subnet_id);
    if (IsHttpCode(subnet.status(), 404)) {
      return base::NotFound(fmt::format("ensure({}): lb({}) - failed to get subnet: {}/{}", svc, lb_name, cfg_.VnetName,
                                        cfg_.SubnetName));
    }
    if (!subnet.ok()) return subnet.status();
    fe_props.AddMember("subnet", Ref(subnet_id, fa), fa);
    // A requested address is fixed on the frontend and is already known to the caller. Otherwise
    // the cloud picks one and `address` stays empty, which leads to the read back at the end.
    if (!service.Spec.LoadBalancerIP.empty()) {
      fe_props.AddMember("privateIPAllocationMethod", "Static", fa);
      fe_props.AddMember("privateIPAddress", Value(service.Spec.LoadBalancerIP.c_str(), fa), fa);
      address = service.Spec.LoadBalancerIP;
    } else {
      fe_props.AddMember("privateIPAllocationMethod", "Dynamic", fa);
    }
  } else {
    UNICORV_ASSIGN_OR_RETURN(auto pip_name, DeterminePublicIPName(cluster, service));
    UNICORV_ASSIGN_OR_RETURN(auto pip, EnsurePublicIPExists(svc, pip_name));
    fe_props.AddMember("publicIPAddress", Ref(JsonStr(pip.body, "id"), fa), fa);
    if (const Value* p = Path(pip.body, {"properties"})) address = JsonStr(*p, "ipAddress");
  }

  // The load balancer record.
  const std::string lb_path = ResourceID("Microsoft.Network", "loadBalancers", lb_name);
  const std::string pool_id = BackendPoolID(lb_path, cluster);
  // A balancer that does not exist starts from the empty object given below. Such a record has no
  // backend pool, so the reconcile reports a change and the new balancer is written; name and
  // location are needed only then.
  auto lb = ReadModifyWrite(lb_path, [&](Record& r) -> base::Result<bool> {
    auto& a = r.a();
    UNICORV_ASSIGN_OR_RETURN(bool changed, ReconcileLoadBalancer(r, &fe_props, cluster, service, internal));
    if (r.created) {
      r.doc.AddMember("name", Value(lb_name.c_str(), a), a);
      r.doc.AddMember("location", Value(cfg_.Location.c_str(), a), a);
    }
    if (changed || r.created) {
      UNICORV_V(3)("ensure({}): lb({}) - updating", svc, lb_name);
    }
    return changed;
  }, [&] { return std::string("{}"); },
     {{fmt::format("ensure({}) backing off: lb({}) - updating", svc, lb_name),
       fmt::format("ensure({}) abort backoff: lb({}) - updating", svc, lb_name)}});
  if (!lb.ok()) return lb;

  // Every node's interface in the backend pool, all at once; one node's
  // failure stops no other.
  std::vector<std::function<utilerrors::Error()>> tasks;
  for (const auto& n : nodes) {
    // The tasks hold svc, lb_name and pool_id by reference, so these must stay alive until all
    // tasks have run. The node's name is copied into each task.
    tasks.push_back([this, &svc, &lb_name, &pool_id, node = n.ObjectMeta.Name]() -> utilerrors::Error {
      base::Status st = EnsureHostInPool(svc, node, pool_id);
      if (st.ok()) return {};
      // Keeps the status code of the failure and wraps only the message, so callers can still tell
      // the kinds of error apart.
      return base::Status(st.code(), fmt::format("ensure({}): lb({}) - failed to ensure host in pool: {}", svc,
                                                 lb_name, base::strings::Quote(st.message())));
    });
  }
  if (auto failed = utilerrors::AggregateGoroutines(tasks)) return utilerrors::Flatten(failed).ToStatus();
  UNICORV_V(2)("ensure({}): lb({}) finished", svc, lb_name);
  // Empty for an internal service without a requested address, and for a public IP resource that
  // shows none yet. In those cases the balancer is read again to learn the address.
  if (!address.empty()) {
    api::LoadBalancerStatus st;
    st.Ingress.push_back({address, ""});
    return st;
  }
  UNICORV_ASSIGN_OR_RETURN(auto found, GetLoadBalancer(cluster, service));
  if (!found.exists) return base::NotFound(fmt::format("ensure({}): lb({}) - failed to get back load balancer", svc, lb_name));
  return found.status;
}

// Brings one service's part of a balancer record to the wanted state, in memory only. `frontend`
// holds the wanted frontend settings; null means the service is to be taken off, which leaves the
// expected probes and rules empty so that the owned ones are dropped. Returns whether anything
// changed, letting the caller skip a needless write.
base::Result<bool> Cloud::ReconcileLoadBalancer(Record& r, const Value* frontend, const std::string& cluster,
                                                const api::Service& service, bool internal) {
  const bool wanted = frontend != nullptr;
  const std::string svc = ServiceName(service);
  const std::string lb_path = ResourceID("Microsoft.Network", "loadBalancers", LbName(cluster, internal));
  const std::string fe_id = FrontendIPConfigID(lb_path, FrontendIPConfigName(service));
  const std::string pool_id = BackendPoolID(lb_path, cluster);
  auto& a = r.a();
  auto& props = r.Obj({"properties"});
  bool changed = false;
  // The cluster's backend pool, when the service is wanted; taken off, the
  // pool stays as it is.
  if (wanted) {
    // Each array is finished with before the next is fetched from `props`: adding a member to a
    // rapidjson object may move its members and leave earlier references dangling.
    auto& pools = r.Arr(props, "backendAddressPools");
    bool found_pool = false;
    for (const auto& p : pools.GetArray()) {
      if (EqualFold(JsonStr(p, "name"), cluster)) {
        UNICORV_V(10)("reconcile({})({}): lb backendpool - found wanted backendpool. not adding anything", svc, wanted);
        found_pool = true;
        break;
      }
      UNICORV_V(10)("reconcile({})({}): lb backendpool - found other backendpool {}", svc, wanted, JsonStr(p, "name"));
    }
    if (!found_pool) {
      UNICORV_V(10)("reconcile({})({}): lb backendpool - adding backendpool", svc, wanted);
      Value pool(rapidjson::kObjectType);
      pool.AddMember("name", Value(cluster.c_str(), a), a);
      pools.PushBack(pool, a);
      changed = true;
    }
  }
  auto& fes = r.Arr(props, "frontendIPConfigurations");
  // Taken off, every frontend of the service's name goes. Wanted, one that
  // no longer holds the service's address (one the service changed) is
  // made anew, as the probes and rules are.
  for (int i = static_cast<int>(fes.Size()) - 1; i >= 0; --i) {
    if (!EqualFold(JsonStr(fes[i], "name"), FrontendIPConfigName(service))) continue;
    const Value* have = Path(fes[i], {"properties"});
    if (wanted && have && Holds(*have, *frontend)) continue;
    UNICORV_V(3)("reconcile({})({}): lb frontendconfig({}) - dropping", svc, wanted, JsonStr(fes[i], "name"));
    fes.Erase(fes.Begin() + i);
    changed = true;
  }
  if (wanted && !HasNamed(fes, FrontendIPConfigName(service))) {
    UNICORV_V(10)("reconcile({})({}): lb frontendconfig({}) - adding", svc, wanted, FrontendIPConfigName(service));
    Value fe(rapidjson::kObjectType);
    fe.AddMember("name", Value(FrontendIPConfigName(service).c_str(), a), a);
    // A deep copy into the record's allocator, since the caller's settings belong to another
    // document and must stay intact.
    fe.AddMember("properties", Value(*frontend, a), a);
    fes.PushBack(fe, a);
    changed = true;
  }
  std::vector<Value> probes, rules;
  const std::vector<api::ServicePort> none;
  for (const auto& port : wanted ? service.Spec.Ports : none) {
    UNICORV_ASSIGN_OR_RETURN(auto proto, ProtocolsOf(port.Protocol));
    std::string name = LoadBalancerRuleName(service, port);
    // Three cases: a service needing a health check is probed over HTTP at its path and port, a
    // plain TCP port is probed at its node port, and a plain UDP port gets no probe, with its rule
    // then naming none.
    bool has_probe = false;
    Value probe(rapidjson::kObjectType), pp(rapidjson::kObjectType);
    if (api::helper::NeedsHealthCheck(service)) {
      if (port.Protocol == "UDP") return base::InvalidArgument("services requiring health checks are incompatible with UDP ports");
      auto [path, hc_port] = api::helper::GetServiceHealthCheckPathPort(service);
      pp.AddMember("protocol", "Http", a);
      pp.AddMember("requestPath", Value(path.c_str(), a), a);
      pp.AddMember("port", hc_port, a);
      has_probe = true;
    } else if (port.Protocol != "UDP") {
      pp.AddMember("protocol", Value(proto.probe.c_str(), a), a);
      pp.AddMember("port", port.NodePort, a);
      has_probe = true;
    }
    if (has_probe) {
      // Two probes 5 seconds apart, so a node that stops answering is noticed after roughly 10
      // seconds.
      pp.AddMember("intervalInSeconds", 5, a);
      pp.AddMember("numberOfProbes", 2, a);
      probe.AddMember("name", Value(name.c_str(), a), a);
      probe.AddMember("properties", pp, a);
      probes.push_back(std::move(probe));
    }
    Value rule(rapidjson::kObjectType), rp(rapidjson::kObjectType);
    rp.AddMember("protocol", Value(proto.transport.c_str(), a), a);
    rp.AddMember("frontendIPConfiguration", Ref(fe_id, a), a);
    rp.AddMember("backendAddressPool", Ref(pool_id, a), a);
    // StringRef keeps a pointer without copying, which is fine for these literals because they
    // last as long as the program.
    rp.AddMember("loadDistribution", rapidjson::StringRef(service.Spec.SessionAffinity == "ClientIP" ? "SourceIP" : "Default"), a);
    // With floating IP the packet reaches the node still addressed to the frontend's address and
    // port, so the backend port is the service port and not the node port. Port 80 with node port
    // 30080 gives 80 on both sides of the rule, while the TCP probe goes to 30080.
    rp.AddMember("frontendPort", port.Port, a);
    rp.AddMember("backendPort", port.Port, a);
    rp.AddMember("enableFloatingIP", true, a);
    if (has_probe) rp.AddMember("probe", Ref(LoadBalancerProbeID(lb_path, name), a), a);
    rule.AddMember("name", Value(name.c_str(), a), a);
    rule.AddMember("properties", rp, a);
    rules.push_back(std::move(rule));
  }
  // Sync stands left of || on purpose: with `changed` first, an earlier change would short-circuit
  // the call and leave the probes or rules unreconciled.
  changed = Sync(r.Arr(props, "probes"), probes, service, a, "lb probe", wanted) || changed;
  changed = Sync(r.Arr(props, "loadBalancingRules"), rules, service, a, "lb rule", wanted) || changed;
  return changed;
}

// Goes from the machine to its primary network interface, and from there to that interface's
// primary IP configuration, which gets a reference to the pool. Membership is thus stored on the
// interface and not on the balancer. Nothing here removes a node from the pool.
base::Status Cloud::EnsureHostInPool(const std::string& service, const NodeName& node, const std::string& pool_id) {
  auto vm = arm_->Get(ResourceID("Microsoft.Compute", "virtualMachines", node));
  if (!vm.ok()) return vm.status();
  const Value* nics = Path(vm->body, {"properties", "networkProfile", "networkInterfaces"});
  const Value* nic = nullptr;
  if (nics && nics->IsArray()) {
    // A sole interface is taken even without a primary flag; with several, the first one flagged
    // primary is used. The IP configurations below are chosen in the same way.
    if (nics->Size() == 1) nic = &(*nics)[0];
    for (const auto& n : nics->GetArray()) {
      const Value* p = Path(n, {"properties", "primary"});
      if (!nic && p && p->IsBool() && p->GetBool()) nic = &n;
    }
  }
  if (!nic) return base::NotFound(fmt::format("failed to find a primary nic for the vm. vmname={}", base::strings::Quote(node)));
  UNICORV_ASSIGN_OR_RETURN(auto nic_name, LastSegment(JsonStr(*nic, "id")));
  // With a primary availability set configured, a machine in another set or in none is skipped
  // with success, so such nodes do not make the whole ensure fail.
  if (!cfg_.PrimaryAvailabilitySetName.empty()) {
    const Value* set = Path(vm->body, {"properties", "availabilitySet"});
    std::string want = AvailabilitySetID(*this, cfg_.PrimaryAvailabilitySetName);
    if (!set || !EqualFold(JsonStr(*set, "id"), want)) {
      UNICORV_V(3)("nicupdate({}): skipping nic ({}) since it is not in the primaryAvailabilitSet({})", service, nic_name,
                   cfg_.PrimaryAvailabilitySetName);
      return base::OkStatus();
    }
  }
  return ReadModifyWrite(ResourceID("Microsoft.Network", "networkInterfaces", nic_name), [&](Record& r) -> base::Result<bool> {
    auto& configs = r.Arr(r.Obj({"properties"}), "ipConfigurations");
    Value* primary = nullptr;
    if (configs.Size() == 1) primary = &configs[0];
    for (auto& c : configs.GetArray()) {
      const Value* p = Path(c, {"properties", "primary"});
      if (!primary && p && p->IsBool() && p->GetBool()) primary = &c;
    }
    if (!primary) return base::NotFound(fmt::format("failed to determine the determine primary ipconfig. nicname={}", base::strings::Quote(nic_name)));
    // Indexing a missing member is an error in rapidjson, so the object is made before it is used.
    if (!primary->HasMember("properties")) primary->AddMember("properties", Value(rapidjson::kObjectType), r.a());
    auto& props = (*primary)["properties"];
    auto& pools = r.Arr(props, "loadBalancerBackendAddressPools");
    for (const auto& p : pools.GetArray()) {
      // Already in the pool: returning false reports no change, which makes repeated calls for the
      // same node harmless.
      if (EqualFold(JsonStr(p, "id"), pool_id)) return false;
    }
    pools.PushBack(Ref(pool_id, r.a()), r.a());
    UNICORV_V(3)("nicupdate({}): nic({}) - updating", service, nic_name);
    return true;
  }, nullptr, {{fmt::format("nicupdate({}) backing off: nic({}) - updating, err=", service, nic_name),
                fmt::format("nicupdate({}) abort backoff: nic({}) - updating", service, nic_name), true}});
}

// Takes the service off the balancer of the given kind and deletes its managed public IP address.
// `internal` is passed in and not read from the service, because EnsureLoadBalancer calls this for
// the kind the service no longer is.
base::Status Cloud::CleanupLoadBalancer(const std::string& cluster, const api::Service& service, bool internal) {
  const std::string lb_name = LbName(cluster, internal), svc = ServiceName(service);
  const std::string lb_path = ResourceID("Microsoft.Network", "loadBalancers", lb_name);
  UNICORV_V(10)("ensure lb deleted: clusterName={}, serviceName={}, lbName={}", base::strings::Quote(cluster), svc, base::strings::Quote(lb_name));
  std::string pip_id;
  auto st = ReadModifyWrite(lb_path, [&](Record& r) -> base::Result<bool> {
    if (r.created) {
      r.remove = true;  // nothing there: nothing to clean
      return false;
    }
    // The service's public IP address, named by its first frontend.
    if (const Value* fes = Path(r.doc, {"properties", "frontendIPConfigurations"}); !internal && fes && fes->IsArray()) {
      // The address ID must be read before the reconcile below, which erases the frontend that
      // carries it.
      for (const auto& fe : fes->GetArray()) {
        if (!EqualFold(JsonStr(fe, "name"), FrontendIPConfigName(service))) continue;
        if (const Value* pip = Path(fe, {"properties", "publicIPAddress"})) pip_id = JsonStr(*pip, "id");
        break;
      }
    }
    UNICORV_ASSIGN_OR_RETURN(bool changed, ReconcileLoadBalancer(r, nullptr, cluster, service, internal));
    const Value* left = Path(r.doc, {"properties", "frontendIPConfigurations"});
    const bool none_left = !left || !left->IsArray() || left->Empty();
    // The whole balancer is deleted when this call removed something and no frontend of any
    // service remains. If nothing changed, the record is left alone even with no frontends in it.
    if (changed && none_left) {
      UNICORV_V(3)("delete({}): lb({}) - deleting; no remaining frontendipconfigs", svc, lb_name);
      r.remove = true;
    } else if (changed) {
      UNICORV_V(3)("delete({}): lb({}) - updating", svc, lb_name);
    }
    return changed;
  }, [] { return std::string("{}"); },
     {{fmt::format("delete({}) backing off: lb({}) - updating", svc, lb_name),
       fmt::format("delete({}) abort backoff: lb({}) - updating", svc, lb_name)},
      {fmt::format("delete({}) backing off: lb({}) - deleting; no remaining frontendipconfigs", svc, lb_name),
       fmt::format("delete({}) abort backoff: lb({}) - deleting; no remaining frontendipconfigs", svc, lb_name)}});
  // The balancer must be updated before the address is deleted, as Azure refuses to delete a
  // public IP address that a frontend still uses.
  UNICORV_RETURN_IF_ERROR(st);
  // No ID was found, as for an internal balancer or a service without a frontend, so there is no
  // address to delete.
  if (pip_id.find('/') == std::string::npos) return base::OkStatus();
  // An ID ending in "/publicIPAddresses/kube-a1" gives "kube-a1". An address the user supplied has
  // a different name from the managed one and is kept.
  std::string pip_name = pip_id.substr(pip_id.rfind('/') + 1);
  if (!EqualFold(pip_name, PublicIPName(cluster, service))) {
    UNICORV_V(5)("Public IP resource {} found, but it does not match managed name {}, skip deleting.", base::strings::Quote(pip_name),
                 base::strings::Quote(PublicIPName(cluster, service)));
    return base::OkStatus();
  }
  UNICORV_V(5)("Deleting public IP resource {}.", base::strings::Quote(pip_name));
  return EnsurePublicIPDeleted(svc, pip_name);
}

// Removes the balancer entries first and then the inbound rules. Either part may already be gone
// without causing an error, so a deletion that stopped between the two can be run again.
base::Status Cloud::EnsureLoadBalancerDeleted(const std::string& cluster, const api::Service& service) {
  const std::string svc = ServiceName(service);
  UNICORV_V(5)("delete({}): START clusterName={} lbName={}", svc, base::strings::Quote(cluster), base::strings::Quote(LbName(cluster, IsInternal(service))));
  UNICORV_RETURN_IF_ERROR(CleanupLoadBalancer(cluster, service, IsInternal(service)));
  auto st = ReadModifyWrite(ResourceID("Microsoft.Network", "networkSecurityGroups", cfg_.SecurityGroupName),
                            [&](Record& r) -> base::Result<bool> {
    // A missing group is given as a new empty record; marking it for removal and reporting no
    // change keeps a group from being created during a deletion.
    if (r.created) {
      r.remove = true;  // no group: nothing to remove
      return false;
    }
    // A range that does not parse keeps the service's rules, and so the
    // service, until it is mended; without a group there is nothing to keep.
    UNICORV_ASSIGN_OR_RETURN(bool changed, ReconcileSecurityGroup(r, service, false));
    if (changed) {
      UNICORV_V(3)("delete({}): sg({}) - updating", svc, cfg_.SecurityGroupName);
    }
    return changed;
  }, [] { return std::string("{}"); },
     {{fmt::format("delete({}) backing off: sg({}) - updating", svc, cfg_.SecurityGroupName),
       fmt::format("delete({}) abort backoff: sg({}) - updating", svc, cfg_.SecurityGroupName)}});
  UNICORV_RETURN_IF_ERROR(st);
  UNICORV_V(2)("delete({}): FINISH", svc);
  return base::OkStatus();
}

}  // namespace unicorv::pkg::cloudprovider::azure
