/*
 * Holds the provider's latency, error and token metrics, and turns a request's method and URL into
 * the labels they are recorded under. Metrics() builds one shared set on first use. ContextFor()
 * splits the URL into a request word, a region and a zone and returns a MetricContext whose clock
 * starts at that moment, so the context has to be made before the call is sent. Observe(), run
 * when the call has ended, feeds its duration and outcome into the shared set.
 */
#include "pkg/cloudprovider/providers/gce/metrics.h"

#include <algorithm>
#include <map>
#include <vector>

#include "base/strings/text.h"

namespace unicorv::pkg::cloudprovider::gce {

namespace m = ::unicorv::base::metrics;

const ApiCallMetrics& Metrics() {
  // Allocated once and never freed, so the set stays usable while other statics are destroyed at
  // exit. Initialising a local static is thread-safe.
  static const ApiCallMetrics* metrics = [] {
    auto* a = new ApiCallMetrics;
    a->latency = m::NewHistogramVec(
        {.Name = "cloudprovider_gce_api_request_duration_seconds", .Help = "Latency of a GCE API call"}, {},
        {"request", "region", "zone"});
    a->errors = m::NewCounterVec(
        {.Name = "cloudprovider_gce_api_request_errors", .Help = "Number of errors for an API call"},
        {"request", "region", "zone"});
    a->token_requests =
        m::NewCounter({.Name = "get_token_count", .Help = "Counter of total Token() requests to the alternate token source"});
    a->token_failures = m::NewCounter(
        {.Name = "get_token_fail_count", .Help = "Counter of failed Token() requests to the alternate token source"});
    auto& r = m::DefaultRegistry();
    (void)r.Register(a->latency);
    (void)r.Register(a->errors);
    (void)r.Register(a->token_requests);
    (void)r.Register(a->token_failures);
    return a;
  }();
  return *metrics;
}

base::Status MetricContext::Observe(const base::Status& err) const {
  const auto& metrics = Metrics();
  // Seconds as a double, so 250 ms is recorded as 0.25. The clock is not stopped: observing one
  // context twice adds two samples, both measured from its creation. The label values must keep
  // the order declared in Metrics().
  metrics.latency->WithLabelValues({request_, region_, zone_})
      ->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  if (!err.ok()) metrics.errors->WithLabelValues({request_, region_, zone_})->Inc();
  return err;
}

namespace {

// A collection of the compute API to the prefix of its requests.
const std::map<std::string, std::string>& Prefixes() {
  static const auto* p = new std::map<std::string, std::string>{
      {"addresses", "address_"},          {"backendServices", "backendservice_"},
      {"sslCertificates", "cert_"},       {"clusters", "clusters_"},
      {"disks", "disk_"},                 {"firewalls", "firewall_"},
      {"forwardingRules", "forwardingrule_"}, {"httpHealthChecks", "healthcheck_"},
      {"healthChecks", "healthcheck_"},   {"httpsHealthChecks", "healthcheck_"},   {"instanceGroups", "instancegroup_"},
      {"instances", "instances_"},        {"routes", "routes_"},
      {"targetPools", "targetpool_"},     {"targetHttpProxies", "targetproxy_"},
      {"targetHttpsProxies", "targetproxy_"}, {"urlMaps", "urlmap_"},
      {"zones", "zones_"}};
  return *p;
}

std::string Lower(std::string s) {
  // tolower() is undefined for the negative values a plain char may hold, hence the unsigned char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The request word of a verb on one resource.
std::string VerbWord(const std::string& verb) {
  static const auto* words = new std::map<std::string, std::string>{
      {"attachDisk", "attach"},
      {"detachDisk", "detach"},
      {"addInstance", "add_instances"},
      {"addInstances", "add_instances"},
      {"removeInstance", "remove_instances"},
      {"removeInstances", "remove_instances"},
      {"listInstances", "list_instances"},
      {"setNamedPorts", "set_namedports"},
      {"setTarget", "set_proxy"},
      {"setUrlMap", "set_url_map"},
      {"setSslCertificates", "set_ssl_cert"},
      {"getHealth", "get_health"}};
  auto it = words->find(verb);
  // A verb missing from the table is only lowercased: setLabels becomes setlabels.
  return it == words->end() ? Lower(verb) : it->second;
}

}  // namespace

MetricContext ContextFor(std::string_view method, const std::string& url) {
  std::string path = url.substr(0, url.find('?'));
  // 10 is the length of "/projects/", so what remains starts with the project.
  if (auto p = path.find("/projects/"); p != std::string::npos) path = path.substr(p + 10);
  std::vector<std::string> parts;
  for (auto piece : base::strings::Split(path, '/')) {
    if (!piece.empty()) parts.emplace_back(piece);
  }
  // parts[0] is the project; then "zones"/"regions"/"global" and the rest.
  std::string region = kNotApplicable, zone = kNotApplicable;
  size_t i = 1;
  bool global = false;
  // Something must follow the zone's name: p/zones/z/instances/i gives zone z and the collection
  // at index 3, while p/zones and p/zones/z fall through with "zones" itself as the collection.
  if (i + 1 < parts.size() && parts[i] == "zones" && parts.size() > i + 2) {
    zone = parts[i + 1];
    i += 2;
  } else if (i + 1 < parts.size() && parts[i] == "regions" && parts.size() > i + 2) {
    region = parts[i + 1];
    i += 2;
  } else if (i < parts.size() && parts[i] == "global") {
    global = true;
    ++i;
  } else if (i + 1 < parts.size() && parts[i] == "regions") {
    region = parts[i + 1];  // the region itself: its zones
    return MetricContext("zones_get", region, zone);
  }
  // The project's own verb: its common metadata holds the SSH keys.
  if (parts.size() == 2 && parts[1] == "setCommonInstanceMetadata") {
    return MetricContext("instances_add_ssh_key", kNotApplicable, "");
  }
  // No part is left to name a collection, as with p/global: a GET becomes unknown_get.
  if (i >= parts.size()) return MetricContext("unknown_" + Lower(std::string(method)), region, zone);
  const std::string& collection = parts[i];
  auto prefix = Prefixes().find(collection);
  // A collection without an entry is its own prefix: a GET of p/global/networks counts as
  // networks_list.
  std::string what = prefix == Prefixes().end() ? collection + "_" : prefix->second;
  std::string op;
  // For p/zones/z/instances/i/attachDisk this is 2, a name and a verb, and a POST counts as
  // disk_attach. With fewer parts the HTTP method alone picks the word.
  const size_t rest = parts.size() - i - 1;  // after the collection
  if (method == "GET") {
    op = rest > 0 ? "get" : collection == "routes" ? "list_page" : collection == "clusters" ? "list_zone" : "list";
  } else if (method == "DELETE") {
    op = "delete";
  } else if (rest >= 2) {
    op = VerbWord(parts.back());
    // Attaching and detaching count as the disk's calls.
    if (parts.back() == "attachDisk" || parts.back() == "detachDisk") what = "disk_";
  } else {
    op = method == "POST" ? "create" : method == "PUT" ? "update" : Lower(std::string(method));
  }
  // The legacy health checks, and the global kinds that carry a region label.
  if (collection == "httpHealthChecks" || collection == "httpsHealthChecks") op += "_legacy";
  if (global && (collection == "addresses" || collection == "backendServices" || collection == "forwardingRules")) {
    region.clear();
  }
  return MetricContext(what + op, region, zone);
}

}  // namespace unicorv::pkg::cloudprovider::gce
