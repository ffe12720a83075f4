// The internal load balancer's resources, each read, compared on the fields
// the provider sets, and created or updated only when it differs: the
// per-zone instance groups, the HTTP health check, the two firewalls and the
// regional backend service.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/log.h"
#include "base/strings/url.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/providers/gce/api.h"
#include "pkg/cloudprovider/providers/gce/internal_lb.h"

namespace unicorv::pkg::cloudprovider::gce {
namespace {

using Value = rapidjson::Value;

// A missing key, a null or a value that is not a list reads as empty. An element that is not text
// becomes an empty string instead of being dropped, so the length still shows it to
// EqualStringSets.
std::vector<std::string> Strings(const Value& v, const char* key) {
  std::vector<std::string> out;
  if (v.IsObject() && v.HasMember(key) && v[key].IsArray()) {
    for (const auto& e : v[key].GetArray()) out.push_back(e.IsString() ? e.GetString() : "");
  }
  return out;
}

// A missing or non-integer value reads as 0. A live check without checkIntervalSec thus compares
// as 0 against the wanted 2 and counts as drifted.
int Int(const Value& v, const char* key) { return v.IsObject() && v.HasMember(key) && v[key].IsInt() ? v[key].GetInt() : 0; }

// Copies each text with the given allocator, which must belong to the document that the list will
// be added to.
Value List(const std::vector<std::string>& xs, rapidjson::Document::AllocatorType& a) {
  Value v(rapidjson::kArrayType);
  for (const auto& x : xs) v.PushBack(Value(x.c_str(), a), a);
  return v;
}

// Reduces backends to their group links, so that BackendsListEqual does not see the other settings
// of an entry.
std::vector<std::string> GroupsOf(const Value& backends) {
  std::vector<std::string> out;
  if (!backends.IsArray()) return out;
  for (const auto& b : backends.GetArray()) out.push_back(Str(b, "group"));
  return out;
}

// One backend entry per instance-group link, in link order, each naming
// only its group.
Value BackendsFromGroupLinks(const std::vector<std::string>& links, rapidjson::Document::AllocatorType& a) {
  Value backends(rapidjson::kArrayType);
  for (const auto& l : links) {
    Value b(rapidjson::kObjectType);
    b.AddMember("group", Value(l.c_str(), a), a);
    backends.PushBack(b, a);
  }
  return backends;
}

// Returns a reference into v, or to a static null when the key is missing, so callers can go
// straight on to IsArray or IsObject. The static keeps that reference valid after the return; the
// other kind lives only as long as v.
const Value& Member(const Value& v, const char* key) {
  static const Value kNull;
  return v.IsObject() && v.HasMember(key) ? v[key] : kNull;
}

// Builds the wanted check, which HealthCheckDrifted compares and the API is sent. Probing every 2
// seconds, five failures in a row take a node out after roughly 10 seconds, and one success brings
// it back. The timeout of 1 second must not exceed the interval. A shared check has an empty
// description, because naming one service would make it drift for the next.
Json NewInternalLBHealthCheck(const std::string& name, const std::string& service, bool shared, const std::string& path,
                              int port) {
  Json hc(rapidjson::kObjectType);
  auto& a = hc.GetAllocator();
  hc.AddMember("name", Value(name.c_str(), a), a);
  hc.AddMember("description", Value((shared ? "" : MakeServiceDescription(service)).c_str(), a), a);
  hc.AddMember("checkIntervalSec", 2, a);
  hc.AddMember("timeoutSec", 1, a);
  hc.AddMember("healthyThreshold", 1, a);
  hc.AddMember("unhealthyThreshold", 5, a);
  hc.AddMember("type", "HTTP", a);
  Value http(rapidjson::kObjectType);
  http.AddMember("port", port, a);
  http.AddMember("requestPath", Value(path.c_str(), a), a);
  hc.AddMember("httpHealthCheck", http, a);
  return hc;
}

// Compares what NewInternalLBHealthCheck sets, apart from the name it was looked up by and the
// type. Fields that only the server fills in are ignored; otherwise each pass would send an
// update.
bool HealthCheckDrifted(const Value& have, const Value& want) {
  const Value& h = Member(have, "httpHealthCheck");
  const Value& w = Member(want, "httpHealthCheck");
  // A check of another kind under the same name has no httpHealthCheck part. It counts as drifted
  // and is overwritten.
  if (!h.IsObject() || !w.IsObject()) return true;
  return Int(h, "port") != Int(w, "port") || Str(h, "requestPath") != Str(w, "requestPath") ||
         Str(have, "description") != Str(want, "description") ||
         Int(have, "checkIntervalSec") != Int(want, "checkIntervalSec") ||
         Int(have, "timeoutSec") != Int(want, "timeoutSec") ||
         Int(have, "unhealthyThreshold") != Int(want, "unhealthyThreshold") ||
         Int(have, "healthyThreshold") != Int(want, "healthyThreshold");
}

}  // namespace

// The name is not compared, since the live firewall was fetched by it. Ports, ranges and tags may
// come in another order. The provider writes one allowed entry, so a second one, such as UDP 53,
// makes the rules differ and leads to an update.
bool FirewallRuleEqual(const Value& want, const Value& have) {
  const Value& wa = Member(want, "allowed");
  const Value& ha = Member(have, "allowed");
  if (Str(want, "description") != Str(have, "description")) return false;
  // Must come before the [0] below, since rapidjson does not allow indexing a value that is not an
  // array or is empty.
  if (!wa.IsArray() || !ha.IsArray() || wa.Size() != 1 || ha.Size() != 1) return false;
  return Str(wa[0], "IPProtocol") == Str(ha[0], "IPProtocol") &&
         EqualStringSets(Strings(wa[0], "ports"), Strings(ha[0], "ports")) &&
         EqualStringSets(Strings(want, "sourceRanges"), Strings(have, "sourceRanges")) &&
         EqualStringSets(Strings(want, "targetTags"), Strings(have, "targetTags"));
}

// A missing list counts as empty, so a backend service returned without "backends" matches one
// that should have none. Groups g1,g2 match g2,g1, and settings such as balancingMode do not
// count.
bool BackendsListEqual(const Value& a, const Value& b) {
  size_t na = a.IsArray() ? a.Size() : 0, nb = b.IsArray() ? b.Size() : 0;
  if (na != nb) return false;
  if (na == 0) return true;
  auto ga = GroupsOf(a), gb = GroupsOf(b);
  return std::set<std::string>(ga.begin(), ga.end()) == std::set<std::string>(gb.begin(), gb.end());
}

// Compares the fields the provider sets, except the name used for the lookup. The fingerprint is
// left out because the wanted side has none yet at this point. Health checks are compared as full
// links, so hc_link must have the form the server returns.
bool BackendSvcEqual(const Value& want, const Value& have) {
  return Str(want, "protocol") == Str(have, "protocol") && Str(want, "description") == Str(have, "description") &&
         Str(want, "sessionAffinity") == Str(have, "sessionAffinity") &&
         Str(want, "loadBalancingScheme") == Str(have, "loadBalancingScheme") &&
         EqualStringSets(Strings(want, "healthChecks"), Strings(have, "healthChecks")) &&
         BackendsListEqual(Member(want, "backends"), Member(have, "backends"));
}

// The group has the same name in each zone, and the result holds one link per zone that has nodes.
// The map keeps zones sorted, so links come out in a steady order. An empty node list gives no
// links. The first failing zone ends the pass, and zones handled before it keep their changes.
base::Result<std::vector<std::string>> GCECloud::EnsureInternalInstanceGroups(const std::string& name,
                                                                              const std::vector<api::Node>& nodes) {
  // Nodes without a zone are in no group.
  std::map<std::string, std::vector<std::string>> by_zone;
  for (const auto& [zone, in_zone] : SplitNodesByZone(nodes)) {
    for (const auto& n : in_zone) by_zone[zone].push_back(n.ObjectMeta.Name);
  }
  UNICORV_V(2)("ensureInternalInstanceGroups({}): {} nodes over {} zones in region {}", name, nodes.size(),
               by_zone.size(), region_);
  std::vector<std::string> links;
  for (const auto& [zone, names] : by_zone) {
    UNICORV_ASSIGN_OR_RETURN(auto link, EnsureInternalInstanceGroup(name, zone, names));
    links.push_back(link);
  }
  return links;
}

// Makes the group's members exactly the given nodes and returns its link: the current members are
// read in full, and only the differences are sent. Members that are not in the list are removed,
// including ones put there by other means.
base::Result<std::string> GCECloud::EnsureInternalInstanceGroup(const std::string& name, const std::string& zone,
                                                                const std::vector<std::string>& nodes) {
  UNICORV_V(2)("ensureInternalInstanceGroup({}, {}): checking group that it contains {} nodes", name, zone,
               nodes.size());
  const std::string scope = api_->Base() + project_ + "/zones/" + Seg(zone);
  const std::string url = scope + "/instanceGroups/" + Seg(name);
  auto group = api_->Get(url);
  // Only a 404 may lead to creation. Any other failure says nothing about whether the group
  // exists.
  if (!group.ok() && !IsNotFound(group.status())) return group.status();
  // Sets give set_difference the sorted input it needs, and a node listed twice is added only
  // once.
  std::set<std::string> current, wanted(nodes.begin(), nodes.end());
  if (group.ok()) {
    std::string token;
    do {
      // Asks for members in any state, since a stopped instance still belongs to the group and
      // would otherwise look missing and be added again. All pages are read before anything
      // changes: a member on an unread page would also seem missing. The token is escaped because
      // it goes into the query.
      UNICORV_ASSIGN_OR_RETURN(
          auto page, api_->Call("POST",
                                url + "/listInstances" +
                                    (token.empty() ? "" : "?pageToken=" + base::strings::QueryEscape(token)),
                                R"({"instanceState":"ALL"})"));
      // A member of another kind fails the pass: read as the empty name it
      // would be taken for a node to remove, and the real one to add.
      auto items = page.FindMember("items");
      // An empty group may come without items, or with a null; both mean no members on this page.
      if (items != page.MemberEnd() && !items->value.IsNull()) {
        if (!items->value.IsArray()) {
          return base::InvalidArgument(fmt::format("instance group {} in {}: items is not a list", name, zone));
        }
        for (const auto& item : items->value.GetArray()) {
          if (!item.IsObject() || !item.HasMember("instance") || !item["instance"].IsString()) {
            return base::InvalidArgument(
                fmt::format("instance group {} in {}: a member's instance is not text", name, zone));
          }
          // Members come as full instance links and nodes as bare names, so the last part of the
          // link is what can be compared.
          current.insert(GetNameFromLink(item["instance"].GetString()));
        }
      }
      token = Str(page, "nextPageToken");
    } while (!token.empty());
  } else {
    UNICORV_V(2)("ensureInternalInstanceGroup({}, {}): creating instance group", name, zone);
    // A new group has no members, so current stays empty and all wanted nodes are added below.
    group = CreateInstanceGroup(name, zone);  // made, then read back
    if (!group.ok()) return group.status();
  }
  std::vector<std::string> remove, add;
  // With n1,n2 in the group and n2,n3 wanted, n1 is removed and n3 added, while n2 is left alone
  // and keeps serving.
  std::set_difference(current.begin(), current.end(), wanted.begin(), wanted.end(), std::back_inserter(remove));
  std::set_difference(wanted.begin(), wanted.end(), current.begin(), current.end(), std::back_inserter(add));
  auto refs = [&](const std::vector<std::string>& names) { return ToInstanceReferences(zone, names); };
  // Empty lists send nothing, so a group that is already right costs only the reads.
  if (!remove.empty()) {
    UNICORV_V(2)("ensureInternalInstanceGroup({}, {}): removing nodes: [{}]", name, zone, fmt::join(remove, " "));
    // An instance that went away meanwhile is no failure.
    auto st = api_->Change("POST", url + "/removeInstances", refs(remove), scope);
    if (!st.ok() && !IsNotFound(st)) return st;
  }
  if (!add.empty()) {
    UNICORV_V(2)("ensureInternalInstanceGroup({}, {}): adding nodes: [{}]", name, zone, fmt::join(add, " "));
    // Unlike removal, a 404 here fails the pass: a node that should serve would be missing from
    // the group.
    UNICORV_RETURN_IF_ERROR(api_->Change("POST", url + "/addInstances", refs(add), scope));
  }
  return Str(*group, "selfLink");
}

// Goes through the zones of the region rather than those of the current nodes, so a group left in
// a zone that has since lost its nodes is reached too.
base::Status GCECloud::EnsureInternalInstanceGroupsDeleted(const std::string& name) {
  UNICORV_ASSIGN_OR_RETURN(auto listed, ListZonesInRegion(region_));
  std::vector<std::string> zones;
  for (const auto& z : listed) {
    // The filter asks for the region's zones; a zone of another is skipped all the same.
    if (LastComponent(Str(z, "region")) == region_) zones.push_back(Str(z, "name"));
  }
  UNICORV_V(2)("ensureInternalInstanceGroupsDeleted({}): attempting delete instance group in all {} zones", name,
               zones.size());
  for (const auto& zone : zones) {
    const std::string scope = api_->Base() + project_ + "/zones/" + Seg(zone);
    auto st = api_->Change("DELETE", scope + "/instanceGroups/" + Seg(name), "", scope);
    // A group that is missing or in use does not stop the loop. Another error does, and the zones
    // after it are left for a later call.
    if (!st.ok() && !IsNotFoundOrInUse(st)) return st;
  }
  return base::OkStatus();
}

// Returns the live check, from which EnsureInternal takes the selfLink for the backend service. A
// missing check is created, a drifted one is updated and a matching one is returned as it was
// read.
base::Result<Json> GCECloud::EnsureInternalHealthCheck(const std::string& name, const std::string& service,
                                                       bool shared, const std::string& path, int port) {
  UNICORV_V(2)("ensureInternalHealthCheck({}, {}, {}): checking existing health check", name, path, port);
  const std::string global = api_->Base() + project_ + "/global";
  Json want = NewInternalLBHealthCheck(name, service, shared, path, port);
  auto have = api_->Get(global + "/healthChecks/" + Seg(name));
  if (!have.ok() && !IsNotFound(have.status())) return have.status();
  if (!have.ok()) {
    UNICORV_V(2)("ensureInternalHealthCheck: did not find health check {}, creating one with port {} path {}", name,
                 port, path);
    UNICORV_RETURN_IF_ERROR(api_->Change("POST", global + "/healthChecks", ToText(want), global));
    // Read again because the selfLink is set by the server and is not in the wanted document.
    auto got = api_->Get(global + "/healthChecks/" + Seg(name));
    if (!got.ok()) {
      base::LogError("Failed to get http health check {}", got.status().message());
      return got.status();
    }
    UNICORV_V(2)("ensureInternalHealthCheck: created health check {}", name);
    return got;
  }
  if (HealthCheckDrifted(*have, want)) {
    UNICORV_V(2)("ensureInternalHealthCheck: health check {} exists but parameters have drifted - updating...", name);
    // PUT replaces the whole check, so the full wanted document is sent and not just the fields
    // that differ.
    if (auto st = api_->Change("PUT", global + "/healthChecks/" + Seg(name), ToText(want), global); !st.ok()) {
      base::LogWarning("Failed to reconcile http health check {} parameters", name);
      return st;
    }
    UNICORV_V(2)("ensureInternalHealthCheck: corrected health check {} parameters successful", name);
  }
  // After an update this is still the copy read before it. That is enough for the caller, which
  // uses only the selfLink, and the update does not change that.
  return have;
}

// Writes two firewalls on the same nodes: one lets the service's clients reach its ports, the
// other lets the health checkers reach the probe port. If reading the source ranges fails, neither
// is written.
base::Status GCECloud::EnsureInternalFirewalls(const std::string& lb, const std::string& cluster_id,
                                               const std::string& svc, const api::Service& service,
                                               const std::string& hc_port, bool shared_hc,
                                               const std::vector<api::Node>& nodes) {
  UNICORV_ASSIGN_OR_RETURN(auto ranges, api::helper::GetLoadBalancerSourceRanges(service));
  std::vector<std::string> range_texts;
  for (const auto& r : ranges) range_texts.push_back(r.String());
  auto [ports, protocol] = GetPortsAndProtocol(service.Spec.Ports);
  // Named after the load balancer itself, which is the name DeleteInternal uses to remove it.
  UNICORV_RETURN_IF_ERROR(EnsureInternalFirewall(lb, MakeFirewallDescription(svc, service.Spec.LoadBalancerIP),
                                                 range_texts, ports, protocol, nodes));
  // The description is empty because this firewall may be shared. Its ranges come from the
  // settings and not from the service, as probes do not come from the clients. The protocol is TCP
  // even for a UDP service, because the probe is HTTP.
  return EnsureInternalFirewall(MakeInternalHealthCheckFirewallName(lb, cluster_id, shared_hc), "",
                                settings_.lb_source_ranges, {hc_port}, "TCP", nodes);
}

// Creates the firewall when it is missing and rewrites it when it differs from what is wanted. The
// nodes matter only through their tags, so a change of nodes that yields the same tags changes
// nothing here.
base::Status GCECloud::EnsureInternalFirewall(const std::string& name, const std::string& description,
                                              const std::vector<std::string>& ranges,
                                              const std::vector<std::string>& ports, const std::string& protocol,
                                              const std::vector<api::Node>& nodes) {
  UNICORV_V(2)("ensureInternalFirewall({}): checking existing firewall", name);
  const std::vector<std::string> names = NodeNames(nodes);
  UNICORV_ASSIGN_OR_RETURN(auto tags, GetNodeTags(names));
  const std::string global = api_->Base() + project_ + "/global";
  auto have = api_->Get(global + "/firewalls/" + Seg(name));
  if (!have.ok() && !IsNotFound(have.status())) return have.status();
  std::string proto = protocol;
  // FirewallRuleEqual compares the protocol as plain text, so "TCP" against a stored "tcp" would
  // look like a difference on each pass and cause needless updates.
  std::transform(proto.begin(), proto.end(), proto.begin(), ::tolower);
  if (!have.ok()) {
    UNICORV_V(2)("ensureInternalFirewall({}): creating firewall", name);
    // The first argument tells creation (true) from an update of an existing firewall (false, at
    // the end).
    return PutFirewallTags(true, name, description, ranges, ports, proto, tags);
  }
  // Built only for the comparison, with just the fields that FirewallRuleEqual reads;
  // PutFirewallTags is given the separate values instead.
  Json want(rapidjson::kObjectType);
  auto& a = want.GetAllocator();
  want.AddMember("description", Value(description.c_str(), a), a);
  want.AddMember("sourceRanges", List(ranges, a), a);
  want.AddMember("targetTags", List(tags, a), a);
  Value allowed(rapidjson::kArrayType), entry(rapidjson::kObjectType);
  entry.AddMember("IPProtocol", Value(proto.c_str(), a), a);
  entry.AddMember("ports", List(ports, a), a);
  allowed.PushBack(entry, a);
  want.AddMember("allowed", allowed, a);
  if (FirewallRuleEqual(want, *have)) return base::OkStatus();
  UNICORV_V(2)("ensureInternalFirewall({}): updating firewall", name);
  return PutFirewallTags(false, name, description, ranges, ports, proto, tags);
}

// Needs the groups and the health check to exist already, as it refers to both by link. For a
// shared backend service, each sharer must arrive at the same wanted document, or they would
// overwrite one another.
base::Status GCECloud::EnsureInternalBackendService(const std::string& name, const std::string& description,
                                                    const std::string& affinity, const std::string& scheme,
                                                    const std::string& protocol,
                                                    const std::vector<std::string>& groups,
                                                    const std::string& hc_link) {
  UNICORV_V(2)("ensureInternalBackendService({}, {}, {}): checking existing backend service with {} groups", name,
               scheme, protocol, groups.size());
  const std::string regional = api_->Base() + project_ + "/regions/" + Seg(region_);
  auto have = api_->Get(regional + "/backendServices/" + Seg(name));
  if (!have.ok() && !IsNotFound(have.status())) return have.status();
  Json want(rapidjson::kObjectType);
  auto& a = want.GetAllocator();
  want.AddMember("name", Value(name.c_str(), a), a);
  want.AddMember("description", Value(description.c_str(), a), a);
  want.AddMember("protocol", Value(protocol.c_str(), a), a);
  want.AddMember("loadBalancingScheme", Value(scheme.c_str(), a), a);
  // Translated before the comparison, because the service's spelling "ClientIP" differs from the
  // API's "CLIENT_IP" and would count as a change.
  want.AddMember("sessionAffinity", Value(TranslateAffinityType(affinity).c_str(), a), a);
  // Exactly one check, which ClearPreviousInternalResources relies on when it looks for an old one
  // to delete.
  want.AddMember("healthChecks", List({hc_link}, a), a);
  want.AddMember("backends", BackendsFromGroupLinks(groups, a), a);
  if (!have.ok()) {
    UNICORV_V(2)("ensureInternalBackendService: creating backend service {}", name);
    UNICORV_RETURN_IF_ERROR(api_->Change("POST", regional + "/backendServices", ToText(want), regional));
    UNICORV_V(2)("ensureInternalBackendService: created backend service {} successfully", name);
    return base::OkStatus();
  }
  if (BackendSvcEqual(want, *have)) return base::OkStatus();
  UNICORV_V(2)("ensureInternalBackendService: updating backend service {}", name);
  // Added only after the comparison, to tie the update to the copy just read: the API refuses it
  // if someone changed the backend service in between. The value belongs to another document, so
  // it is copied with this one's allocator.
  if (have->HasMember("fingerprint")) want.AddMember("fingerprint", Value((*have)["fingerprint"], a), a);
  UNICORV_RETURN_IF_ERROR(api_->Change("PUT", regional + "/backendServices/" + Seg(name), ToText(want), regional));
  UNICORV_V(2)("ensureInternalBackendService: updated backend service {} successfully", name);
  return base::OkStatus();
}

// Changes the group list and nothing else: the live document is read, edited and sent back whole,
// so its other fields, the fingerprint among them, stay as they were. A missing backend service is
// an error here, since this path does not create one.
base::Status GCECloud::EnsureInternalBackendServiceGroups(const std::string& name,
                                                          const std::vector<std::string>& groups) {
  UNICORV_V(2)("ensureInternalBackendServiceGroups({}): checking existing backend service's groups", name);
  const std::string regional = api_->Base() + project_ + "/regions/" + Seg(region_);
  UNICORV_ASSIGN_OR_RETURN(auto bs, api_->Get(regional + "/backendServices/" + Seg(name)));
  auto& a = bs.GetAllocator();
  // Uses the allocator of bs, because the list becomes part of that document below.
  Value backends = BackendsFromGroupLinks(groups, a);
  if (BackendsListEqual(backends, Member(bs, "backends"))) return base::OkStatus();
  UNICORV_V(2)("ensureInternalBackendServiceGroups: updating backend service {}", name);
  // AddMember does not look for an existing key, so without the removal the document would hold
  // "backends" twice.
  bs.RemoveMember("backends");
  bs.AddMember("backends", backends, a);
  UNICORV_RETURN_IF_ERROR(api_->Change("PUT", regional + "/backendServices/" + Seg(name), ToText(bs), regional));
  UNICORV_V(2)("ensureInternalBackendServiceGroups: updated backend service {} successfully", name);
  return base::OkStatus();
}

}  // namespace unicorv::pkg::cloudprovider::gce
