// A service's load balancer is the set of rules named after it ("<name>-<port>")
// and their public address; every operation rebuilds that view from the
// cloud and keeps nothing afterwards.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <regex>
#include <set>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/cloudstack/cloudstack.h"

namespace unicorv::pkg::cloudprovider::cloudstack {
namespace {

// The code is Unavailable, which keeps a garbled answer apart from the NotFound that the lookups
// below return when something is absent.
base::Status Malformed(std::string_view command, const std::string& what) {
  return base::Unavailable(fmt::format("CloudStack API {}: malformed answer: {}", command, what));
}

// Members as the API's records hold them: absent or null is empty; text, or
// a whole number where the API writes one (ports, counts), is its decimal
// text. Any other kind fails the whole answer, so a garbled record is an
// error rather than a record whose empty ID goes on to the next command.
base::Result<std::string> Field(const rapidjson::Value& v, const char* key, std::string_view command) {
  // rapidjson's FindMember may only be asked of an object, so the kind is checked first.
  if (!v.IsObject()) return Malformed(command, "a record is not an object");
  auto it = v.FindMember(key);
  if (it == v.MemberEnd() || it->value.IsNull()) return std::string();
  if (it->value.IsString()) return std::string(it->value.GetString(), it->value.GetStringLength());
  // A port sent as 80 or as "80" ends up as "80", which is what lets CheckLoadBalancerRule compare
  // ports as text. A fraction, a boolean or a number beyond 64 bits falls through to the error.
  if (it->value.IsInt64()) return std::to_string(it->value.GetInt64());
  return Malformed(command, fmt::format("member {} is neither text nor a whole number", base::strings::Quote(key)));
}

// A record's "id", which the next command is sent with: a record without
// one fails the answer.
base::Result<std::string> ID(const rapidjson::Value& v, std::string_view command) {
  UNICORV_ASSIGN_OR_RETURN(std::string id, Field(v, "id", command));
  // Field turns an absent or null member into empty text, so this one test also covers those two
  // cases.
  if (id.empty()) return Malformed(command, "a record has no \"id\"");
  return id;
}

// The records of a list member; absent or null: none.
base::Result<std::vector<const rapidjson::Value*>> Records(const rapidjson::Value& v, const char* key,
                                                          std::string_view command) {
  // The pointers lead into `v` and own nothing: the parsed answer must stay alive and unchanged
  // while the list is in use.
  std::vector<const rapidjson::Value*> out;
  if (!v.IsObject()) return Malformed(command, "the answer is not an object");
  auto it = v.FindMember(key);
  if (it == v.MemberEnd() || it->value.IsNull()) return out;
  if (!it->value.IsArray()) return Malformed(command, fmt::format("member {} is not a list", base::strings::Quote(key)));
  for (const auto& e : it->value.GetArray()) {
    if (!e.IsObject()) {
      return Malformed(command, fmt::format("an entry of {} is not a record", base::strings::Quote(key)));
    }
    out.push_back(&e);
  }
  return out;
}

// Only the ID is mandatory. The other members stay empty when the API leaves them out, so code
// that compares them must expect empty text.
base::Result<Rule> RuleOf(const rapidjson::Value& v, std::string_view command) {
  Rule r;
  UNICORV_ASSIGN_OR_RETURN(r.id, ID(v, command));
  // Each pair ties a member of the answer to the field of `r` that receives it. Reading a further
  // text member takes one more pair here.
  for (auto [key, field] : {std::pair{"name", &r.name}, {"algorithm", &r.algorithm},
                            {"publicip", &r.publicip}, {"publicipid", &r.publicipid},
                            {"privateport", &r.privateport}, {"publicport", &r.publicport},
                            {"cidrlist", &r.cidrlist}, {"networkid", &r.networkid}}) {
    UNICORV_ASSIGN_OR_RETURN(*field, Field(v, key, command));
  }
  return r;
}

// The new status takes over the code and the message and nothing else. Callers can still tell
// NotFound from Unavailable after wrapping, but AssociatePublicIPAddress puts its IsHttpCode
// question to the status before it is wrapped.
base::Status Wrap(const base::Status& s, const std::string& text) {
  return base::Status(s.code(), fmt::format("{}: {}", text, s.message()));
}

std::vector<std::string> NodeNames(const std::vector<api::Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.ObjectMeta.Name);
  return out;
}

// True for a lowercase UUID (8-4-4-4-12 hex digits) or the literal "-1". Any other text, an
// uppercase UUID included, is taken by Project as a name to look up. The expression is static so
// that it is compiled once.
bool IsProjectID(const std::string& s) {
  static const std::regex id("^([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|-1)$");
  return std::regex_match(s, id);
}

}  // namespace

// The working state of one operation on one service. Load fills the client, name, project, address
// and rules; EnsureLoadBalancer adds the algorithm, hosts and network before it creates anything.
// The methods send commands and keep `rules` in step with the deletions.
class CSCloud::LB {
 public:
  // Borrowed from the CSCloud that made this object, so an LB must not outlive it.
  Client* client = nullptr;
  std::string name, algorithm;
  std::vector<std::string> hostIDs;
  // ipAddr and ipAddrID describe the same address and are set together: from the rules in Load, or
  // by GetLoadBalancerIP when no rule supplied them. Commands take the ID; the text serves
  // comparisons, messages and the status.
  std::string ipAddr, ipAddrID, networkID, projectID;
  // Keyed by rule name. EnsureLoadBalancer takes out each rule it has dealt with, so what is left
  // at the end is what the service no longer wants.
  std::map<std::string, Rule> rules;

  // Takes its list by value so that a call can pass a braced list and get it back extended. With
  // no project the list is unchanged, rather than carrying an empty projectid.
  Params WithProject(Params p) const {
    if (!projectID.empty()) p.emplace_back("projectid", projectID);
    return p;
  }

  // A requested address must already exist and is only looked up; with none requested a new one is
  // allocated. Either way a successful return has filled ipAddr and ipAddrID.
  base::Status GetLoadBalancerIP(const std::string& requested) {
    return requested.empty() ? AssociatePublicIPAddress() : GetPublicIPAddress(requested);
  }

  base::Status GetPublicIPAddress(const std::string& ip) {
    UNICORV_V(4)("Retrieve load balancer IP details: {}", ip);
    auto r = client->Call("listPublicIpAddresses", WithProject({{"ipaddress", ip}, {"listall", "true"}}));
    if (!r.ok()) return Wrap(r.status(), "error retrieving IP address");
    UNICORV_ASSIGN_OR_RETURN(auto list, Records(*r, "publicipaddress", "listPublicIpAddresses"));
    UNICORV_ASSIGN_OR_RETURN(std::string count, Field(*r, "count", "listPublicIpAddresses"));
    // Field has made text of the number, hence the comparison with "1". An answer without a count,
    // or one that claims a record but lists none, is also NotFound, and list[0] below is sure to
    // exist.
    if (count != "1" || list.empty()) return base::NotFound(fmt::format("could not find IP address {}", ip));
    UNICORV_ASSIGN_OR_RETURN(ipAddr, Field(*list[0], "ipaddress", "listPublicIpAddresses"));
    UNICORV_ASSIGN_OR_RETURN(ipAddrID, ID(*list[0], "listPublicIpAddresses"));
    return base::OkStatus();
  }

  base::Status AssociatePublicIPAddress() {
    UNICORV_V(4)("Allocate new IP for load balancer: {}", name);
    // No machine gave a network: a listing with an empty ID filters nothing
    // and could hand back some network of the account to take an address on.
    if (networkID.empty()) return base::NotFound("could not find network ");
    auto r = client->Call("listNetworks", WithProject({{"id", networkID}}));
    // CloudStack answers 431 for an ID that is malformed or names nothing.
    if (!r.ok() && IsHttpCode(r.status(), 431)) return base::NotFound(fmt::format("could not find network {}", networkID));
    if (!r.ok()) return Wrap(r.status(), "error retrieving network");
    auto list = Records(*r, "network", "listNetworks");
    if (!list.ok()) return Wrap(list.status(), "error retrieving network");
    if (list->empty()) return base::NotFound(fmt::format("could not find network {}", networkID));
    // Several networks for one ID leave no ground for a choice, so the call stops before an
    // address is allocated on the wrong one.
    if (list->size() > 1) return base::FailedPrecondition(fmt::format("error retrieving network: {} networks have ID {}", list->size(), networkID));
    auto vpc_id = Field(*(*list)[0], "vpcid", "listNetworks");
    if (!vpc_id.ok()) return Wrap(vpc_id.status(), "error retrieving network");
    const std::string vpc = *vpc_id;
    // A network inside a VPC gets its address through the VPC, another network directly. With
    // vpcid "v1" the command carries vpcid=v1 and no networkid; with an empty vpcid it carries
    // networkid alone.
    Params a = vpc.empty() ? Params{{"networkid", networkID}} : Params{{"vpcid", vpc}};
    auto ip = client->CallJob("associateIpAddress", WithProject(a));
    if (!ip.ok()) return Wrap(ip.status(), "error associating new IP address");
    const rapidjson::Value& rec = ip->HasMember("ipaddress") && (*ip)["ipaddress"].IsObject() ? (*ip)["ipaddress"] : *ip;
    auto address = Field(rec, "ipaddress", "associateIpAddress");
    auto id = ID(rec, "associateIpAddress");
    // Both values are tested before either member is set, so a garbled answer cannot leave an
    // address paired with the wrong ID.
    if (!address.ok() || !id.ok()) return Wrap(address.ok() ? id.status() : address.status(), "error associating new IP address");
    ipAddr = *address;
    ipAddrID = *id;
    return base::OkStatus();
  }

  // Acts on ipAddrID; ipAddr only names the address in the error. Both members keep their values
  // afterwards, so the object should not be used for new rules once the address is gone.
  base::Status ReleaseLoadBalancerIP() {
    auto r = client->CallJob("disassociateIpAddress", {{"id", ipAddrID}});
    if (!r.ok()) return Wrap(r.status(), fmt::format("error releasing load balancer IP {}", ipAddr));
    return base::OkStatus();
  }

  // (exists, needsUpdate); a rule that cannot stay is deleted here.
  base::Result<std::pair<bool, bool>> CheckLoadBalancerRule(const std::string& rule_name, const api::ServicePort& port) {
    auto it = rules.find(rule_name);
    if (it == rules.end()) return std::pair{false, false};
    const Rule& r = it->second;
    // A rule is kept only when its address and both ports match; a different algorithm alone can
    // be changed in place. If the node port moves from 30080 to 30081, the rule is deleted and the
    // answer is (false, false), which makes the caller create it again.
    if (r.publicip == ipAddr && r.privateport == std::to_string(port.NodePort) &&
        r.publicport == std::to_string(port.Port)) {
      return std::pair{true, r.algorithm != algorithm};
    }
    // Passes a copy because `r` refers to the entry in `rules` that the call erases.
    UNICORV_RETURN_IF_ERROR(DeleteLoadBalancerRule(Rule(r)));
    return std::pair{false, false};
  }

  // The rule must be in `rules`: operator[] would otherwise insert a blank one and send an empty
  // ID. EnsureLoadBalancer calls this only after CheckLoadBalancerRule reported the rule as
  // existing.
  base::Status UpdateLoadBalancerRule(const std::string& rule_name) {
    return client->CallJob("updateLoadBalancerRule", {{"id", rules[rule_name].id}, {"algorithm", algorithm}}).status();
  }

  // Needs networkID and ipAddrID, so the hosts must be verified and the address settled first. The
  // new rule has no machines yet and is not entered in `rules`; the caller assigns the hosts from
  // the returned record.
  base::Result<Rule> CreateLoadBalancerRule(const std::string& rule_name, const api::ServicePort& port) {
    Params p{{"algorithm", algorithm},
             {"name", rule_name},
             {"privateport", std::to_string(port.NodePort)},
             {"publicport", std::to_string(port.Port)},
             {"networkid", networkID},
             {"publicipid", ipAddrID}};
    // Refused before the command is sent, so an unsupported protocol leaves no half-made rule in
    // the cloud.
    if (port.Protocol != "TCP" && port.Protocol != "UDP") {
      return base::InvalidArgument(fmt::format("unsupported load balancer protocol: {}", port.Protocol));
    }
    p.emplace_back("protocol", port.Protocol);
    // Asks CloudStack not to open the firewall for the public port along with the rule.
    p.emplace_back("openfirewall", "false");
    auto r = client->CallJob("createLoadBalancerRule", p);
    if (!r.ok()) return Wrap(r.status(), fmt::format("error creating load balancer rule {}", rule_name));
    // The record may be nested under "loadbalancer" or be the result itself. RuleOf insists on an
    // ID, since assigning hosts to the new rule depends on it.
    auto rule = RuleOf(r->HasMember("loadbalancer") ? (*r)["loadbalancer"] : *r, "createLoadBalancerRule");
    if (!rule.ok()) return Wrap(rule.status(), fmt::format("error creating load balancer rule {}", rule_name));
    return rule;
  }

  base::Status DeleteLoadBalancerRule(const Rule& rule) {
    auto r = client->CallJob("deleteLoadBalancerRule", {{"id", rule.id}});
    if (!r.ok()) return Wrap(r.status(), fmt::format("error deleting load balancer rule {}", rule.name));
    // Reached only after the job succeeded, so a failed deletion leaves the rule in the map.
    // Because the entry goes away here, `rule` must not refer into `rules`, and callers that loop
    // over the map walk a copy.
    rules.erase(rule.name);
    return base::OkStatus();
  }

  // The IDs travel as one comma-separated value: {"a", "b"} is sent as "a,b", in a single job for
  // the whole list.
  base::Status AssignHostsToRule(const Rule& rule, const std::vector<std::string>& ids) {
    auto r = client->CallJob("assignToLoadBalancerRule", {{"id", rule.id}, {"virtualmachineids", fmt::format("{}", fmt::join(ids, ","))}});
    if (!r.ok()) return Wrap(r.status(), fmt::format("error assigning hosts to load balancer rule {}", rule.name));
    return base::OkStatus();
  }

  base::Status RemoveHostsFromRule(const Rule& rule, const std::vector<std::string>& ids) {
    auto r = client->CallJob("removeFromLoadBalancerRule", {{"id", rule.id}, {"virtualmachineids", fmt::format("{}", fmt::join(ids, ","))}});
    if (!r.ok()) return Wrap(r.status(), fmt::format("error removing hosts from load balancer rule {}", rule.name));
    return base::OkStatus();
  }

  api::LoadBalancerStatus Status() const {
    api::LoadBalancerStatus st;
    st.Ingress.push_back({ipAddr, ""});
    return st;
  }
};

base::Result<CSCloud::LB> CSCloud::Load(const api::Service& service) {
  LB lb;
  lb.client = client_.get();
  lb.name = GetLoadBalancerName(service);
  // Resolved before the listing, because WithProject scopes the listing by projectID.
  UNICORV_ASSIGN_OR_RETURN(lb.projectID, Project());
  auto r = client_->Call("listLoadBalancerRules", lb.WithProject({{"keyword", lb.name}, {"listall", "true"}}));
  if (!r.ok()) return Wrap(r.status(), "error retrieving load balancer rules");
  auto list = Records(*r, "loadbalancerrule", "listLoadBalancerRules");
  if (!list.ok()) return Wrap(list.status(), "error retrieving load balancer rules");
  {
    for (const rapidjson::Value* v : *list) {
      auto decoded = RuleOf(*v, "listLoadBalancerRules");
      if (!decoded.ok()) return Wrap(decoded.status(), "error retrieving load balancer rules");
      Rule rule = std::move(*decoded);
      if (!lb.ipAddr.empty() && lb.ipAddr != rule.publicip) {
        base::LogWarning("Load balancer for service {}/{} has rules associated with different IP's: {}, {}",
                         service.ObjectMeta.Namespace, service.ObjectMeta.Name, lb.ipAddr, rule.publicip);
      }
      lb.ipAddr = rule.publicip;
      lb.ipAddrID = rule.publicipid;
      // std::move is only a cast, so rule.name is still intact when it is read as the key. The
      // address fields were copied above, before the record is emptied. A second rule of the same
      // name replaces the first.
      lb.rules[rule.name] = std::move(rule);
    }
  }
  UNICORV_V(4)("Load balancer {} contains {} rule(s)", lb.name, lb.rules.size());
  return lb;
}

// Turns the configured project into an ID. Empty text or an ID is returned without a call; a name
// costs one listProjects on each operation, as the result is not kept.
base::Result<std::string> CSCloud::Project() {
  if (projectID_.empty() || IsProjectID(projectID_)) return projectID_;
  auto r = client_->Call("listProjects", {{"name", projectID_}, {"listall", "true"}});
  if (!r.ok()) return Wrap(r.status(), "error retrieving project");
  std::vector<std::string> ids;
  auto list = Records(*r, "project", "listProjects");
  if (!list.ok()) return Wrap(list.status(), "error retrieving project");
  for (const rapidjson::Value* p : *list) {
    auto name = Field(*p, "name", "listProjects");
    if (!name.ok()) return Wrap(name.status(), "error retrieving project");
    // Only an exact match counts: for "web", a listed "web-test" is passed over. A skipped
    // project's ID is never read, so it cannot fail the lookup.
    if (*name != projectID_) continue;
    auto id = ID(*p, "listProjects");
    if (!id.ok()) return Wrap(id.status(), "error retrieving project");
    ids.push_back(*id);
  }
  // No match and several matches are both errors, since picking one of several could act on
  // another project's resources.
  if (ids.size() != 1) return base::NotFound(fmt::format("error retrieving project: {} projects named {}", ids.size(), projectID_));
  return ids[0];
}

// Finds the machines behind the nodes by comparing machine names with node names. A node without a
// machine is left out silently, so the result may be shorter than `nodes`, or empty with an empty
// network.
base::Result<CSCloud::Hosts> CSCloud::VerifyHosts(const std::vector<api::Node>& nodes, const std::string& project) {
  auto names = NodeNames(nodes);
  std::set<std::string> wanted(names.begin(), names.end());
  Params p{{"listall", "true"}};
  if (!project.empty()) p.emplace_back("projectid", project);
  auto r = client_->Call("listVirtualMachines", p);
  if (!r.ok()) return Wrap(r.status(), "error retrieving list of hosts");
  // One garbled record fails the listing: its machine would otherwise be
  // left out of, or handed with an empty ID to, the rules.
  struct Machine {
    std::string id, network;
  };
  // Run on the spot: the macros inside return from the lambda, so its failures meet in one place
  // below and get the same prefix.
  auto machines = [&]() -> base::Result<std::vector<Machine>> {
    std::vector<Machine> out;
    UNICORV_ASSIGN_OR_RETURN(auto list, Records(*r, "virtualmachine", "listVirtualMachines"));
    for (const rapidjson::Value* vm : list) {
      UNICORV_ASSIGN_OR_RETURN(std::string name, Field(*vm, "name", "listVirtualMachines"));
      // Comes before the other members are read, so a garbled record of an unrelated machine does
      // not block this service.
      if (!wanted.count(name)) continue;
      UNICORV_ASSIGN_OR_RETURN(auto nics, Records(*vm, "nic", "listVirtualMachines"));
      if (nics.empty()) {
        // A machine without an interface cannot receive traffic; the others still can.
        base::LogWarning("virtual machine {} has no network interface; not added to load balancers", name);
        continue;
      }
      Machine m;
      // Only the first interface's network is considered; further interfaces of the machine play
      // no part.
      UNICORV_ASSIGN_OR_RETURN(m.network, Field(*nics[0], "networkid", "listVirtualMachines"));
      UNICORV_ASSIGN_OR_RETURN(m.id, ID(*vm, "listVirtualMachines"));
      out.push_back(std::move(m));
    }
    return out;
  }();
  if (!machines.ok()) return Wrap(machines.status(), "error retrieving list of hosts");
  Hosts h;
  for (auto& m : *machines) {
    // A rule is created with a single networkid, so the machines must share one. Machines on
    // net-1, net-1 and net-2 fail at the third, and no IDs are returned.
    if (!h.network.empty() && h.network != m.network) {
      return base::FailedPrecondition("found hosts that belong to different networks");
    }
    h.network = m.network;
    h.ids.push_back(std::move(m.id));
  }
  return h;
}

base::Result<LoadBalancer::Found> CSCloud::GetLoadBalancer(const std::string& cluster, const api::Service& service) {
  UNICORV_V(4)("GetLoadBalancer({}, {}, {})", cluster, service.ObjectMeta.Namespace, service.ObjectMeta.Name);
  UNICORV_ASSIGN_OR_RETURN(auto lb, Load(service));
  // Having no rules means the load balancer does not exist, which is a normal answer and not an
  // error.
  if (lb.rules.empty()) return Found{};
  UNICORV_V(4)("Found a load balancer associated with IP {}", lb.ipAddr);
  return Found{lb.Status(), true};
}

// Brings the cloud in line with the service: load the rules, verify the hosts, settle the address,
// then go through the ports and finally delete what is left over. Everything before the address
// step only reads, so a refusal up to there changes nothing in the cloud.
base::Result<api::LoadBalancerStatus> CSCloud::EnsureLoadBalancer(const std::string& cluster,
                                                                  const api::Service& service,
                                                                  const std::vector<api::Node>& nodes) {
  const std::string& requested = service.Spec.LoadBalancerIP;
  std::vector<std::string> ports;
  for (const auto& p : service.Spec.Ports) ports.push_back(fmt::format("{}/{}:{}", p.Port, p.Protocol, p.NodePort));
  UNICORV_V(4)("EnsureLoadBalancer({}, {}, {}, {}, {}, {})", cluster, service.ObjectMeta.Namespace,
               service.ObjectMeta.Name, requested, fmt::join(ports, ","), fmt::join(NodeNames(nodes), ","));
  if (service.Spec.Ports.empty()) return base::InvalidArgument("requested load balancer with no ports");
  UNICORV_ASSIGN_OR_RETURN(auto lb, Load(service));
  // "None" spreads connections in turn; "ClientIP" picks the machine by the client's source
  // address. Another value, empty text included, is refused.
  if (service.Spec.SessionAffinity == "None") {
    lb.algorithm = "roundrobin";
  } else if (service.Spec.SessionAffinity == "ClientIP") {
    lb.algorithm = "source";
  } else {
    return base::InvalidArgument(fmt::format("unsupported load balancer affinity: {}", service.Spec.SessionAffinity));
  }
  UNICORV_ASSIGN_OR_RETURN(auto hosts, VerifyHosts(nodes, lb.projectID));
  lb.hostIDs = hosts.ids;
  lb.networkID = hosts.network;

  bool release_on_error = false;
  // True when no rule supplied an address. A load balancer whose rules already have one keeps it.
  if (lb.ipAddr.empty() || lb.ipAddrID.empty()) {
    UNICORV_RETURN_IF_ERROR(lb.GetLoadBalancerIP(requested));
    release_on_error = !lb.ipAddr.empty() && lb.ipAddr != requested;
  }
  // The work sits in a lambda so that each early return passes through the one cleanup below.
  auto run = [&]() -> base::Status {
    UNICORV_V(4)("Load balancer {} is associated with IP {}", lb.name, lb.ipAddr);
    std::set<std::string> handled;
    for (const auto& port : service.Spec.Ports) {
      std::string rule_name = fmt::format("{}-{}", lb.name, port.Port);
      // Ports of one number (TCP and UDP) share the rule name: the first
      // decides; another rule of that name would be made again on every call.
      if (!handled.insert(rule_name).second) {
        UNICORV_V(4)("Load balancer rule {} already serves port {}", rule_name, port.Port);
        continue;
      }
      UNICORV_ASSIGN_OR_RETURN(auto check, lb.CheckLoadBalancerRule(rule_name, port));
      auto [exists, needs_update] = check;
      if (exists && !needs_update) {
        UNICORV_V(4)("Load balancer rule {} is up-to-date", rule_name);
        // Erased from the local map only, which marks the rule as still wanted; the rule in the
        // cloud stays.
        lb.rules.erase(rule_name);
      } else if (needs_update) {
        UNICORV_V(4)("Updating load balancer rule: {}", rule_name);
        UNICORV_RETURN_IF_ERROR(lb.UpdateLoadBalancerRule(rule_name));
        lb.rules.erase(rule_name);
      } else {
        UNICORV_V(4)("Creating load balancer rule: {}", rule_name);
        UNICORV_ASSIGN_OR_RETURN(auto rule, lb.CreateLoadBalancerRule(rule_name, port));
        UNICORV_V(4)("Assigning hosts ([{}]) to load balancer rule: {}", fmt::join(lb.hostIDs, " "), rule_name);
        // Hosts are assigned only to rules made here. Rules that were kept or updated keep their
        // machines; UpdateLoadBalancer is what changes membership.
        UNICORV_RETURN_IF_ERROR(lb.AssignHostsToRule(rule, lb.hostIDs));
      }
    }
    // A copy, because each deletion erases from lb.rules during the loop. If a service "x" drops
    // port 443 and keeps 80, "x-80" was taken out above and "x-443" is what remains to delete.
    auto obsolete = lb.rules;
    for (const auto& [rule_name, rule] : obsolete) {
      UNICORV_V(4)("Deleting obsolete load balancer rule: {}", rule_name);
      UNICORV_RETURN_IF_ERROR(lb.DeleteLoadBalancerRule(rule));
    }
    return base::OkStatus();
  };
  base::Status s = run();
  if (!s.ok()) {
    if (release_on_error) {
      // A failed release is only logged, so the caller sees the error that stopped the work.
      if (auto r = lb.ReleaseLoadBalancerIP(); !r.ok()) base::LogError("{}", r.message());
    }
    return s;
  }
  return lb.Status();
}

// Changes only which machines stand behind the existing rules; it creates no rule and leaves
// ports, algorithm and address alone. The first failure ends the call, with the rules already
// handled left updated. Running it again compares afresh with the cloud.
base::Status CSCloud::UpdateLoadBalancer(const std::string& cluster, const api::Service& service,
                                         const std::vector<api::Node>& nodes) {
  UNICORV_V(4)("UpdateLoadBalancer({}, {}, {}, {})", cluster, service.ObjectMeta.Namespace, service.ObjectMeta.Name,
               fmt::join(NodeNames(nodes), ","));
  UNICORV_ASSIGN_OR_RETURN(auto lb, Load(service));
  UNICORV_ASSIGN_OR_RETURN(auto hosts, VerifyHosts(nodes, lb.projectID));
  // Looping over the map itself is fine here, since assigning and removing hosts do not change
  // lb.rules.
  for (const auto& [rule_name, rule] : lb.rules) {
    auto r = client_->Call("listLoadBalancerRuleInstances", {{"id", rule.id}});
    if (!r.ok()) return Wrap(r.status(), "error retrieving associated instances");
    std::vector<std::string> instances;
    auto list = Records(*r, "loadbalancerruleinstance", "listLoadBalancerRuleInstances");
    if (!list.ok()) return Wrap(list.status(), "error retrieving associated instances");
    for (const rapidjson::Value* vm : *list) {
      auto id = ID(*vm, "listLoadBalancerRuleInstances");
      if (!id.ok()) return Wrap(id.status(), "error retrieving associated instances");
      instances.push_back(std::move(*id));
    }
    auto [assign, remove] = SymmetricDifference(hosts.ids, instances);
    // Additions go before removals, so when all machines are exchanged the rule gets the new ones
    // before it loses the old. An empty list sends no command.
    if (!assign.empty()) {
      UNICORV_V(4)("Assigning new hosts ([{}]) to load balancer rule: {}", fmt::join(assign, " "), rule.name);
      UNICORV_RETURN_IF_ERROR(lb.AssignHostsToRule(rule, assign));
    }
    if (!remove.empty()) {
      UNICORV_V(4)("Removing old hosts ([{}]) from load balancer rule: {}", fmt::join(remove, " "), rule.name);
      UNICORV_RETURN_IF_ERROR(lb.RemoveHostsFromRule(rule, remove));
    }
  }
  return base::OkStatus();
}

// Deletes the rules first and then gives back the address they used. A rule that cannot be deleted
// ends the call with the address still held. If no rules are found, there is nothing to send and
// the call succeeds.
base::Status CSCloud::EnsureLoadBalancerDeleted(const std::string& cluster, const api::Service& service) {
  UNICORV_V(4)("EnsureLoadBalancerDeleted({}, {}, {})", cluster, service.ObjectMeta.Namespace, service.ObjectMeta.Name);
  UNICORV_ASSIGN_OR_RETURN(auto lb, Load(service));
  auto rules = lb.rules;
  for (const auto& [rule_name, rule] : rules) {
    UNICORV_V(4)("Deleting load balancer rule: {}", rule_name);
    UNICORV_RETURN_IF_ERROR(lb.DeleteLoadBalancerRule(rule));
  }
  // An address the service asked for by name was not allocated for it, so it is left in the
  // account.
  if (!lb.ipAddr.empty() && lb.ipAddr != service.Spec.LoadBalancerIP) {
    UNICORV_V(4)("Releasing load balancer IP: {}", lb.ipAddr);
    UNICORV_RETURN_IF_ERROR(lb.ReleaseLoadBalancerIP());
  }
  return base::OkStatus();
}

// Returns (to assign, to remove). For hosts {a, b} and instances {b, c}: b is erased from `left`,
// c is not found there and goes to `remove`, and a stays behind, giving ({a}, {c}). The first list
// comes out sorted, because it is read from a set.
std::pair<std::vector<std::string>, std::vector<std::string>> SymmetricDifference(
    const std::vector<std::string>& host_ids, const std::vector<std::string>& instances) {
  std::set<std::string> left(host_ids.begin(), host_ids.end());
  std::vector<std::string> remove;
  for (const auto& id : instances) {
    if (!left.erase(id)) remove.push_back(id);
  }
  return {std::vector<std::string>(left.begin(), left.end()), remove};
}

}  // namespace unicorv::pkg::cloudprovider::cloudstack
