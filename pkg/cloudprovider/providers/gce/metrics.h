// The GCE provider's process-wide metrics: every compute and cluster call's
// latency and errors ("cloudprovider_gce_api_request_duration_seconds",
// "cloudprovider_gce_api_request_errors", labelled request, region, zone),
// and the alternate token source's requests and failures
// ("get_token_count", "get_token_fail_count").
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/metrics/metrics.h"
#include "base/status.h"

namespace unicorv::pkg::cloudprovider::gce {

inline constexpr char kNotApplicable[] = "<n/a>";

struct ApiCallMetrics {
  std::shared_ptr<base::metrics::HistogramVec> latency;
  std::shared_ptr<base::metrics::CounterVec> errors;
  std::shared_ptr<base::metrics::Counter> token_requests, token_failures;
};
// Made and registered with the default registry on first use; Register()
// makes them at start-up.
const ApiCallMetrics& Metrics();

// One call's labels and start.
class MetricContext {
 public:
  MetricContext(std::string request, std::string region, std::string zone)
      : start_(std::chrono::steady_clock::now()),
        request_(std::move(request)), region_(std::move(region)), zone_(std::move(zone)) {}
  // One latency sample since the start; an error is counted too. Returns `err`.
  base::Status Observe(const base::Status& err) const;
  const std::string& request() const { return request_; }
  const std::string& region() const { return region_; }
  const std::string& zone() const { return zone_; }

 private:
  std::chrono::steady_clock::time_point start_;
  std::string request_, region_, zone_;
};

// The context of a compute call, from its method and the path below
// "/compute/v1/projects/<project>/" (or a cluster API path): the resource
// names the request prefix ("disk_", "instances_", "targetpool_", ...), the
// method and the path its operation ("get", "list", "create", "update",
// "delete", or the action's word such as "add_instances"; "_legacy" after it
// for the legacy health checks); the region or zone comes from the path,
// "<n/a>" where none applies, and the global addresses, backend services and
// forwarding rules carry an empty region.
MetricContext ContextFor(std::string_view method, const std::string& url);

}  // namespace unicorv::pkg::cloudprovider::gce
