// The typed client of the resource metrics API (group "metrics", version
// "v1alpha1"): node metrics at cluster scope and pod metrics by namespace.
// The API server does not serve these itself; a metrics server registered
// with the aggregator does.
//
// Thread safety: stateless besides the REST client, which threads may share.
#pragma once

#include <memory>
#include <string>

#include "client/rest/config.h"
#include "machinery/labels/labels.h"
#include "machinery/util/errors/errors.h"
#include "machinery/watch/watch.h"
#include "metrics/pkg/apis/metrics/types.h"

namespace unicorv::metrics::pkg::client::clientset_generated::metrics::v1alpha1 {

namespace api = ::unicorv::metrics::pkg::apis::metrics;
using Error = ::unicorv::machinery::util::errors::Error;

class NodeMetricsInterface {
 public:
  virtual ~NodeMetricsInterface() = default;
  virtual std::pair<api::NodeMetrics, Error> Get(const std::string& name) = 0;
  virtual std::pair<api::NodeMetricsList, Error> List(const machinery::labels::Selector& selector) = 0;
  virtual std::pair<std::shared_ptr<machinery::watch::Interface>, Error> Watch(
      const machinery::labels::Selector& selector) = 0;
};

class PodMetricsInterface {
 public:
  virtual ~PodMetricsInterface() = default;
  virtual std::pair<api::PodMetrics, Error> Get(const std::string& name) = 0;
  virtual std::pair<api::PodMetricsList, Error> List(const machinery::labels::Selector& selector) = 0;
  virtual std::pair<std::shared_ptr<machinery::watch::Interface>, Error> Watch(
      const machinery::labels::Selector& selector) = 0;
};

// The pod metrics of a namespace (all namespaces for "").
class PodMetricsesGetter {
 public:
  virtual ~PodMetricsesGetter() = default;
  virtual std::unique_ptr<PodMetricsInterface> PodMetricses(const std::string& ns) = 0;
};

class MetricsV1alpha1Client final : public PodMetricsesGetter {
 public:
  explicit MetricsV1alpha1Client(std::shared_ptr<::unicorv::client::rest::RESTClient> rc) : rc_(std::move(rc)) {}
  std::unique_ptr<NodeMetricsInterface> NodeMetricses();
  std::unique_ptr<PodMetricsInterface> PodMetricses(const std::string& ns) override;
  const std::shared_ptr<::unicorv::client::rest::RESTClient>& RESTClient() const { return rc_; }

 private:
  std::shared_ptr<::unicorv::client::rest::RESTClient> rc_;
};

// The group version, "/apis", the client's own scheme (the metrics kinds,
// decoded as they are) and the default user agent when none is set; the
// content type and limits stay the caller's.
base::Result<std::shared_ptr<MetricsV1alpha1Client>> NewForConfig(const ::unicorv::client::rest::Config& config);

}  // namespace unicorv::metrics::pkg::client::clientset_generated::metrics::v1alpha1
