// The REST metrics client: resource metrics from the resource metrics API,
// per-pod and object metrics from the custom metrics API.
#include <fmt/format.h>

#include "base/log.h"
#include "machinery/runtime/schema/group_version.h"
#include "pkg/controller/podautoscaler/metrics/metrics_client.h"

namespace unicorv::pkg::controller::podautoscaler::metrics {

namespace {

namespace resource_client = ::unicorv::metrics::pkg::client::clientset_generated::metrics::v1alpha1;
namespace custom = ::unicorv::metrics::pkg::client::custom_metrics;
namespace schema = ::unicorv::machinery::runtime::schema;

// Wraps a message with code kUnknown. The code of an error folded into the text is not carried
// over, so callers can tell failures apart only by their wording.
Error Errorf(std::string text) { return Error(base::Status(base::Code::kUnknown, std::move(text))); }

// Resource metrics from the resource metrics API.
class ResourceMetricsClient {
 public:
  explicit ResourceMetricsClient(std::shared_ptr<resource_client::PodMetricsesGetter> client)
      : client_(std::move(client)) {}

  // Adds up the usage of a pod's containers in thousandths, so containers at 100 and 250 give the
  // pod 350. A pod whose usage is not fully known is left out of the map rather than entered with
  // a low number, and the replica calculator then treats a ready one as missing.
  std::tuple<PodMetricsInfo, metav1::Time, Error> GetResourceMetric(const std::string& resource,
                                                                    const std::string& ns,
                                                                    const machinery::labels::Selector& sel) const {
    auto [list, err] = client_->PodMetricses(ns)->List(sel);
    if (err) return {{}, {}, Errorf("unable to fetch metrics from API: " + err.Text())};
    // An empty list has to stop here, because the timestamp below is read from the front item.
    if (list.Items.empty()) return {{}, {}, Errorf("no metrics returned from gaugery")};
    PodMetricsInfo out;
    for (const auto& m : list.Items) {
      // Without this skip the pod would be entered with a sum of 0 and look idle instead of
      // unmeasured.
      if (m.Containers.empty()) continue;
      int64_t sum = 0;
      bool missing = false;
      for (const auto& c : m.Containers) {
        auto it = c.Usage.find(resource);
        if (it == c.Usage.end()) {
          UNICORV_V(2)("missing resource metric {} for container {} in pod {}/{}", resource, c.Name, ns,
                       m.ObjectMeta.Name);
          // One container without the resource discards the whole pod. With 300 from one container
          // and nothing from the next, an entry of 300 would understate the pod's use.
          missing = true;
          break;
        }
        sum += it->second.MilliValue();
      }
      if (!missing) out[m.ObjectMeta.Name] = sum;
    }
    // The map can be empty here with no error, when no listed pod had complete usage, so callers
    // must check for that themselves. The timestamp is the first item's, whether or not that pod
    // made it into the map.
    return {std::move(out), list.Items.front().Timestamp, {}};
  }

 private:
  std::shared_ptr<resource_client::PodMetricsesGetter> client_;
};

// Per-pod and object metrics from the custom metrics API.
class CustomMetricsClient {
 public:
  explicit CustomMetricsClient(std::shared_ptr<custom::CustomMetricsClient> client) : client_(std::move(client)) {}

  // Unlike resource metrics, the API gives one value per pod, so nothing is summed. The empty
  // group in the kind below is the core API group, where Pod lives.
  std::tuple<PodMetricsInfo, metav1::Time, Error> GetRawMetric(const std::string& metric, const std::string& ns,
                                                               const machinery::labels::Selector& sel) const {
    auto [list, err] = client_->NamespacedMetrics(ns)->GetForObjects({"", "Pod"}, sel, metric);
    if (err) return {{}, {}, Errorf("unable to fetch metrics from API: " + err.Text())};
    if (list.Items.empty()) return {{}, {}, Errorf("no metrics returned from custom metrics API")};
    PodMetricsInfo out;
    // If a pod name comes back twice, the later value replaces the earlier one.
    for (const auto& v : list.Items) out[v.DescribedObject.Name] = v.Value.MilliValue();
    return {std::move(out), list.Items.front().Timestamp, {}};
  }

  // Reads one value for a single object, in thousandths, choosing the root-scoped or the
  // namespaced client by the object's kind.
  std::tuple<int64_t, metav1::Time, Error> GetObjectMetric(const std::string& metric, const std::string& ns,
                                                           const ObjectReference& ref) const {
    schema::GroupKind kind{"", ref.Kind};
    // A version that does not parse is not an error: the group stays empty and the lookup goes on
    // as for a core kind.
    if (auto gv = schema::ParseGroupVersion(ref.APIVersion); gv.ok()) kind.Group = gv->Group;
    std::pair<custom::api::MetricValue, Error> r;
    // Both tests matter, since a kind called Namespace in another group is looked up by its own
    // name like other objects. For the core kind ref.Name is not used.
    if (kind.Kind == "Namespace" && kind.Group.empty()) {
      // A namespace's metrics are the autoscaler's own namespace's.
      r = client_->RootScopedMetrics()->GetForObject(kind, ns, metric);
    } else {
      r = client_->NamespacedMetrics(ns)->GetForObject(kind, ref.Name, metric);
    }
    if (r.second) return {0, {}, Errorf("unable to fetch metrics from API: " + r.second.Text())};
    return {r.first.Value.MilliValue(), r.first.Timestamp, {}};
  }

 private:
  std::shared_ptr<custom::CustomMetricsClient> client_;
};

// The pair: resource metrics from the first, raw and object metrics from
// the second.
class RESTMetricsClient final : public MetricsClient {
 public:
  RESTMetricsClient(std::shared_ptr<resource_client::PodMetricsesGetter> resource,
                    std::shared_ptr<custom::CustomMetricsClient> custom)
      : resource_(std::move(resource)), custom_(std::move(custom)) {}

  std::tuple<PodMetricsInfo, metav1::Time, Error> GetResourceMetric(const std::string& resource,
                                                                    const std::string& ns,
                                                                    const machinery::labels::Selector& sel) override {
    return resource_.GetResourceMetric(resource, ns, sel);
  }
  std::tuple<PodMetricsInfo, metav1::Time, Error> GetRawMetric(const std::string& metric, const std::string& ns,
                                                               const machinery::labels::Selector& sel) override {
    return custom_.GetRawMetric(metric, ns, sel);
  }
  std::tuple<int64_t, metav1::Time, Error> GetObjectMetric(const std::string& metric, const std::string& ns,
                                                           const ObjectReference& ref) override {
    return custom_.GetObjectMetric(metric, ns, ref);
  }

 private:
  // Both halves are held by value and own only a shared pointer to their API client, so the
  // clients live at least as long as this object.
  ResourceMetricsClient resource_;
  CustomMetricsClient custom_;
};

}  // namespace

// The concrete class is local to this file, so callers get it only through this function and see
// just the MetricsClient interface.
std::shared_ptr<MetricsClient> NewRESTMetricsClient(std::shared_ptr<resource_client::PodMetricsesGetter> resource,
                                                    std::shared_ptr<custom::CustomMetricsClient> custom) {
  return std::make_shared<RESTMetricsClient>(std::move(resource), std::move(custom));
}

}  // namespace unicorv::pkg::controller::podautoscaler::metrics
