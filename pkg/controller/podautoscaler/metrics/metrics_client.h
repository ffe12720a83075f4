// How the autoscaler reads metric values: one small interface and its two
// implementations. The monitoring-service client asks the cluster's
// monitoring service through the API server's service proxy; the REST client
// asks the resource metrics API and the custom metrics API.
//
// Thread safety: the clients hold no mutable state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "base/clock/clock.h"
#include "client/corvane/clientset.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/labels/labels.h"
#include "machinery/util/errors/errors.h"
#include "metrics/pkg/client/clientset_generated/metrics/v1alpha1/metrics_client.h"
#include "metrics/pkg/client/custom_metrics/client.h"
#include "pkg/apis/autoscaling/types.h"

namespace unicorv::metrics::pkg::apis::monitoring::v1 {
struct MetricResult;
}

namespace unicorv::pkg::controller::podautoscaler::metrics {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using Error = ::unicorv::machinery::util::errors::Error;
using ObjectReference = ::unicorv::pkg::apis::autoscaling::CrossVersionObjectReference;

// Pod name to a value in thousandths of the metric's unit; a pod without a
// usable value has no entry.
using PodMetricsInfo = std::map<std::string, int64_t>;

class MetricsClient {
 public:
  virtual ~MetricsClient() = default;
  // The value of a metric describing one object.
  virtual std::tuple<int64_t, metav1::Time, Error> GetObjectMetric(const std::string& metric, const std::string& ns,
                                                                   const ObjectReference& ref) = 0;
  // A per-pod custom metric of the selected pods.
  virtual std::tuple<PodMetricsInfo, metav1::Time, Error> GetRawMetric(const std::string& metric,
                                                                       const std::string& ns,
                                                                       const machinery::labels::Selector& sel) = 0;
  // The pods' total use of a resource ("cpu"), summed over their containers.
  virtual std::tuple<PodMetricsInfo, metav1::Time, Error> GetResourceMetric(const std::string& resource,
                                                                            const std::string& ns,
                                                                            const machinery::labels::Selector& sel) = 0;
};

// Through the API server's service proxy to <scheme>:<service>:<port> in `ns`.
std::shared_ptr<MetricsClient> NewGaugeryMetricsClient(std::shared_ptr<client::corvane::Clientset> cs,
                                                       std::string ns, std::string scheme, std::string service,
                                                       std::string port, base::clock::Clock* clock = nullptr);

// Resource metrics from the resource metrics API, the others from the
// custom metrics API.
std::shared_ptr<MetricsClient> NewRESTMetricsClient(
    std::shared_ptr<::unicorv::metrics::pkg::client::clientset_generated::metrics::v1alpha1::PodMetricsesGetter>
        resource,
    std::shared_ptr<::unicorv::metrics::pkg::client::custom_metrics::CustomMetricsClient> custom);

// The average of the points within `window` of the newest one, in
// thousandths; false when there are no points.
std::tuple<int64_t, metav1::Time, bool> CollapseTimeSamples(
    const ::unicorv::metrics::pkg::apis::monitoring::v1::MetricResult& result, base::clock::Duration window);

}  // namespace unicorv::pkg::controller::podautoscaler::metrics
