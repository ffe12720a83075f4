/*
 * Turns a kind, an object name and a metric name into one GET and reads the reply as a metric
 * value list. The client hands out namespaced or root-scoped views that share its REST client.
 * Both views name the resource with QualResourceForKind and send through Fetch; ExactlyOne then
 * reduces the list to a value for single-object calls. Request errors pass through unchanged,
 * while Errorf makes those found on this side.
 */
#include "metrics/pkg/client/custom_metrics/client.h"

#include <fmt/format.h>

#include "client/corvane/typed/resource_client.h"
#include "client/util/flowcontrol/throttle.h"
#include "machinery/api/meta/restmapper.h"

namespace unicorv::metrics::pkg::client::custom_metrics {

namespace {

namespace rest = ::unicorv::client::rest;
namespace schema = ::unicorv::machinery::runtime::schema;

Error Errorf(std::string text) { return Error(base::Status(base::Code::kUnknown, std::move(text))); }

// One GET under the group version, decoded as a metric value list.
std::pair<api::MetricValueList, Error> Fetch(const std::shared_ptr<rest::RESTClient>& rc, const std::string& ns,
                                             const std::string& resource, const std::string& name,
                                             const std::string& metric, const machinery::labels::Selector* selector) {
  auto req = rc->Get();
  if (!ns.empty()) req.Namespace(ns);
  // Pod "web-1" and metric "qps" give pods/web-1/qps. List calls pass "*" as the name and leave
  // the choice of objects to the selector.
  req.Resource(resource).Name(name).SubResource({metric});
  if (selector && !selector->Empty()) req.Param("labelSelector", selector->String());
  // Read by the serializer of the format the reply names.
  auto list = machinery::runtime::MakeObject(api::MetricValueList{});
  if (Error err = req.Do().Into(list)) return {{}, err};
  return {std::move(*list->As<api::MetricValueList>()), {}};
}

std::pair<api::MetricValue, Error> ExactlyOne(std::pair<api::MetricValueList, Error> r) {
  // Must come before the count: a failed request carries an empty list and would otherwise be
  // reported as zero results, hiding the real error.
  if (r.second) return {{}, r.second};
  // None and several are both errors, so the caller never gets one value picked silently out of
  // two.
  if (r.first.Items.size() != 1) {
    return {{}, Errorf(fmt::format("the custom metrics API server returned {} results when we asked for exactly one",
                                   r.first.Items.size()))};
  }
  return {std::move(r.first.Items[0]), {}};
}

class Namespaced final : public MetricsInterface {
 public:
  Namespaced(std::shared_ptr<rest::RESTClient> rc, std::string ns) : rc_(std::move(rc)), ns_(std::move(ns)) {}
  std::pair<api::MetricValue, Error> GetForObject(const GroupKind& kind, const std::string& name,
                                                  const std::string& metric) override {
    // The object is named in the path, so no selector is passed.
    return ExactlyOne(Fetch(rc_, ns_, QualResourceForKind(kind), name, metric, nullptr));
  }
  std::pair<api::MetricValueList, Error> GetForObjects(const GroupKind& kind,
                                                       const machinery::labels::Selector& selector,
                                                       const std::string& metric) override {
    return Fetch(rc_, ns_, QualResourceForKind(kind), "*", metric, &selector);
  }

 private:
  std::shared_ptr<rest::RESTClient> rc_;
  std::string ns_;
};

// The group counts too: a kind called Namespace in another group is handled like an ordinary
// resource.
bool IsNamespaceKind(const GroupKind& k) { return k.Kind == "Namespace" && k.Group.empty(); }

class RootScoped final : public MetricsInterface {
 public:
  explicit RootScoped(std::shared_ptr<rest::RESTClient> rc) : rc_(std::move(rc)) {}
  std::pair<api::MetricValue, Error> GetForObject(const GroupKind& kind, const std::string& name,
                                                  const std::string& metric) override {
    // Has to precede the general path, which for namespace "prod" and metric "qps" would ask for
    // namespaces/prod/qps instead of namespaces/prod/metrics/qps.
    if (IsNamespaceKind(kind)) return GetForNamespace(name, metric);
    return ExactlyOne(Fetch(rc_, "", QualResourceForKind(kind), name, metric, nullptr));
  }
  std::pair<api::MetricValueList, Error> GetForObjects(const GroupKind& kind,
                                                       const machinery::labels::Selector& selector,
                                                       const std::string& metric) override {
    // The path for namespace metrics has room for one namespace only, so this is refused without
    // sending a request.
    if (IsNamespaceKind(kind)) return {{}, Errorf("cannot fetch metrics for multiple namespaces at once")};
    return Fetch(rc_, "", QualResourceForKind(kind), "*", metric, &selector);
  }

 private:
  // A namespace's own metrics live under it: .../namespaces/<name>/metrics/<metric>.
  std::pair<api::MetricValue, Error> GetForNamespace(const std::string& name, const std::string& metric) {
    // The arguments shift by one role: the namespace's name goes in as the namespace, "metrics" as
    // the resource, the metric as the object name, and the metric slot stays empty.
    return ExactlyOne(Fetch(rc_, name, "metrics", metric, "", nullptr));
  }

  std::shared_ptr<rest::RESTClient> rc_;
};

class Client final : public CustomMetricsClient {
 public:
  explicit Client(std::shared_ptr<rest::RESTClient> rc) : rc_(std::move(rc)) {}
  std::unique_ptr<MetricsInterface> NamespacedMetrics(const std::string& ns) override {
    // The view holds the REST client by shared pointer, so it may outlive this client.
    return std::make_unique<Namespaced>(rc_, ns);
  }
  std::unique_ptr<MetricsInterface> RootScopedMetrics() override { return std::make_unique<RootScoped>(rc_); }

 private:
  std::shared_ptr<rest::RESTClient> rc_;
};

}  // namespace

std::string QualResourceForKind(const GroupKind& kind) {
  // The plural is guessed from the kind's spelling without asking the server. The version is left
  // blank because the result does not contain one.
  auto [plural, singular] = machinery::api::meta::UnsafeGuessKindToResource({kind.Group, "", kind.Kind});
  // Without this return the core group would yield "pods." with a trailing dot.
  if (kind.Group.empty()) return plural.Resource;
  return plural.Resource + "." + kind.Group;
}

base::Result<std::shared_ptr<CustomMetricsClient>> NewForConfig(const rest::Config& config) {
  rest::Config c = config;
  // A limiter supplied by the caller wins. Otherwise a positive QPS gets a token bucket here,
  // shared by the views of this client through its REST client; with a QPS of zero or less none is
  // made here.
  if (!c.RateLimiter && c.QPS > 0) {
    auto limiter = ::unicorv::client::util::flowcontrol::NewTokenBucketRateLimiter(c.QPS, c.Burst);
    if (!limiter.ok()) return limiter.status();
    c.RateLimiter = *limiter;
  }
  auto rc = ::unicorv::client::corvane::typed::NewGroupRESTClient(
      c, machinery::runtime::GroupVersion(apis::custom_metrics::kGroupName, kVersion));
  if (!rc.ok()) return rc.status();
  // Converted to the interface pointer that the result type holds.
  return std::shared_ptr<CustomMetricsClient>(std::make_shared<Client>(*rc));
}

}  // namespace unicorv::metrics::pkg::client::custom_metrics
