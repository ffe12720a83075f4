// Classic load balancers: one per service, with a security group of its
// own ("cvz-elb-<name>", or the configured shared group) that the nodes'
// groups let in, listeners from the service ports to the node ports (TCP,
// or SSL, HTTPS or HTTP as the service's annotations ask), a health check,
// and the nodes' instances registered.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <algorithm>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/reflect/print.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/providers/aws/api.h"
#include "pkg/cloudprovider/providers/aws/loadbalancer.h"
#include "pkg/cloudprovider/providers/aws/security_groups.h"
#include "pkg/cloudprovider/providers/aws/subnets.h"

namespace unicorv::pkg::cloudprovider::aws {
namespace {

// Appends the listeners as numbered request members, counting from 1. The certificate field is
// left out for a listener that has none, so no empty ID is sent.
void AddListeners(Params* p, const std::vector<Listener>& ls) {
  for (size_t i = 0; i < ls.size(); ++i) {
    std::string pre = fmt::format("Listeners.member.{}.", i + 1);
    p->emplace_back(pre + "Protocol", ls[i].protocol);
    p->emplace_back(pre + "LoadBalancerPort", std::to_string(ls[i].port));
    p->emplace_back(pre + "InstanceProtocol", ls[i].instance_protocol);
    p->emplace_back(pre + "InstancePort", std::to_string(ls[i].instance_port));
    if (!ls[i].certificate.empty()) p->emplace_back(pre + "SSLCertificateId", ls[i].certificate);
  }
}

// Appends a plain list: prefix "Subnets" with values a and b gives Subnets.member.1=a and
// Subnets.member.2=b. An empty list adds nothing.
void AddMembers(Params* p, const std::string& prefix, const std::vector<std::string>& values) {
  for (size_t i = 0; i < values.size(); ++i) p->emplace_back(fmt::format("{}.member.{}", prefix, i + 1), values[i]);
}

// Reads a list whose members are plain text, in the order of the answer. UpdateLoadBalancer relies
// on that order to find the first group. A missing list reads as empty.
std::vector<std::string> Members(const XmlElement& e, const char* list) {
  std::vector<std::string> out;
  if (const auto* l = e.Child(list)) {
    for (const auto* m : l->All("member")) out.push_back(m->text);
  }
  return out;
}

// One ungrouped rule: protocol, ports and one source ("cidr:...", "cidr6:...",
// "prefix:..." or "group:..."). Every kind EC2 answers is read, so that a
// rule of any kind that is not wanted is revoked.
std::string Rule(const std::string& proto, const std::string& from, const std::string& to, const std::string& src) {
  // A rule for all traffic from sg-1 reads "-1|||group:sg-1". AddPermissions splits the text at
  // these bars, so the order of the parts must match there.
  return proto + "|" + from + "|" + to + "|" + src;
}

// Flattens the group's permissions into one string per source: a permission with two address
// ranges and one group gives three. Rules can then be compared with plain set differences however
// EC2 has grouped them.
std::set<std::string> RulesOf(const XmlElement& group) {
  std::set<std::string> out;
  for (const auto* perm : group.Items("ipPermissions")) {
    std::string proto = perm->Text("ipProtocol"), from = perm->Text("fromPort"), to = perm->Text("toPort");
    for (const auto* r : perm->Items("ipRanges")) out.insert(Rule(proto, from, to, "cidr:" + r->Text("cidrIp")));
    for (const auto* g : perm->Items("groups")) out.insert(Rule(proto, from, to, "group:" + g->Text("groupId")));
    for (const auto* r : perm->Items("ipv6Ranges")) out.insert(Rule(proto, from, to, "cidr6:" + r->Text("cidrIpv6")));
    for (const auto* l : perm->Items("prefixListIds")) {
      out.insert(Rule(proto, from, to, "prefix:" + l->Text("prefixListId")));
    }
  }
  return out;
}

// Whether one of the group's permissions already grants the load-balancer
// rule (every protocol, no ports) from `source`. Each comparison is logged:
// it tells why a rule was sent or not.
bool AdmitsGroup(const XmlElement& group, const std::string& source) {
  const std::string wanted = "[" + Rule("-1", "", "", "group:" + source) + "]";
  for (const auto* perm : group.Items("ipPermissions")) {
    // A permission limited to one protocol or to some ports does not count, even from the right
    // source, because it admits less than the rule wanted here.
    if (perm->Text("ipProtocol") != "-1" || !perm->Text("fromPort").empty() || !perm->Text("toPort").empty()) continue;
    // These strings serve only the log line; the loop over the groups further down decides the
    // answer.
    std::vector<std::string> rules;
    for (const auto* r : perm->Items("ipRanges")) rules.push_back(Rule("-1", "", "", "cidr:" + r->Text("cidrIp")));
    for (const auto* g : perm->Items("groups")) rules.push_back(Rule("-1", "", "", "group:" + g->Text("groupId")));
    UNICORV_V(4)("Comparing {} to [{}]", wanted, fmt::join(rules, " "));
    for (const auto* g : perm->Items("groups")) {
      UNICORV_V(2)("Comparing {} to {}", source, g->Text("groupId"));
      if (g->Text("groupId") == source) return true;
    }
  }
  return false;
}

// Turns each rule string back into one numbered permission with a single source, the reverse of
// Rule. "tcp|443|443|group:sg-1" has its bars at 3, 7 and 11, so the parts are tcp, 443 and 443,
// and the source starts at 12.
void AddPermissions(Params* p, const std::set<std::string>& rules) {
  int i = 0;
  for (const auto& r : rules) {
    ++i;
    std::vector<std::string> parts;
    size_t start = 0;
    // Only the first three bars are taken as separators; everything after them is the source.
    for (int k = 0; k < 3; ++k) {
      size_t bar = r.find('|', start);
      parts.push_back(r.substr(start, bar - start));
      start = bar + 1;
    }
    std::string src = r.substr(start);
    std::string pre = fmt::format("IpPermissions.{}.", i);
    p->emplace_back(pre + "IpProtocol", parts[0]);
    // An empty port is left out of the request, as in the all-protocol rule, which has none.
    if (!parts[1].empty()) p->emplace_back(pre + "FromPort", parts[1]);
    if (!parts[2].empty()) p->emplace_back(pre + "ToPort", parts[2]);
    // The prefixes are distinct up to their colon ("cidr:" does not match "cidr6:"), so at most
    // one of these four lines applies to a rule.
    if (src.starts_with("cidr:")) p->emplace_back(pre + "IpRanges.1.CidrIp", src.substr(5));
    if (src.starts_with("group:")) p->emplace_back(pre + "Groups.1.GroupId", src.substr(6));
    if (src.starts_with("cidr6:")) p->emplace_back(pre + "Ipv6Ranges.1.CidrIpv6", src.substr(6));
    if (src.starts_with("prefix:")) p->emplace_back(pre + "PrefixListIds.1.PrefixListId", src.substr(7));
  }
}

std::vector<std::pair<std::string, std::string>> TagsOf(const XmlElement& e) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto* t : e.Items("tagSet")) out.emplace_back(t->Text("key"), t->Text("value"));
  return out;
}

// A load balancer that has no DNS name yet yields a status without ingress entries, not one with
// an empty host name.
api::LoadBalancerStatus StatusOf(const XmlElement& lb) {
  api::LoadBalancerStatus st;
  if (!lb.Text("DNSName").empty()) st.Ingress.push_back({"", lb.Text("DNSName")});
  return st;
}

}  // namespace

// Looks the load balancer up by name and keeps three outcomes apart: an error, an empty optional
// when there is none, and the description. Callers depend on that difference to choose between
// creating, updating and stopping.
base::Result<std::optional<XmlElement>> Cloud::DescribeLoadBalancer(const std::string& name) {
  Params p;
  AddMembers(&p, "LoadBalancerNames", {name});
  auto doc = api_->ELB("DescribeLoadBalancers", std::move(p));
  // The service reports an unknown name as an error, so this test has to come before the general
  // one; otherwise a first creation would fail here.
  if (HasReason(doc.status(), "LoadBalancerNotFound")) return std::optional<XmlElement>();
  if (!doc.ok()) return doc.status();
  const XmlElement* result = doc->Child("DescribeLoadBalancersResult");
  const XmlElement* list = result ? result->Child("LoadBalancerDescriptions") : nullptr;
  if (!list || list->All("member").empty()) return std::optional<XmlElement>();
  auto all = list->All("member");
  // Starts at 1 so that a single match logs nothing; three matches log two errors, and the last
  // match is the one used.
  for (size_t i = 1; i < all.size(); ++i) base::LogError("Found multiple load balancers with name: {}", name);
  // The element is returned by value, because the pointers in `all` lead into `doc`, which ends
  // with this function.
  return std::optional<XmlElement>(*all.back());
}

// No load balancer is a normal answer here: it gives a default Found and no error.
base::Result<LoadBalancer::Found> Cloud::GetLoadBalancer(const std::string&, const api::Service& service) {
  UNICORV_ASSIGN_OR_RETURN(auto lb, DescribeLoadBalancer(GetLoadBalancerName(service)));
  if (!lb) return Found{};
  return Found{StatusOf(*lb), true};
}

// Maps nodes to instance records through the shared cache. A node whose provider ID is empty or
// cannot be parsed is skipped with a warning, so one bad node does not block the load balancer for
// the others.
base::Result<std::vector<Ec2Instance>> Cloud::InstancesForNodes(const std::vector<api::Node>& nodes) {
  std::vector<std::string> ids;
  for (const auto& n : nodes) {
    if (n.Spec.ProviderID.empty()) {
      base::LogWarning("node {} did not have ProviderID set", base::strings::Quote(n.ObjectMeta.Name));
      continue;
    }
    auto id = MapToAWSInstanceID(n.Spec.ProviderID);
    if (!id.ok()) {
      base::LogWarning("unable to parse ProviderID {} for node {}", base::strings::Quote(n.Spec.ProviderID), base::strings::Quote(n.ObjectMeta.Name));
      continue;
    }
    ids.push_back(*id);
  }
  // Any age will do as long as the snapshot holds every node's instance.
  UNICORV_ASSIGN_OR_RETURN(auto snapshot, instance_cache_->DescribeAllInstancesCached(CacheCriteria{{}, ids}));
  std::vector<Ec2Instance> out;
  // IDs that even a new listing lacks drop out here without an error. The map also merges nodes
  // that share an ID, so the result holds each instance once, in ID order.
  for (const auto& [id, in] : snapshot->FindInstances(ids)) out.push_back(*in);
  return out;
}

// Makes the registered instances equal to `instances`. With i-1 and i-2 wanted and i-2 and i-3
// registered, i-1 is added and i-3 removed. An empty list deregisters everything.
base::Status Cloud::EnsureLoadBalancerInstances(const XmlElement& lb, const std::vector<Ec2Instance>& instances) {
  const std::string name = lb.Text("LoadBalancerName");
  // std::set_difference needs sorted input, which the sets provide along with removing duplicates.
  std::set<std::string> want, have;
  for (const auto& in : instances) want.insert(in.InstanceId);
  if (const auto* list = lb.Child("Instances")) {
    for (const auto* m : list->All("member")) have.insert(m->Text("InstanceId"));
  }
  std::vector<std::string> add, remove;
  std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::back_inserter(add));
  std::set_difference(have.begin(), have.end(), want.begin(), want.end(), std::back_inserter(remove));
  auto send = [&](const char* action, const std::vector<std::string>& ids) -> base::Status {
    if (ids.empty()) return base::OkStatus();
    Params p{{"LoadBalancerName", name}};
    for (size_t i = 0; i < ids.size(); ++i) p.emplace_back(fmt::format("Instances.member.{}.InstanceId", i + 1), ids[i]);
    return api_->ELB(action, std::move(p)).status();
  };
  // New instances are registered before old ones leave, so a full replacement does not empty the
  // load balancer in between. If registering fails, nothing is deregistered.
  UNICORV_RETURN_IF_ERROR(send("RegisterInstancesWithLoadBalancer", add));
  if (!add.empty()) {
    UNICORV_V(1)("Instances added to load-balancer {}", name);
  }
  UNICORV_RETURN_IF_ERROR(send("DeregisterInstancesFromLoadBalancer", remove));
  if (!remove.empty()) {
    UNICORV_V(1)("Instances removed from load-balancer {}", name);
  }
  return base::OkStatus();
}

// Finds the subnets a load balancer may use: those in the VPC that carry the cluster's tag, or
// else just the subnet of the machine this runs on. FindELBSubnets narrows the result further.
base::Result<std::vector<SubnetInfo>> Cloud::FindSubnets() {
  auto describe = [&](Filters filters, bool tagged_only) -> base::Result<std::vector<SubnetInfo>> {
    Params p;
    AddFilters(&p, filters);
    auto doc = api_->EC2("DescribeSubnets", std::move(p));
    if (!doc.ok()) {
      return base::Status(doc.status().code(),
                          fmt::format("error describing subnets: {}", doc.status().message()));
    }
    std::vector<SubnetInfo> out;
    for (const auto* s : doc->Items("subnetSet")) {
      auto tags = TagsOf(*s);
      // The request filters by tag already, but the answer is tested again, so a subnet that fails
      // the cluster check is dropped whatever the filters let through.
      if (tagged_only && !tagging_.HasClusterTag(tags)) continue;
      SubnetInfo info{s->Text("subnetId"), s->Text("availabilityZone"), {}};
      for (const auto& [k, v] : tags) info.tag_keys.insert(k);
      out.push_back(std::move(info));
    }
    return out;
  };
  Filters in_vpc{{"vpc-id", {vpc_id_}}};
  tagging_.AddFilters(&in_vpc);
  UNICORV_ASSIGN_OR_RETURN(auto candidates, describe(std::move(in_vpc), true));
  if (candidates.empty()) {
    base::LogWarning("No tagged subnets found; will fall-back to the current subnet only.  This is likely to be an "
                     "error in a future version of cvz.");
    // The tag check is off for this lookup, because a subnet without the cluster tag is just what
    // it has to let through.
    return describe({{"subnet-id", {self_.SubnetId}}}, false);
  }
  return candidates;
}

// Collects the candidate subnets and the VPC's route tables, reduces each table to the parts the
// choice needs, and leaves the choice to ChooseELBSubnets. An error from either lookup ends the
// search before a choice is made.
base::Result<std::vector<std::string>> Cloud::FindELBSubnets(bool internal) {
  UNICORV_ASSIGN_OR_RETURN(auto candidates, FindSubnets());
  Params p;
  AddFilters(&p, {{"vpc-id", {vpc_id_}}});
  auto doc = api_->EC2("DescribeRouteTables", std::move(p));
  if (!doc.ok()) {
    return base::Status(doc.status().code(), fmt::format("error describe route table: {}", doc.status().message()));
  }
  std::vector<RouteTableInfo> tables;
  for (const auto* t : doc->Items("routeTableSet")) {
    RouteTableInfo info{t->Text("routeTableId"), {}, false, {}};
    for (const auto* a : t->Items("associationSet")) {
      // The association that marks the main table may name no subnet, so an empty ID is not
      // recorded as one.
      if (!a->Text("subnetId").empty()) info.subnets.push_back(a->Text("subnetId"));
      // One association marked main is enough for the whole table; the flag is kept through the
      // later ones.
      info.main = info.main || a->Text("main") == "true";
    }
    for (const auto* r : t->Items("routeSet")) info.gateways.push_back(r->Text("gatewayId"));
    tables.push_back(std::move(info));
  }
  return ChooseELBSubnets(candidates, tables, internal);
}

// Returns the ID of the group with this name in the VPC, creating and tagging it if needed. Each
// round looks first and creates second, so a group made by someone else is adopted on the next
// round.
base::Result<std::string> Cloud::EnsureSecurityGroup(const std::string& name, const std::string& description) {
  // A duplicate name means another writer made it meanwhile: read again, up
  // to 30 creations a second apart.
  constexpr int kCreations = 30;
  for (int failed = 0;;) {
    Params p;
    // Group names are unique only within a VPC, so the name alone could match a group elsewhere.
    AddFilters(&p, {{"group-name", {name}}, {"vpc-id", {vpc_id_}}});
    auto doc = api_->EC2("DescribeSecurityGroups", std::move(p));
    if (!doc.ok()) return doc.status();
    auto groups = doc->Items("securityGroupInfo");
    if (groups.size() > 1) base::LogWarning("Found multiple security groups with name: {}", base::strings::Quote(name));
    if (!groups.empty()) {
      std::string id = groups[0]->Text("groupId");
      // A group found by name still goes through the cluster-tag step with the tags it has now,
      // and a failure there fails the call instead of handing out the ID.
      UNICORV_RETURN_IF_ERROR(ReadRepairClusterTags(id, "owned", {}, TagsOf(*groups[0])));
      return id;
    }
    auto made = api_->EC2("CreateSecurityGroup",
                          {{"GroupName", name}, {"GroupDescription", description}, {"VpcId", vpc_id_}});
    if (!made.ok()) {
      // `failed` counts duplicate refusals only, as the second operand runs just for those.
      // Refusals 1 to 29 sleep and look again; the 30th falls through and returns the error.
      if (HasReason(made.status(), "InvalidGroup.Duplicate") && ++failed < kCreations) {
        UNICORV_V(2)("Got InvalidGroup.Duplicate while creating security group (race?); will retry");
        api_->clock()->Sleep(std::chrono::seconds(1));
        continue;
      }
      base::LogError("Error creating security group: {}", made.status().message());
      return made.status();
    }
    std::string id = made->Text("groupId");
    if (id.empty()) return base::Internal(fmt::format("created security group, but id was not returned: {}", name));
    // If tagging fails the group already exists. A later call finds it by name and goes through
    // the tag step above, so it is not created twice.
    if (auto st = CreateTags(id, "owned", {}); !st.ok()) {
      return base::Status(st.code(), fmt::format("error tagging security group: {}", st.message()));
    }
    return id;
  }
}

// Looks one group up by ID. An empty answer gives an empty optional, which the callers treat
// differently, while more than one match for an ID is an error.
base::Result<std::optional<XmlElement>> Cloud::FindSecurityGroup(const std::string& id) {
  Params p;
  AddList(&p, "GroupId", {id});
  auto doc = api_->EC2("DescribeSecurityGroups", std::move(p));
  if (!doc.ok()) {
    base::LogWarning("Error retrieving security group: {}", base::strings::Quote(doc.status().message()));
    return doc.status();
  }
  auto found = doc->Items("securityGroupInfo");
  if (found.empty()) return std::optional<XmlElement>();
  if (found.size() > 1) return base::FailedPrecondition(fmt::format("multiple security groups found with same id {}", base::strings::Quote(id)));
  return std::optional<XmlElement>(*found[0]);
}

// Opens `group` to all traffic from `source` and returns whether a rule was sent. The configured
// shared group and a group that already admits the source both give false. A group that does not
// exist is an error here, unlike in the removal.
base::Result<bool> Cloud::AddSecurityGroupIngress(const std::string& group, const std::string& source) {
  if (group == cfg_.ElbSecurityGroup) return false;
  auto found = FindSecurityGroup(group);
  if (!found.ok()) {
    base::LogWarning("Error retrieving security group: {}", found.status().message());
    return found.status();
  }
  if (!*found) return base::NotFound(fmt::format("security group not found: {}", group));
  UNICORV_V(2)("Existing security group ingress: {} [{}]", group, fmt::join(RulesOf(**found), " "));
  // This test avoids a duplicate request, which EC2 would refuse.
  if (AdmitsGroup(**found, source)) return false;
  const std::string rule = Rule("-1", "", "", "group:" + source);
  UNICORV_V(2)("Adding security group ingress: {} [{}]", group, rule);
  Params q{{"GroupId", group}};
  AddPermissions(&q, {rule});
  if (auto r = api_->EC2("AuthorizeSecurityGroupIngress", std::move(q)); !r.ok()) {
    base::LogWarning("Error authorizing security group ingress {}", r.status().message());
    return base::Status(r.status().code(), fmt::format("error authorizing security group ingress: {}", r.status().message()));
  }
  return true;
}

// The counterpart of AddSecurityGroupIngress: it revokes the same all-protocol rule and returns
// whether a request was sent. A missing group has no rule to revoke, so it gives a warning and
// false instead of an error.
base::Result<bool> Cloud::RemoveSecurityGroupIngress(const std::string& group, const std::string& source) {
  if (group == cfg_.ElbSecurityGroup) return false;
  auto found = FindSecurityGroup(group);
  if (!found.ok()) {
    base::LogWarning("Error retrieving security group: {}", found.status().message());
    return found.status();
  }
  if (!*found) {
    base::LogWarning("Security group not found: {}", group);
    return false;
  }
  UNICORV_V(2)("Existing security group ingress: {} [{}]", group, fmt::join(RulesOf(**found), " "));
  if (!AdmitsGroup(**found, source)) return false;
  // Must be the same rule that AdmitsGroup looks for, all protocols and no ports, since a revoke
  // has to match the permission it removes.
  const std::string rule = Rule("-1", "", "", "group:" + source);
  UNICORV_V(2)("Removing security group ingress: {} [{}]", group, rule);
  Params q{{"GroupId", group}};
  AddPermissions(&q, {rule});
  if (auto r = api_->EC2("RevokeSecurityGroupIngress", std::move(q)); !r.ok()) {
    base::LogWarning("Error revoking security group ingress: {}", r.status().message());
    return r.status();
  }
  return true;
}

// Makes the group's ingress equal to `want`, dropping rules of every kind RulesOf reads. If a
// service port moves from 80 to 8080, the rule for 8080 is added and the one for 80 is revoked.
base::Status Cloud::SetSecurityGroupIngress(const std::string& group, const std::set<std::string>& want) {
  // The shared group serves other load balancers too, so one service's rules must not replace what
  // is in it.
  if (group == cfg_.ElbSecurityGroup) return base::OkStatus();
  auto found = FindSecurityGroup(group);
  if (!found.ok()) {
    // After the lookup's own line.
    base::LogWarning("Error retrieving security group {}", found.status().message());
    return found.status();
  }
  if (!*found) return base::NotFound(fmt::format("security group not found: {}", group));
  std::set<std::string> have = RulesOf(**found), add, remove;
  UNICORV_V(2)("Existing security group ingress: {} [{}]", group, fmt::join(have, " "));
  std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::inserter(add, add.end()));
  std::set_difference(have.begin(), have.end(), want.begin(), want.end(), std::inserter(remove, remove.end()));
  // Adding comes first, so the group is not left without its new rules while the old ones go. If
  // adding fails, the old rules are still in place.
  if (!add.empty()) {
    UNICORV_V(2)("Adding security group ingress: {} [{}]", group, fmt::join(add, " "));
    Params a{{"GroupId", group}};
    AddPermissions(&a, add);
    if (auto r = api_->EC2("AuthorizeSecurityGroupIngress", std::move(a)); !r.ok()) {
      return base::Status(r.status().code(), fmt::format("error authorizing security group ingress: {}", r.status().message()));
    }
  }
  if (!remove.empty()) {
    UNICORV_V(2)("Remove security group ingress: {} [{}]", group, fmt::join(remove, " "));
    Params r{{"GroupId", group}};
    AddPermissions(&r, remove);
    if (auto res = api_->EC2("RevokeSecurityGroupIngress", std::move(r)); !res.ok()) {
      return base::Status(res.status().code(), fmt::format("error revoking security group ingress: {}", res.status().message()));
    }
  }
  return base::OkStatus();
}

// Makes the nodes' groups admit `lb_group` where its instances need it, and closes the others. It
// compares the groups that admit it now with one group per instance. If sg-b and sg-c admit it and
// the instances use sg-a and sg-b, then sg-a is opened, sg-c closed and sg-b left alone. With no
// instances, every group found is closed.
base::Status Cloud::UpdateInstanceSecurityGroups(const std::string& lb_group, const std::vector<Ec2Instance>& instances) {
  if (cfg_.DisableSecurityGroupIngress) return base::OkStatus();
  // `no_id`: the warning for a listed group without an id, each listing's own.
  auto groups_of = [&](Filters filters, bool tagged_only,
                       std::string_view no_id) -> base::Result<std::map<std::string, std::set<std::string>>> {
    if (tagged_only) tagging_.AddFilters(&filters);
    Params p;
    AddFilters(&p, filters);
    auto doc = api_->EC2("DescribeSecurityGroups", std::move(p));
    if (!doc.ok()) return doc.status();
    std::map<std::string, std::set<std::string>> out;  // group -> its rules
    for (const auto* g : doc->Items("securityGroupInfo")) {
      // As with subnets, the answer is tested for the cluster tag again after the filtered
      // request.
      if (tagged_only && !tagging_.HasClusterTag(TagsOf(*g))) continue;
      if (g->Text("groupId").empty()) {
        base::LogWarning("{}{}", no_id, g->Text("groupName"));
        continue;
      }
      out[g->Text("groupId")] = RulesOf(*g);
    }
    return out;
  };
  // The groups to close: for a load balancer's own group that this provider
  // made, every group in the VPC that admits it (each was opened for this
  // load balancer, tagged or not: a rule left behind would keep the group
  // from being deleted); for the configured shared group only those tagged
  // for the cluster.
  bool own = false;
  // The shared group skips this lookup and leaves `own` false, so its search stays limited to
  // groups tagged for the cluster.
  if (lb_group != cfg_.ElbSecurityGroup) {
    UNICORV_ASSIGN_OR_RETURN(auto found, FindSecurityGroup(lb_group));
    own = found && found->Text("groupName").starts_with("cvz-elb-") && tagging_.HasClusterTag(TagsOf(*found));
  }
  // Selects the groups with an ingress rule whose source is `lb_group`, which is the state to
  // compare against.
  Filters admitting{{"ip-permission.group-id", {lb_group}}};
  // Without the tag filter the VPC is what bounds the search.
  if (own) admitting.push_back({"vpc-id", {vpc_id_}});
  auto actual = groups_of(std::move(admitting), !own, "Ignoring group without ID: ");
  if (!actual.ok()) {
    return base::Status(actual.status().code(),
                        fmt::format("error querying security groups for ELB: {}", actual.status().message()));
  }
  // A second listing, of all the cluster's tagged groups, is needed because a group that does not
  // yet admit the load balancer is missing from the first one.
  auto tagged = groups_of({}, true, "Ignoring group without id: ");
  if (!tagged.ok()) {
    return base::Status(tagged.status().code(),
                        fmt::format("error querying for tagged security groups: error querying security groups: {}",
                                    tagged.status().message()));
  }
  std::set<std::string> tagged_ids;
  for (const auto& [id, rules] : *tagged) tagged_ids.insert(id);
  std::map<std::string, bool> changes;  // group -> open to the load balancer
  for (const auto& in : instances) {
    // One group is chosen per instance, with the tagged IDs given to help the choice. Instances
    // that share a group end up as a single entry in the map.
    UNICORV_ASSIGN_OR_RETURN(auto group, FindSecurityGroupForInstance(in.InstanceId, in.SecurityGroupIds, tagged_ids,
                                                                         in.SecurityGroupNames));
    // An instance without a group is skipped, so it does not keep the others from being opened.
    if (!group) {
      base::LogWarning("Ignoring instance without security group: {}", in.InstanceId);
      continue;
    }
    changes[*group] = true;
  }
  for (const auto& [id, rules] : *actual) {
    if (auto it = changes.find(id); it != changes.end()) {
      changes.erase(it);  // its rule is in place
      continue;
    }
    // The group admits the load balancer, but no current instance uses it.
    changes[id] = false;
  }
  for (const auto& [id, open] : changes) {
    if (open) {
      UNICORV_V(2)("Adding rule for traffic from the load balancer ({}) to instances ({})", lb_group, id);
    } else {
      UNICORV_V(2)("Removing rule for traffic from the load balancer ({}) to instance ({})", lb_group, id);
    }
    UNICORV_ASSIGN_OR_RETURN(const bool changed,
                             open ? AddSecurityGroupIngress(id, lb_group) : RemoveSecurityGroupIngress(id, lb_group));
    // False means that no request was sent, for example because the rule changed between the
    // listing and this call. That is logged and the loop goes on.
    if (!changed) {
      base::LogWarning("{} ingress was not needed; concurrent change? groupId={}", open ? "Allowing" : "Revoking", id);
    }
  }
  return base::OkStatus();
}

// Returns the groups to put on the load balancer, with its own or the configured shared one first
// and the annotated extras after it. EnsureLoadBalancer takes the first entry as the group whose
// rules it manages, so this order must hold.
base::Result<std::vector<std::string>> Cloud::BuildELBSecurityGroupList(const std::string& service_key,
                                                                       const std::string& name,
                                                                       const Annotations& annotations) {
  std::string group = cfg_.ElbSecurityGroup;
  // A group is created only when no shared one is configured. Its name prefix is what deletion
  // later uses to recognise it.
  if (group.empty()) {
    auto made = EnsureSecurityGroup("cvz-elb-" + name,
                                    fmt::format("Security group for Corvane ELB {} ({})", name, service_key));
    if (!made.ok()) {
      base::LogError("Error creating load balancer security group: {}", made.status().message());
      return made.status();
    }
    group = *made;
  }
  if (group.empty()) {
    return base::Internal(
        "[BUG] ELB can't have empty list of Security Groups to be assigned, this is a Corvane bug, please report");
  }
  std::vector<std::string> groups{group};
  for (auto& extra : ExtraSecurityGroups(annotations)) groups.push_back(std::move(extra));
  return groups;
}

// Creates the load balancer or brings an existing one in line, then syncs the attributes, and
// returns a description that reflects the changes. For an existing one the order is subnets,
// groups, listeners, proxy protocol. Each step sends a request only for a difference, and an error
// leaves the earlier steps applied for the next pass to build on.
base::Result<XmlElement> Cloud::EnsureClassicLoadBalancer(const std::string& service_key, const std::string& name,
                                                          const std::vector<Listener>& listeners,
                                                          const std::vector<std::string>& subnets,
                                                          const std::vector<std::string>& groups, bool internal,
                                                          bool proxy, const Attributes& attributes,
                                                          const Annotations& annotations) {
  UNICORV_ASSIGN_OR_RETURN(auto lb, DescribeLoadBalancer(name));
  // Whether this pass changed the load balancer: only then is it described
  // again. Asking for the proxy-protocol policy is no change.
  bool changed = false;
  if (!lb) {
    Params p{{"LoadBalancerName", name}};
    AddListeners(&p, listeners);
    if (internal) p.emplace_back("Scheme", "internal");
    AddMembers(&p, "Subnets", subnets);
    AddMembers(&p, "SecurityGroups", groups);
    Tags additional = LoadBalancerAdditionalTags(annotations);
    // Set after the annotated tags are read, so an annotation with the same key cannot replace the
    // service's name.
    additional[kServiceNameTag] = service_key;
    Tags tags = tagging_.BuildTags("owned", additional);
    int i = 0;
    for (const auto& [k, v] : tags) {
      ++i;
      p.emplace_back(fmt::format("Tags.member.{}.Key", i), k);
      p.emplace_back(fmt::format("Tags.member.{}.Value", i), v);
    }
    base::LogInfo("Creating load balancer for {} with name: {}", service_key, name);
    UNICORV_RETURN_IF_ERROR(api_->ELB("CreateLoadBalancer", std::move(p)).status());
    // Policies are not part of the create request. The load balancer has to exist first, then the
    // policy, and only then can the ports refer to it.
    if (proxy) {
      UNICORV_RETURN_IF_ERROR(CreateProxyProtocolPolicy(name));
      for (const auto& l : listeners) {
        UNICORV_V(2)("Adjusting AWS loadbalancer proxy protocol on node port {}. Setting to true", l.instance_port);
        UNICORV_RETURN_IF_ERROR(SetBackendPolicies(name, l.instance_port, {kProxyProtocolPolicy}));
      }
    }
    changed = true;
  } else {
    auto have_subnets = Members(*lb, "Subnets");
    // Compared as sets, so a different order or a repeated subnet does not cause a change.
    std::set<std::string> want(subnets.begin(), subnets.end()), have(have_subnets.begin(), have_subnets.end());
    std::vector<std::string> detach, attach;
    std::set_difference(have.begin(), have.end(), want.begin(), want.end(), std::back_inserter(detach));
    std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::back_inserter(attach));
    // Detaching comes first because a classic load balancer takes one subnet per availability
    // zone: a replacement in the same zone can be attached only once the old one is gone.
    if (!detach.empty()) {
      UNICORV_V(2)("Detaching load balancer from removed subnets");
      Params p{{"LoadBalancerName", name}};
      AddMembers(&p, "Subnets", detach);
      if (auto r = api_->ELB("DetachLoadBalancerFromSubnets", std::move(p)); !r.ok()) {
        return base::Status(r.status().code(), fmt::format("error detaching AWS loadbalancer from subnets: {}", r.status().message()));
      }
      changed = true;
    }
    if (!attach.empty()) {
      UNICORV_V(2)("Attaching load balancer to added subnets");
      Params p{{"LoadBalancerName", name}};
      AddMembers(&p, "Subnets", attach);
      if (auto r = api_->ELB("AttachLoadBalancerToSubnets", std::move(p)); !r.ok()) {
        return base::Status(r.status().code(), fmt::format("error attaching AWS loadbalancer to subnets: {}", r.status().message()));
      }
      changed = true;
    }
    auto have_groups = Members(*lb, "SecurityGroups");
    // A difference in order alone is ignored. On a real difference the whole list is sent, because
    // the call replaces the groups instead of adding to them.
    if (std::set<std::string>(have_groups.begin(), have_groups.end()) !=
        std::set<std::string>(groups.begin(), groups.end())) {
      UNICORV_V(2)("Applying updated security groups to load balancer");
      Params p{{"LoadBalancerName", name}};
      AddMembers(&p, "SecurityGroups", groups);
      if (auto r = api_->ELB("ApplySecurityGroupsToLoadBalancer", std::move(p)); !r.ok()) {
        return base::Status(r.status().code(), fmt::format("error applying AWS loadbalancer security groups: {}", r.status().message()));
      }
      changed = true;
    }
    // `found[k]` records that the wanted listener k already exists. Existing listeners that match
    // none are removed, and wanted ones that stay unmarked are created.
    std::vector<bool> found(listeners.size(), false);
    std::vector<std::string> remove_ports;
    if (const auto* lds = lb->Child("ListenerDescriptions")) {
      for (const auto* ld : lds->All("member")) {
        const auto* l = ld->Child("Listener");
        if (!l) {
          base::LogWarning("Ignoring empty listener in AWS loadbalancer: {}", name);
          continue;
        }
        // A port the answer garbles reads as 0, which no wanted listener has.
        auto port = [](const std::string& t) {
          int64_t v = 0;
          auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
          return ec == std::errc() && end == t.data() + t.size() ? v : 0;
        };
        Listener have_l{l->Text("Protocol"), l->Text("InstanceProtocol"), port(l->Text("LoadBalancerPort")),
                        port(l->Text("InstancePort")), l->Text("SSLCertificateId")};
        bool match = false;
        for (size_t k = 0; k < listeners.size(); ++k) {
          if (listeners[k] == have_l) {
            found[k] = true;
            match = true;
          }
        }
        // Listeners are deleted by their front-end port, so the port is all that needs to be kept.
        if (!match) remove_ports.push_back(std::to_string(have_l.port));
      }
    }
    // Deleting must come before creating, since a port can hold only one listener. A new
    // certificate on 443 makes the old listener a mismatch: it is deleted here and created again
    // below on the same port.
    if (!remove_ports.empty()) {
      UNICORV_V(2)("Deleting removed load balancer listeners");
      Params p{{"LoadBalancerName", name}};
      AddMembers(&p, "LoadBalancerPorts", remove_ports);
      if (auto r = api_->ELB("DeleteLoadBalancerListeners", std::move(p)); !r.ok()) {
        return base::Status(r.status().code(), fmt::format("error deleting AWS loadbalancer listeners: {}", r.status().message()));
      }
      changed = true;
    }
    std::vector<Listener> create;
    for (size_t k = 0; k < listeners.size(); ++k) {
      if (!found[k]) create.push_back(listeners[k]);
    }
    if (!create.empty()) {
      UNICORV_V(2)("Creating added load balancer listeners");
      Params p{{"LoadBalancerName", name}};
      AddListeners(&p, create);
      if (auto r = api_->ELB("CreateLoadBalancerListeners", std::move(p)); !r.ok()) {
        return base::Status(r.status().code(), fmt::format("error creating AWS loadbalancer listeners: {}", r.status().message()));
      }
      changed = true;
    }
    // Runs after the listener changes but reads the back-end ports from the description taken at
    // the start; ports that only the removed listeners used are cleared there.
    UNICORV_ASSIGN_OR_RETURN(const bool ports_changed, SyncProxyProtocol(*lb, listeners, proxy));
    changed = changed || ports_changed;
  }
  UNICORV_ASSIGN_OR_RETURN(const bool attributes_changed, SyncAttributes(name, attributes));
  // `lb` is safe to dereference here: when it was empty the load balancer was just created and
  // `changed` is true, so this return is not reached.
  if (!changed && !attributes_changed) return std::move(*lb);
  // The caller reads the DNS name, health check and instances from the result, so after a change
  // the first description will not do.
  auto again = DescribeLoadBalancer(name);
  if (!again.ok()) {
    base::LogWarning("Unable to retrieve load balancer after creation/update");
    return again.status();
  }
  if (!*again) return base::NotFound("load balancer vanished after creation");
  return std::move(**again);
}

// Runs the whole pass for one service. The ports, affinity and listener annotations are checked
// first, then the instances, subnets and groups are found. The load balancer's own ingress is set
// before the load balancer itself is created or updated, and the health check, node ingress and
// registration follow. Each step returns on error without undoing earlier ones, and the steps
// compare before they write, so the pass can be repeated.
base::Result<api::LoadBalancerStatus> Cloud::EnsureLoadBalancer(const std::string& cluster,
                                                                const api::Service& service,
                                                                const std::vector<api::Node>& nodes) {
  // The strings below exist only for the log line, so they are built just when it will be printed.
  if (base::VEnabled(2)) {
    std::vector<std::string> ports, names, annotations;
    for (const auto& p : service.Spec.Ports) ports.push_back(fmt::format("{}/{}:{}", p.Protocol, p.Port, p.NodePort));
    for (const auto& n : nodes) names.push_back(n.ObjectMeta.Name);
    for (const auto& [k, v] : service.ObjectMeta.Annotations) annotations.push_back(k + ":" + v);
    UNICORV_V(2)("EnsureLoadBalancer({}, {}, {}, {}, {}, [{}], [{}], map[{}])", cluster, service.ObjectMeta.Namespace,
                 service.ObjectMeta.Name, region_, service.Spec.LoadBalancerIP, fmt::join(ports, " "),
                 fmt::join(names, " "), fmt::join(annotations, " "));
  }
  if (service.Spec.SessionAffinity != "None") {
    return base::InvalidArgument(fmt::format("unsupported load balancer affinity: {}", service.Spec.SessionAffinity));
  }
  if (service.Spec.Ports.empty()) return base::InvalidArgument("requested load balancer with no ports");
  const auto& annotations = service.ObjectMeta.Annotations;
  // A missing annotation becomes an empty string, which GetPortSets reads as no restriction: with
  // a certificate set, every port then gets SSL.
  const auto ssl_ports = GetPortSets(annotations.contains(kSSLPortsAnnotation) ? annotations.at(kSSLPortsAnnotation) : "");
  std::vector<Listener> listeners;
  for (const auto& port : service.Spec.Ports) {
    if (port.Protocol != "TCP") return base::InvalidArgument("Only TCP LoadBalancer is supported for AWS ELB");
    // Without a node port there is nothing for the listener to forward to. The port is logged and
    // skipped, and the others still get their listeners.
    if (port.NodePort == 0) {
      base::LogError("Ignoring port without NodePort defined: {}", machinery::reflect::FieldsText(port));
      continue;
    }
    UNICORV_ASSIGN_OR_RETURN(auto l, BuildListener(port, annotations, ssl_ports));
    listeners.push_back(std::move(l));
  }
  if (!service.Spec.LoadBalancerIP.empty()) return base::InvalidArgument("LoadBalancerIP cannot be specified for AWS ELB");
  if (!Mutating("EnsureLoadBalancer")) return base::FailedPrecondition("no cluster ID: load balancers are not made");
  UNICORV_ASSIGN_OR_RETURN(auto instances, InstancesForNodes(nodes));
  UNICORV_ASSIGN_OR_RETURN(auto ranges, api::helper::GetLoadBalancerSourceRanges(service));
  auto ann = service.ObjectMeta.Annotations.find(kInternalAnnotation);
  // Any non-empty text makes the load balancer internal; the value itself is not interpreted.
  bool internal = ann != service.ObjectMeta.Annotations.end() && !ann->second.empty();
  // The proxy and attribute annotations are parsed before the first security group is created, so
  // a bad value in them fails without leaving one behind.
  UNICORV_ASSIGN_OR_RETURN(const bool proxy, ProxyProtocolWanted(annotations));
  UNICORV_ASSIGN_OR_RETURN(const auto attributes, AttributesFromAnnotations(annotations));
  auto subnets = FindELBSubnets(internal);
  if (!subnets.ok()) {
    base::LogError("Error listing subnets in VPC: {}", subnets.status().message());
    return subnets.status();
  }
  if (subnets->empty()) return base::NotFound("could not find any suitable subnets for creating the ELB");
  const std::string name = GetLoadBalancerName(service);
  const std::string key = service.ObjectMeta.Namespace + "/" + service.ObjectMeta.Name;
  UNICORV_ASSIGN_OR_RETURN(const auto groups, BuildELBSecurityGroupList(key, name, annotations));
  // The load balancer's own group first: its ingress is the service's.
  const std::string group = groups[0];
  // For ICMP the two port fields carry type and code, so this admits type 3 code 4 and is not a
  // port range.
  std::set<std::string> rules{Rule("icmp", "3", "4", "cidr:0.0.0.0/0")};
  // One rule for each pair of port and source range: two TCP ports and three ranges give six, and
  // with the ICMP rule the set holds seven. The rules name the service's port, which is where
  // clients connect, not the node port.
  for (const auto& port : service.Spec.Ports) {
    std::string proto = port.Protocol;
    // The protocol must be lower case to match what EC2 answers; as "TCP" the rule would differ
    // from the existing one and be sent again on each pass.
    std::transform(proto.begin(), proto.end(), proto.begin(), ::tolower);
    for (const auto& r : ranges) {
      rules.insert(Rule(proto, std::to_string(port.Port), std::to_string(port.Port), "cidr:" + r.String()));
    }
  }
  UNICORV_RETURN_IF_ERROR(SetSecurityGroupIngress(group, rules));

  UNICORV_ASSIGN_OR_RETURN(const auto lb, EnsureClassicLoadBalancer(key, name, listeners, *subnets, groups, internal,
                                                                    proxy, attributes, annotations));

  // Health check.
  auto [path, hc_port] = api::helper::GetServiceHealthCheckPathPort(service);
  // A service with its own health-check path gets an HTTP check on that port. Otherwise a TCP
  // connection to the first listener's node port stands for the whole service.
  if (!path.empty()) {
    UNICORV_V(4)("service {} ({}) needs health checks on :{}{})", service.ObjectMeta.Name, name, hc_port, path);
    if (auto st = EnsureLoadBalancerHealthCheck(lb, "HTTP", hc_port, path); !st.ok()) {
      return base::Status(st.code(), fmt::format("Failed to ensure health check for localized service {} on node "
                                                 "port {}: {}",
                                                 name, hc_port, st.message()));
    }
  } else {
    UNICORV_V(4)("service {} does not need custom health checks", service.ObjectMeta.Name);
    UNICORV_RETURN_IF_ERROR(
        EnsureLoadBalancerHealthCheck(lb, "TCP", listeners.empty() ? 0 : listeners[0].instance_port, ""));
  }
  // The nodes are opened to the load balancer before the instances are registered, so the first
  // health checks can already reach them.
  if (auto st = UpdateInstanceSecurityGroups(group, instances); !st.ok()) {
    base::LogWarning("Error opening ingress rules for the load balancer to the instances: {}", st.message());
    return st;
  }
  // Registration works from `lb`, whose instance list is empty for a load balancer just created,
  // so all the instances are then added.
  if (auto st = EnsureLoadBalancerInstances(lb, instances); !st.ok()) {
    base::LogWarning("Error registering instances with the load balancer: {}", st.message());
    return st;
  }
  UNICORV_V(1)("Loadbalancer {} ({}) has DNS name {}", name, key, lb.Text("DNSName"));
  return StatusOf(lb);
}

// Refreshes only what depends on the nodes: the registered instances and the groups opened to the
// load balancer. Listeners, attributes and the health check stay as they are. A missing load
// balancer is an error here, because this path does not create one.
base::Status Cloud::UpdateLoadBalancer(const std::string&, const api::Service& service,
                                       const std::vector<api::Node>& nodes) {
  if (!Mutating("UpdateLoadBalancer")) return base::FailedPrecondition("no cluster ID: load balancers are not changed");
  UNICORV_ASSIGN_OR_RETURN(auto instances, InstancesForNodes(nodes));
  const std::string name = GetLoadBalancerName(service);
  UNICORV_ASSIGN_OR_RETURN(auto lb, DescribeLoadBalancer(name));
  if (!lb) return base::NotFound("Load balancer not found");
  UNICORV_RETURN_IF_ERROR(EnsureLoadBalancerInstances(*lb, instances));
  // With node ingress left to the operator there is no group to find.
  if (cfg_.DisableSecurityGroupIngress) return base::OkStatus();
  // The load balancer's own group is the first one it was given; the
  // service's extra groups follow it and are never opened to the nodes.
  // Each of them is warned about.
  std::string group;
  // Takes the first non-empty group, which relies on the description listing the groups in the
  // order they were given.
  for (const auto& g : Members(*lb, "SecurityGroups")) {
    if (g.empty()) continue;
    if (!group.empty()) {
      base::LogWarning("Multiple security groups for load balancer: {}", base::strings::Quote(name));
      continue;
    }
    group = g;
  }
  if (group.empty()) {
    return base::FailedPrecondition(fmt::format("Could not determine security group for load balancer: {}", name));
  }
  return UpdateInstanceSecurityGroups(group, instances);
}

// Deletes the load balancer and the group made for it, in the order that the references between
// them demand: close the nodes' rules, delete the load balancer, then delete the group. A load
// balancer that is not there counts as success, so a repeated call does not fail.
base::Status Cloud::EnsureLoadBalancerDeleted(const std::string&, const api::Service& service) {
  if (!Mutating("EnsureLoadBalancerDeleted")) return base::FailedPrecondition("no cluster ID: load balancers are not deleted");
  const std::string name = GetLoadBalancerName(service);
  UNICORV_ASSIGN_OR_RETURN(auto lb, DescribeLoadBalancer(name));
  if (!lb) {
    base::LogInfo("Load balancer already deleted: {}", name);
    return base::OkStatus();
  }
  auto groups = Members(*lb, "SecurityGroups");
  // Only the group this provider made for the load balancer goes: named
  // after it and tagged for this cluster. Only it is closed on the nodes
  // first: the configured shared group still serves other load balancers,
  // and the service's extra groups were never opened there.
  std::set<std::string> to_delete;
  for (const auto& g : groups) {
    if (g.empty()) {
      base::LogWarning("Ignoring empty security group in {}", service.ObjectMeta.Name);
      continue;
    }
    if (g == cfg_.ElbSecurityGroup) continue;
    UNICORV_ASSIGN_OR_RETURN(auto found, FindSecurityGroup(g));
    // A group that is gone already needs neither closing nor deleting.
    if (!found) continue;
    auto tags = TagsOf(*found);
    // Both tests must hold: the name alone could belong to another cluster's group, and the tag
    // alone is also carried by the nodes' groups.
    bool ours = found->Text("groupName") == "cvz-elb-" + name &&
                std::any_of(tags.begin(), tags.end(), [&](const auto& t) { return t.first == tagging_.ClusterTagKey(); });
    if (!ours) {
      base::LogInfo("Security group {} of load balancer {} was not made by the provider; leaving it", g, name);
      continue;
    }
    to_delete.insert(g);
  }
  for (const auto& g : to_delete) {
    // An empty instance list makes every group that admits `g` a group to close. EC2 refuses to
    // delete a group that another group's rule still refers to, so this has to come before the
    // deletion.
    if (auto st = UpdateInstanceSecurityGroups(g, {}); !st.ok()) {
      base::LogError("Error deregistering load balancer from instance security groups: {}", st.message());
      return st;
    }
  }
  // The groups can go only after this call, because the load balancer uses them. If it fails, no
  // group has been deleted.
  if (auto r = api_->ELB("DeleteLoadBalancer", {{"LoadBalancerName", name}}); !r.ok()) {
    base::LogError("Error deleting load balancer: {}", r.status().message());
    return r.status();
  }
  auto deadline = api_->clock()->Now() + std::chrono::seconds(600);
  // Each round tries all the groups that are left and then waits 10 seconds. The load balancer
  // keeps its hold on them for a while after its delete call returns, so the first attempts may be
  // refused.
  while (!to_delete.empty()) {
    for (auto it = to_delete.begin(); it != to_delete.end();) {
      auto r = api_->EC2("DeleteSecurityGroup", {{"GroupId", *it}});
      if (r.ok()) {
        // erase returns the next entry, so the iterator must not be advanced as well.
        it = to_delete.erase(it);
        continue;
      }
      // Only a dependency still in place is worth waiting for; any other error ends the call at
      // once.
      if (!HasReason(r.status(), "DependencyViolation")) {
        return base::Status(r.status().code(), fmt::format("error while deleting load balancer security group ({}): {}",
                                                           *it, r.status().message()));
      }
      UNICORV_V(2)("Ignoring DependencyViolation while deleting load-balancer security group ({}), assuming because LB "
                   "is in process of deleting", *it);
      ++it;
    }
    // Leaves before the deadline test and the sleep, so a round that deletes the last group
    // succeeds even past the limit.
    if (to_delete.empty()) break;
    // Tested after the round and with a strict comparison. If the calls took no time, rounds would
    // run at 0, 10 and so on up to 610 seconds, and the last of these would time out.
    if (api_->clock()->Now() > deadline) {
      return base::DeadlineExceeded(fmt::format("timed out deleting ELB: {}. Could not delete security groups {}",
                                                service.ObjectMeta.Name, fmt::join(to_delete, ",")));
    }
    UNICORV_V(2)("Waiting for load-balancer to delete so we can delete security groups: {}", service.ObjectMeta.Name);
    api_->clock()->Sleep(std::chrono::seconds(10));
  }
  UNICORV_V(2)("Deleted all security groups for load balancer: {}", service.ObjectMeta.Name);
  return base::OkStatus();
}

}  // namespace unicorv::pkg::cloudprovider::aws
