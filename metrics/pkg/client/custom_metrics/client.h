// The client of the custom metrics API: the value of a named metric for one
// object or for the objects a label selector picks, in a namespace or at
// cluster scope, read as a metric value list.
//
//   auto c = NewForConfig(config);
//   auto [list, err] = (*c)->NamespacedMetrics("default")->GetForObjects({"", "Pod"}, sel, "qps");
//
// Thread safety: stateless besides the REST client, which threads may share.
#pragma once

#include <memory>
#include <string>

#include "client/rest/config.h"
#include "machinery/labels/labels.h"
#include "machinery/runtime/schema/group_version.h"
#include "machinery/util/errors/errors.h"
#include "metrics/pkg/apis/custom_metrics/types.h"

namespace unicorv::metrics::pkg::client::custom_metrics {

namespace api = ::unicorv::metrics::pkg::apis::custom_metrics;
using Error = ::unicorv::machinery::util::errors::Error;
using GroupKind = ::unicorv::machinery::runtime::schema::GroupKind;

inline constexpr char kVersion[] = "v1alpha1";

class MetricsInterface {
 public:
  virtual ~MetricsInterface() = default;
  // Exactly one value, else an error.
  virtual std::pair<api::MetricValue, Error> GetForObject(const GroupKind& kind, const std::string& name,
                                                          const std::string& metric) = 0;
  virtual std::pair<api::MetricValueList, Error> GetForObjects(const GroupKind& kind,
                                                               const machinery::labels::Selector& selector,
                                                               const std::string& metric) = 0;
};

class CustomMetricsClient {
 public:
  virtual ~CustomMetricsClient() = default;
  virtual std::unique_ptr<MetricsInterface> NamespacedMetrics(const std::string& ns) = 0;
  virtual std::unique_ptr<MetricsInterface> RootScopedMetrics() = 0;
};

// The caller's configuration is copied, never changed.
base::Result<std::shared_ptr<CustomMetricsClient>> NewForConfig(const ::unicorv::client::rest::Config& config);

// "pods" for Pod, "deployments.extensions" for Deployment of "extensions".
std::string QualResourceForKind(const GroupKind& kind);

}  // namespace unicorv::metrics::pkg::client::custom_metrics
