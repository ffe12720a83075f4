// The compute service's load-balancing and grouping resources: one request
// per operation, observed in a metric context of the resource's kind, and
// for a change the wait for its operation in the resource's scope.
#include <fmt/format.h>

#include "base/strings/url.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/providers/gce/api.h"
#include "pkg/cloudprovider/providers/gce/gce.h"
#include "pkg/cloudprovider/providers/gce/metrics.h"

namespace unicorv::pkg::cloudprovider::gce {
namespace {

using Value = rapidjson::Value;
using Record = GCECloud::Record;

// The kinds' metric contexts: the prefix, and which label the second
// argument fills (as passed: an empty region stays empty).
MetricContext Regional(const char* prefix, const std::string& word, const std::string& region) {
  // The context's clock starts here, so callers build it before sending. Regional("address_",
  // "get", "") yields the request address_get with an empty region and zone "<n/a>", the same
  // labels ContextFor() gives a GET of a global address.
  return MetricContext(prefix + word, region, kNotApplicable);
}
MetricContext Zonal(const char* prefix, const std::string& word, const std::string& zone) {
  return MetricContext(prefix + word, kNotApplicable, zone);
}
// For global kinds that carry no region label: both places read "<n/a>", which is a different
// series from the empty region that Regional() keeps for global addresses, backend services and
// forwarding rules.
MetricContext Plain(const char* prefix, const std::string& word) {
  return MetricContext(prefix + word, kNotApplicable, kNotApplicable);
}

std::string Body(const Value& v) { return JsonText(v); }

// {"<key>": [{"instance": link}, ...]}
std::string InstanceRefs(const std::vector<std::string>& links) {
  // The key is fixed: one link L gives {"instances": [{"instance": "L"}]}, and no links give an
  // empty list. The links are copied into the document's allocator, while the literal keys are
  // only referenced.
  Record d(rapidjson::kObjectType);
  auto& a = d.GetAllocator();
  Value list(rapidjson::kArrayType);
  for (const auto& l : links) {
    Value ref(rapidjson::kObjectType);
    ref.AddMember("instance", Value(l.c_str(), a), a);
    list.PushBack(ref, a);
  }
  d.AddMember("instances", list, a);
  return JsonText(d);
}

std::string SelfLink(const Value& v) { return JsonStr(v, "selfLink"); }

// Builds a flat JSON object from (key, string) pairs, added in argument order by the fold over the
// comma operator. Object(std::pair{"name", name}) with name "g1" gives {"name":"g1"}. An empty
// string is written as "", not left out. Values that are numbers or lists don't fit here, so those
// bodies are built by hand.
template <typename... Fields>
std::string Object(Fields&&... fields) {
  Record d(rapidjson::kObjectType);
  auto& a = d.GetAllocator();
  (d.AddMember(Value(fields.first, a), Value(fields.second.c_str(), a), a), ...);
  return JsonText(d);
}

}  // namespace

// The result serves twice: as the prefix of a resource's URL and as the scope in which
// ChangeResource() waits for the operation. Region "r1" of project "p" gives Base() followed by
// p/regions/r1. `where` is ignored for the global scope, so callers pass "" there. Nothing is put
// between Base() and the project, so Base() has to end with the separator.
std::string GCECloud::ScopeURL(Scope scope, const std::string& where) const {
  std::string base = api_->Base() + project_;
  switch (scope) {
    case Scope::kGlobal: return base + "/global";
    case Scope::kRegion: return base + "/regions/" + Seg(where);
    case Scope::kZone: return base + "/zones/" + Seg(where);
  }
  // Reached only with a Scope value that none of the cases names; it yields the bare project URL.
  return base;
}

// Sends one GET and records it under the caller's labels. A failure, a 404 included, counts as an
// error and is returned unchanged. The status from Observe() can be dropped because r already
// carries it.
base::Result<Record> GCECloud::ReadResource(const MetricContext& ctx, const std::string& url) {
  auto r = api_->Unmeasured("GET", url, "");
  (void)ctx.Observe(r.status());
  return r;
}

// The path of nearly every change: send the request, then wait for the operation it returns.
// scope_url must be the scope that operation lives in, which is usually but not always the prefix
// of `url`. With missing_is_done a 404 to the request itself becomes success with neither a
// latency sample nor an error; a failure reported later by the wait is not covered by the flag.
base::Status GCECloud::ChangeResource(const MetricContext& ctx, std::string_view method, const std::string& url,
                                      const std::string& body, const std::string& scope_url, bool missing_is_done) {
  auto op = api_->Unmeasured(method, url, body);
  if (!op.ok()) {
    // A missing resource is done, unrecorded.
    if (missing_is_done && IsHttpCode(op.status(), 404)) return base::OkStatus();
    return ctx.Observe(op.status());
  }
  // The context goes along to Await() instead of being observed here, so the wait for the
  // operation happens under the same labels and the same start time as the request.
  return api_->Await(*op, scope_url, ctx);
}

// Addresses.
base::Result<Record> GCECloud::GetGlobalAddress(const std::string& name) {
  // The empty region label is deliberate and must match in the global address calls below; "<n/a>"
  // would start a separate series.
  return ReadResource(Regional("address_", "get", ""), ScopeURL(Scope::kGlobal, "") + "/addresses/" + Seg(name));
}
base::Status GCECloud::DeleteGlobalAddress(const std::string& name) {
  auto g = ScopeURL(Scope::kGlobal, "");
  return ChangeResource(Regional("address_", "delete", ""), "DELETE", g + "/addresses/" + Seg(name), "", g);
}
base::Status GCECloud::ReserveGlobalAddress(const Value& addr) {
  auto g = ScopeURL(Scope::kGlobal, "");
  // Counted as address_reserve, though ContextFor() would call a POST to this collection
  // address_create. The body is the caller's record, which also has to hold the address's name,
  // since the URL ends at the collection.
  return ChangeResource(Regional("address_", "reserve", ""), "POST", g + "/addresses", Body(addr), g);
}
base::Result<Record> GCECloud::GetRegionAddress(const std::string& name, const std::string& region) {
  return ReadResource(Regional("address_", "get", region), ScopeURL(Scope::kRegion, region) + "/addresses/" + Seg(name));
}
base::Status GCECloud::DeleteRegionAddress(const std::string& name, const std::string& region) {
  auto r = ScopeURL(Scope::kRegion, region);
  // r is both the URL prefix and the scope of the wait; with the global scope here the operation
  // would be looked for in the wrong place.
  return ChangeResource(Regional("address_", "delete", region), "DELETE", r + "/addresses/" + Seg(name), "", r);
}
base::Status GCECloud::ReserveRegionAddress(const Value& addr, const std::string& region) {
  auto r = ScopeURL(Scope::kRegion, region);
  return ChangeResource(Regional("address_", "reserve", region), "POST", r + "/addresses", Body(addr), r);
}

// Backend services, global and regional.
base::Result<Record> GCECloud::GetGlobalBackendService(const std::string& name) {
  return ReadResource(Regional("backendservice_", "get", ""),
                      ScopeURL(Scope::kGlobal, "") + "/backendServices/" + Seg(name));
}
base::Result<Record> GCECloud::ListGlobalBackendServices() {
  return ReadResource(Regional("backendservice_", "list", ""), ScopeURL(Scope::kGlobal, "") + "/backendServices");
}
base::Status GCECloud::CreateGlobalBackendService(const Value& bs) {
  auto g = ScopeURL(Scope::kGlobal, "");
  return ChangeResource(Regional("backendservice_", "create", ""), "POST", g + "/backendServices", Body(bs), g);
}
// The URL's name is taken from the record itself, so bs must hold "name", and URL and body can't
// disagree. The whole record is sent as a PUT, so callers pass the complete service and not just
// the changed fields.
base::Status GCECloud::UpdateGlobalBackendService(const Value& bs) {
  auto g = ScopeURL(Scope::kGlobal, "");
  return ChangeResource(Regional("backendservice_", "update", ""), "PUT",
                        g + "/backendServices/" + Seg(JsonStr(bs, "name")), Body(bs), g);
}
// Deleting a service that is already gone succeeds, so a cleanup can be repeated after it was
// interrupted partway.
base::Status GCECloud::DeleteGlobalBackendService(const std::string& name) {
  auto g = ScopeURL(Scope::kGlobal, "");
  return ChangeResource(Regional("backendservice_", "delete", ""), "DELETE", g + "/backendServices/" + Seg(name), "", g,
                        /*missing_is_done=*/true);
}
// The query is a POST with a body, {"group": link}, so ReadResource() doesn't fit, and it starts
// no operation, so neither does ChangeResource(). The request is sent and observed directly, which
// gives one sample whatever the outcome.
base::Result<Record> GCECloud::GetGlobalBackendServiceHealth(const std::string& name, const std::string& group_link) {
  auto ctx = Regional("backendservice_", "get_health", "");
  auto r = api_->Unmeasured("POST", ScopeURL(Scope::kGlobal, "") + "/backendServices/" + Seg(name) + "/getHealth",
                            Object(std::pair{"group", group_link}));
  (void)ctx.Observe(r.status());
  return r;
}
base::Result<Record> GCECloud::GetRegionBackendService(const std::string& name, const std::string& region) {
  return ReadResource(Regional("backendservice_", "get", region),
                      ScopeURL(Scope::kRegion, region) + "/backendServices/" + Seg(name));
}
base::Result<Record> GCECloud::ListRegionBackendServices(const std::string& region) {
  return ReadResource(Regional("backendservice_", "list", region),
                      ScopeURL(Scope::kRegion, region) + "/backendServices");
}
base::Status GCECloud::CreateRegionBackendService(const Value& bs, const std::string& region) {
  auto r = ScopeURL(Scope::kRegion, region);
  return ChangeResource(Regional("backendservice_", "create", region), "POST", r + "/backendServices", Body(bs), r);
}
// As for the global update, the name comes from the record, but the region comes from the
// argument: it decides the URL, the wait's scope and the metric label together.
base::Status GCECloud::UpdateRegionBackendService(const Value& bs, const std::string& region) {
  auto r = ScopeURL(Scope::kRegion, region);
  return ChangeResource(Regional("backendservice_", "update", region), "PUT",
                        r + "/backendServices/" + Seg(JsonStr(bs, "name")), Body(bs), r);
}
base::Status GCECloud::DeleteRegionBackendService(const std::string& name, const std::string& region) {
  auto r = ScopeURL(Scope::kRegion, region);
  return ChangeResource(Regional("backendservice_", "delete", region), "DELETE", r + "/backendServices/" + Seg(name), "",
                        r, /*missing_is_done=*/true);
}
// The regional form of the health query, again a POST without an operation to wait for. Only the
// URL's scope and the region label differ from the global one.
base::Result<Record> GCECloud::GetRegionalBackendServiceHealth(const std::string& name, const std::string& region,
                                                               const std::string& group_link) {
  auto ctx = Regional("backendservice_", "get_health", region);
  auto r = api_->Unmeasured("POST", ScopeURL(Scope::kRegion, region) + "/backendServices/" + Seg(name) + "/getHealth",
                            Object(std::pair{"group", group_link}));
  (void)ctx.Observe(r.status());
  return r;
}

// SSL certificates.
base::Result<Record> GCECloud::GetSslCertificate(const std::string& name) {
  return ReadResource(Plain("cert_", "get"), ScopeURL(Scope::kGlobal, "") + "/sslCertificates/" + Seg(name));
}
base::Result<Record> GCECloud::ListSslCertificates() {
  return ReadResource(Plain("cert_", "list"), ScopeURL(Scope::kGlobal, "") + "/sslCertificates");
}
// Does the steps of ChangeResource() itself, since a failed wait is observed once more here. On
// success it leaves two kinds of samples: cert_create for the change and cert_get for the read
// that follows.
base::Result<Record> GCECloud::CreateSslCertificate(const Value& cert) {
  auto g = ScopeURL(Scope::kGlobal, "");
  auto ctx = Plain("cert_", "create");
  auto op = api_->Unmeasured("POST", g + "/sslCertificates", Body(cert));
  if (!op.ok()) return ctx.Observe(op.status());
  // The read below must come after a successful wait: until the operation has finished, the
  // certificate may not be there yet.
  if (auto st = api_->Await(*op, g, ctx); !st.ok()) {
    return ctx.Observe(st);  // a failed wait counts twice here
  }
  // Looks the certificate up by the name in the input, so cert must hold one. If only this read
  // fails, the caller gets an error although the certificate was created.
  return GetSslCertificate(JsonStr(cert, "name"));
}
// A missing certificate counts as deleted, without a sample.
base::Status GCECloud::DeleteSslCertificate(const std::string& name) {
  auto g = ScopeURL(Scope::kGlobal, "");
  return ChangeResource(Plain("cert_", "delete"), "DELETE", g + "/sslCertificates/" + Seg(name), "", g,
                        /*missing_is_done=*/true);
}

// Firewalls.
base::Result<Record> GCECloud::GetFirewall(const std::string& name) {
  return ReadResource(Plain("firewall_", "get"), ScopeURL(Scope::kGlobal, "") + "/firewalls/" + Seg(name));
}
base::Status GCECloud::CreateFirewall(const Value& fw) {
  auto g = ScopeURL(Scope::kGlobal, "");
  return ChangeResource(Plain("firewall_", "create"), "POST", g + "/firewalls", Body(fw), g);
}
// Replaces the rule named in fw with a PUT of the whole record; the name in the record picks the
// URL.
base::Status GCECloud::UpdateFirewall(const Value& fw) {
  auto g = ScopeURL(Scope::kGlobal, "");
  return ChangeResource(Plain("firewall_", "update"), "PUT", g + "/firewalls/" + Seg(JsonStr(fw, "name")), Body(fw), g);
}
// Doesn't ask for missing_is_done, unlike the certificate and URL map deletions, so callers have
// to handle a rule that is already gone.
base::Status GCECloud::DeleteFirewall(const std::string& name) {
  auto g = ScopeURL(Scope::kGlobal, "");
  return ChangeResource(Plain("firewall_", "delete"), "DELETE", g + "/firewalls/" + Seg(name), "", g);
}

// Forwarding rules, global and regional.
base::Result<Record> GCECloud::GetGlobalForwardingRule(const std::string& name) {
  return ReadResource(Regional("forwardingrule_", "get", ""),
                      ScopeURL(Scope::kGlobal, "") + "/forwardingRules/" + Seg(name));
}
base::Result<Record> GCECloud::ListGlobalForwardingRules() {
  return ReadResource(Regional("forwardingrule_", "list", ""), ScopeURL(Scope::kGlobal, "") + "/forwardingRules");
}
// Sends the five fields as strings with the protocol fixed to TCP. An empty ip still goes out, as
// "IPAddress": "". The rule points at the proxy by link, so the proxy has to exist first.
base::Result<Record> GCECloud::CreateGlobalForwardingRule(const std::string& proxy_link, const std::string& ip,
                                                          const std::string& name, const std::string& port_range) {
  auto g = ScopeURL(Scope::kGlobal, "");
  std::string body = Object(std::pair{"name", name}, std::pair{"IPAddress", ip}, std::pair{"target", proxy_link},
                            std::pair{"portRange", port_range}, std::pair{"IPProtocol", std::string("TCP")});
  // Returns early if the request or its wait fails, so the rule is read back only once its
  // creation has finished. The read adds its own forwardingrule_get sample.
  UNICORV_RETURN_IF_ERROR(
      ChangeResource(Regional("forwardingrule_", "create", ""), "POST", g + "/forwardingRules", body, g));
  return GetGlobalForwardingRule(name);
}
// The path ends in setTarget, but the call is counted as forwardingrule_set_proxy, the word that
// VerbWord() also gives for it. The body holds just the new target; the rule's other fields aren't
// sent.
base::Status GCECloud::SetProxyForGlobalForwardingRule(const std::string& name, const std::string& proxy_link) {
  auto g = ScopeURL(Scope::kGlobal, "");
  return ChangeResource(Regional("forwardingrule_", "set_proxy", ""), "POST",
                        g + "/forwardingRules/" + Seg(name) + "/setTarget", Object(std::pair{"target", proxy_link}), g);
}
base::Status GCECloud::DeleteGlobalForwardingRule(const std::string& name) {
  auto g = ScopeURL(Scope::kGlobal, "");
  return ChangeResource(Regional("forwardingrule_", "delete", ""), "DELETE", g + "/forwardingRules/" + Seg(name), "", g);
}
base::Result<Record> GCECloud::GetRegionForwardingRule(const std::string& name, const std::string& region) {
  return ReadResource(Regional("forwardingrule_", "get", region),
                      ScopeURL(Scope::kRegion, region) + "/forwardingRules/" + Seg(name));
}
base::Result<Record> GCECloud::ListRegionForwardingRules(const std::string& region) {
  return ReadResource(Regional("forwardingrule_", "list", region),
                      ScopeURL(Scope::kRegion, region) + "/forwardingRules");
}
// Takes a ready record instead of separate fields and, unlike the global form, returns only the
// status: a caller who needs the stored rule reads it with GetRegionForwardingRule().
base::Status GCECloud::CreateRegionForwardingRule(const Value& rule, const std::string& region) {
  auto r = ScopeURL(Scope::kRegion, region);
  return ChangeResource(Regional("forwardingrule_", "create", region), "POST", r + "/forwardingRules", Body(rule), r);
}
base::Status GCECloud::DeleteRegionForwardingRule(const std::string& name, const std::string& region) {
  auto r = ScopeURL(Scope::kRegion, region);
  return ChangeResource(Regional("forwardingrule_", "delete", region), "DELETE", r + "/forwardingRules/" + Seg(name), "",
                        r);
}

// Health checks: the legacy HTTP and HTTPS kinds ("_legacy" after the
// request word) and the current one, all global.
#define UNICORV_GCE_HEALTH_CHECK_KIND(Kind, Plural, collection, suffix)                                        \
  base::Result<Record> GCECloud::Get##Kind(const std::string& name) {                                         \
    return ReadResource(Plain("healthcheck_", "get" suffix), ScopeURL(Scope::kGlobal, "") + "/" collection "/" + \
                                                                 Seg(name));                                   \
  }                                                                                                            \
  base::Result<Record> GCECloud::List##Plural() {                                                              \
    return ReadResource(Plain("healthcheck_", "list" suffix), ScopeURL(Scope::kGlobal, "") + "/" collection);   \
  }                                                                                                            \
  base::Status GCECloud::Create##Kind(const Value& hc) {                                                       \
    auto g = ScopeURL(Scope::kGlobal, "");                                                                     \
    return ChangeResource(Plain("healthcheck_", "create" suffix), "POST", g + "/" collection, Body(hc), g);    \
  }                                                                                                            \
  base::Status GCECloud::Update##Kind(const Value& hc) {                                                       \
    auto g = ScopeURL(Scope::kGlobal, "");                                                                     \
    return ChangeResource(Plain("healthcheck_", "update" suffix), "PUT",                                       \
                          g + "/" collection "/" + Seg(JsonStr(hc, "name")), Body(hc), g);                          \
  }                                                                                                            \
  base::Status GCECloud::Delete##Kind(const std::string& name) {                                               \
    auto g = ScopeURL(Scope::kGlobal, "");                                                                     \
    return ChangeResource(Plain("healthcheck_", "delete" suffix), "DELETE", g + "/" collection "/" + Seg(name), "", \
                          g);                                                                                  \
  }
// Each use defines a get, list, create, update and delete. This one gives GetHttpHealthCheck() and
// its siblings, with the collection httpHealthChecks and requests such as healthcheck_get_legacy.
// The pieces are joined as adjacent string literals, so collection and suffix must be literals,
// not variables. The HTTP and HTTPS kinds share their labels and can't be told apart in the
// metrics; the empty suffix of the current kind gives healthcheck_get.
UNICORV_GCE_HEALTH_CHECK_KIND(HttpHealthCheck, HttpHealthChecks, "httpHealthChecks", "_legacy")
UNICORV_GCE_HEALTH_CHECK_KIND(HttpsHealthCheck, HttpsHealthChecks, "httpsHealthChecks", "_legacy")
UNICORV_GCE_HEALTH_CHECK_KIND(HealthCheck, HealthChecks, "healthChecks", "")
#undef UNICORV_GCE_HEALTH_CHECK_KIND

// Instance groups.
base::Result<Record> GCECloud::GetInstanceGroup(const std::string& name, const std::string& zone) {
  return ReadResource(Zonal("instancegroup_", "get", zone), ScopeURL(Scope::kZone, zone) + "/instanceGroups/" + Seg(name));
}
base::Result<Record> GCECloud::ListInstanceGroups(const std::string& zone) {
  return ReadResource(Zonal("instancegroup_", "list", zone), ScopeURL(Scope::kZone, zone) + "/instanceGroups");
}
// Creates a group with nothing but a name; instances and named ports are set by separate calls.
base::Result<Record> GCECloud::CreateInstanceGroup(const std::string& name, const std::string& zone) {
  auto z = ScopeURL(Scope::kZone, zone);
  UNICORV_RETURN_IF_ERROR(ChangeResource(Zonal("instancegroup_", "create", zone), "POST", z + "/instanceGroups",
                                         Object(std::pair{"name", name}), z));
  // Runs only after the wait has succeeded, and returns the group as the service now holds it,
  // counted as instancegroup_get.
  return GetInstanceGroup(name, zone);
}
base::Status GCECloud::DeleteInstanceGroup(const std::string& name, const std::string& zone) {
  auto z = ScopeURL(Scope::kZone, zone);
  return ChangeResource(Zonal("instancegroup_", "delete", zone), "DELETE", z + "/instanceGroups/" + Seg(name), "", z);
}
// Asks for the group's members with a POST whose body is {"instanceState": state}. It changes
// nothing and has no operation to await, so it is sent and observed directly. The state is passed
// on unchecked, even when empty.
base::Result<Record> GCECloud::ListInstancesInInstanceGroup(const std::string& name, const std::string& zone,
                                                            const std::string& state) {
  auto ctx = Zonal("instancegroup_", "list_instances", zone);
  auto r = api_->Unmeasured("POST", ScopeURL(Scope::kZone, zone) + "/instanceGroups/" + Seg(name) + "/listInstances",
                            Object(std::pair{"instanceState", state}));
  (void)ctx.Observe(r.status());
  return r;
}
base::Status GCECloud::AddInstancesToInstanceGroup(const std::string& name, const std::string& zone,
                                                   const std::vector<std::string>& instances) {
  // Nothing to add is a success without a request, so it also leaves no metric sample.
  if (instances.empty()) return base::OkStatus();
  auto z = ScopeURL(Scope::kZone, zone);
  return ChangeResource(Zonal("instancegroup_", "add_instances", zone), "POST",
                        z + "/instanceGroups/" + Seg(name) + "/addInstances", InstanceRefs(instances), z);
}
base::Status GCECloud::RemoveInstancesFromInstanceGroup(const std::string& name, const std::string& zone,
                                                        const std::vector<std::string>& instances) {
  // The same short cut as for adding: an empty list sends nothing and records nothing.
  if (instances.empty()) return base::OkStatus();
  auto z = ScopeURL(Scope::kZone, zone);
  return ChangeResource(Zonal("instancegroup_", "remove_instances", zone), "POST",
                        z + "/instanceGroups/" + Seg(name) + "/removeInstances", InstanceRefs(instances), z);
}
// Sends the given ports as the group's list, for example {"namedPorts": [{"name": "http", "port":
// 8080}]}. There is no short cut for an empty vector: it goes out as an empty list. To keep the
// ports a group already has, the caller includes them in the vector.
base::Status GCECloud::SetNamedPortsOfInstanceGroup(const std::string& name, const std::string& zone,
                                                    const std::vector<std::pair<std::string, int64_t>>& ports) {
  Record d(rapidjson::kObjectType);
  auto& a = d.GetAllocator();
  Value list(rapidjson::kArrayType);
  for (const auto& [port_name, port] : ports) {
    Value p(rapidjson::kObjectType);
    p.AddMember("name", Value(port_name.c_str(), a), a);
    // The port is a JSON number, which Object() can't write; that is why this body is built by
    // hand.
    p.AddMember("port", port, a);
    list.PushBack(p, a);
  }
  d.AddMember("namedPorts", list, a);
  auto z = ScopeURL(Scope::kZone, zone);
  return ChangeResource(Zonal("instancegroup_", "set_namedports", zone), "POST",
                        z + "/instanceGroups/" + Seg(name) + "/setNamedPorts", JsonText(d), z);
}

// Target pools.
base::Result<Record> GCECloud::GetTargetPool(const std::string& name, const std::string& region) {
  return ReadResource(Regional("targetpool_", "get", region), ScopeURL(Scope::kRegion, region) + "/targetPools/" + Seg(name));
}
// Creates the pool, waits in its region, then reads it back by the name in the input record, which
// therefore has to hold one.
base::Result<Record> GCECloud::CreateTargetPool(const Value& pool, const std::string& region) {
  auto r = ScopeURL(Scope::kRegion, region);
  UNICORV_RETURN_IF_ERROR(
      ChangeResource(Regional("targetpool_", "create", region), "POST", r + "/targetPools", Body(pool), r));
  return GetTargetPool(JsonStr(pool, "name"), region);
}
base::Status GCECloud::DeleteTargetPool(const std::string& name, const std::string& region) {
  auto r = ScopeURL(Scope::kRegion, region);
  return ChangeResource(Regional("targetpool_", "delete", region), "DELETE", r + "/targetPools/" + Seg(name), "", r);
}
// Target pools use the singular addInstance in the path where instance groups use addInstances;
// both are counted with the word add_instances, and the body's key is "instances" in both. Here an
// empty list is sent as a request, not skipped.
base::Status GCECloud::AddInstancesToTargetPool(const std::string& name, const std::string& region,
                                                const std::vector<std::string>& instances) {
  auto r = ScopeURL(Scope::kRegion, region);
  return ChangeResource(Regional("targetpool_", "add_instances", region), "POST",
                        r + "/targetPools/" + Seg(name) + "/addInstance", InstanceRefs(instances), r);
}
// The mirror of the addition, with removeInstance in the path and remove_instances in the metrics.
base::Status GCECloud::RemoveInstancesFromTargetPool(const std::string& name, const std::string& region,
                                                     const std::vector<std::string>& instances) {
  auto r = ScopeURL(Scope::kRegion, region);
  return ChangeResource(Regional("targetpool_", "remove_instances", region), "POST",
                        r + "/targetPools/" + Seg(name) + "/removeInstance", InstanceRefs(instances), r);
}

// Target HTTP and HTTPS proxies; their set-URL-map calls have paths of
// their own, without the "global" part.
base::Result<Record> GCECloud::GetTargetHttpProxy(const std::string& name) {
  return ReadResource(Plain("targetproxy_", "get"), ScopeURL(Scope::kGlobal, "") + "/targetHttpProxies/" + Seg(name));
}
base::Result<Record> GCECloud::ListTargetHttpProxies() {
  return ReadResource(Plain("targetproxy_", "list"), ScopeURL(Scope::kGlobal, "") + "/targetHttpProxies");
}
// Only the map's selfLink is used, so url_map should be a record read from the service, not one
// built locally without a link.
base::Result<Record> GCECloud::CreateTargetHttpProxy(const Value& url_map, const std::string& name) {
  auto g = ScopeURL(Scope::kGlobal, "");
  UNICORV_RETURN_IF_ERROR(ChangeResource(Plain("targetproxy_", "create"), "POST", g + "/targetHttpProxies",
                                         Object(std::pair{"name", name}, std::pair{"urlMap", SelfLink(url_map)}), g));
  return GetTargetHttpProxy(name);
}
// The request's URL is joined from the project directly, but the operation is still awaited in the
// global scope, so the two can't share one prefix as in the other methods. proxy supplies just the
// name and url_map just the link.
base::Status GCECloud::SetUrlMapForTargetHttpProxy(const Value& proxy, const Value& url_map) {
  return ChangeResource(Plain("targetproxy_", "set_url_map"), "POST",
                        api_->Base() + project_ + "/targetHttpProxies/" + Seg(JsonStr(proxy, "name")) + "/setUrlMap",
                        Object(std::pair{"urlMap", SelfLink(url_map)}), ScopeURL(Scope::kGlobal, ""));
}
base::Status GCECloud::DeleteTargetHttpProxy(const std::string& name) {
  auto g = ScopeURL(Scope::kGlobal, "");
  return ChangeResource(Plain("targetproxy_", "delete"), "DELETE", g + "/targetHttpProxies/" + Seg(name), "", g,
                        /*missing_is_done=*/true);
}
base::Result<Record> GCECloud::GetTargetHttpsProxy(const std::string& name) {
  return ReadResource(Plain("targetproxy_", "get"), ScopeURL(Scope::kGlobal, "") + "/targetHttpsProxies/" + Seg(name));
}
base::Result<Record> GCECloud::ListTargetHttpsProxies() {
  return ReadResource(Plain("targetproxy_", "list"), ScopeURL(Scope::kGlobal, "") + "/targetHttpsProxies");
}
// The certificates are a list, here with a single link, so the body is built by hand. Both url_map
// and cert must hold a selfLink.
base::Result<Record> GCECloud::CreateTargetHttpsProxy(const Value& url_map, const Value& cert,
                                                      const std::string& name) {
  Record d(rapidjson::kObjectType);
  auto& a = d.GetAllocator();
  d.AddMember("name", Value(name.c_str(), a), a);
  // The string from SelfLink() dies at the end of this statement. Passing the allocator makes the
  // value copy it; without that the document would point at freed memory.
  d.AddMember("urlMap", Value(SelfLink(url_map).c_str(), a), a);
  Value certs(rapidjson::kArrayType);
  certs.PushBack(Value(SelfLink(cert).c_str(), a), a);
  d.AddMember("sslCertificates", certs, a);
  auto g = ScopeURL(Scope::kGlobal, "");
  UNICORV_RETURN_IF_ERROR(
      ChangeResource(Plain("targetproxy_", "create"), "POST", g + "/targetHttpsProxies", JsonText(d), g));
  return GetTargetHttpsProxy(name);
}
// The HTTPS twin of SetUrlMapForTargetHttpProxy(): project-level path, global wait, and the same
// targetproxy_set_url_map label.
base::Status GCECloud::SetUrlMapForTargetHttpsProxy(const Value& proxy, const Value& url_map) {
  return ChangeResource(Plain("targetproxy_", "set_url_map"), "POST",
                        api_->Base() + project_ + "/targetHttpsProxies/" + Seg(JsonStr(proxy, "name")) + "/setUrlMap",
                        Object(std::pair{"urlMap", SelfLink(url_map)}), ScopeURL(Scope::kGlobal, ""));
}
// Sends a list holding just the one certificate's link, so callers pass the certificate the proxy
// should use from now on.
base::Status GCECloud::SetSslCertificateForTargetHttpsProxy(const Value& proxy, const Value& cert) {
  Record d(rapidjson::kObjectType);
  auto& a = d.GetAllocator();
  Value certs(rapidjson::kArrayType);
  certs.PushBack(Value(SelfLink(cert).c_str(), a), a);
  d.AddMember("sslCertificates", certs, a);
  auto g = ScopeURL(Scope::kGlobal, "");
  return ChangeResource(Plain("targetproxy_", "set_ssl_cert"), "POST",
                        g + "/targetHttpsProxies/" + Seg(JsonStr(proxy, "name")) + "/setSslCertificates", JsonText(d), g);
}
base::Status GCECloud::DeleteTargetHttpsProxy(const std::string& name) {
  auto g = ScopeURL(Scope::kGlobal, "");
  return ChangeResource(Plain("targetproxy_", "delete"), "DELETE", g + "/targetHttpsProxies/" + Seg(name), "", g,
                        /*missing_is_done=*/true);
}

// URL maps.
base::Result<Record> GCECloud::GetUrlMap(const std::string& name) {
  return ReadResource(Plain("urlmap_", "get"), ScopeURL(Scope::kGlobal, "") + "/urlMaps/" + Seg(name));
}
base::Result<Record> GCECloud::ListUrlMaps() {
  return ReadResource(Plain("urlmap_", "list"), ScopeURL(Scope::kGlobal, "") + "/urlMaps");
}
// The backend service becomes the map's default, referred to by its selfLink, so it must be
// created and read before the map.
base::Result<Record> GCECloud::CreateUrlMap(const Value& backend_service, const std::string& name) {
  auto g = ScopeURL(Scope::kGlobal, "");
  UNICORV_RETURN_IF_ERROR(ChangeResource(
      Plain("urlmap_", "create"), "POST", g + "/urlMaps",
      Object(std::pair{"name", name}, std::pair{"defaultService", SelfLink(backend_service)}), g));
  return GetUrlMap(name);
}
// The same URL serves the PUT and the read that follows. A success is recorded as urlmap_update
// alone, while CreateUrlMap() adds a urlmap_get sample for its read.
base::Result<Record> GCECloud::UpdateUrlMap(const Value& url_map) {
  auto g = ScopeURL(Scope::kGlobal, "");
  const std::string url = g + "/urlMaps/" + Seg(JsonStr(url_map, "name"));
  UNICORV_RETURN_IF_ERROR(ChangeResource(Plain("urlmap_", "update"), "PUT", url, Body(url_map), g));
  return api_->Unmeasured("GET", url, "");  // read back uncounted
}
// A map that is already gone counts as deleted, so a repeated cleanup passes.
base::Status GCECloud::DeleteUrlMap(const std::string& name) {
  auto g = ScopeURL(Scope::kGlobal, "");
  return ChangeResource(Plain("urlmap_", "delete"), "DELETE", g + "/urlMaps/" + Seg(name), "", g, /*missing_is_done=*/true);
}

// Zones.
base::Result<std::vector<Record>> GCECloud::ListZonesInRegion(const std::string& region) {
  auto ctx = Regional("zones_", "list", region);
  // The filter compares with the region's full URL, not its short name. It holds spaces and
  // slashes, so it is escaped before it goes into the query.
  const std::string filter = "region eq " + ScopeURL(Scope::kRegion, region);
  auto page = api_->Unmeasured("GET", api_->Base() + project_ + "/zones?filter=" + base::strings::QueryEscape(filter), "");
  // Observe() hands its argument back, so this line records the call and returns on failure. A
  // page that arrives but is rejected below has therefore been counted as a success.
  UNICORV_RETURN_IF_ERROR(ctx.Observe(page.status()));
  // A listing of another shape fails whole: read as empty or with a zone
  // left nameless, the instance groups of its zones would stay behind.
  std::vector<Record> out;
  auto items = page->FindMember("items");
  // A missing or null "items" means that no zone matched and gives an empty vector, not an error.
  if (items != page->MemberEnd() && !items->value.IsNull()) {
    if (!items->value.IsArray()) return base::DataLoss("listing zones: items is not a list");
    for (const auto& z : items->value.GetArray()) {
      if (!z.IsObject()) return base::DataLoss("listing zones: a zone is not an object");
      UNICORV_RETURN_IF_ERROR(CheckTextMembers(z, {"name", "region"}, "zone"));
      Record r;
      // A deep copy into r's own allocator: the zones belong to page, which is destroyed on
      // return. The record is then moved into the vector, as rapidjson documents can't be copied.
      r.CopyFrom(z, r.GetAllocator());
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace unicorv::pkg::cloudprovider::gce
