// The block-storage and attachment calls' latency and errors, process-wide:
// "openstack_cloudprovider_openstack_api_request_duration_seconds" and
// "openstack_cloudprovider_openstack_api_request_errors", labelled by the
// operation ("get_v2_volume", "attach_disk", ...).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/metrics/metrics.h"
#include "base/status.h"

namespace unicorv::pkg::cloudprovider::openstack {

struct ApiMetrics {
  std::shared_ptr<base::metrics::HistogramVec> duration;
  std::shared_ptr<base::metrics::CounterVec> errors;
};
// Made and registered with the default registry on first use.
const ApiMetrics& Metrics();

// An error counts once; a success observes the seconds since `start`.
void RecordOpenstackOperationMetric(const std::string& operation, std::chrono::steady_clock::time_point start,
                                    const base::Status& err);

}  // namespace unicorv::pkg::cloudprovider::openstack
