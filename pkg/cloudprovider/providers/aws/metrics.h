// The EC2 calls' latency and errors, process-wide and shared by every
// provider record: "cloudprovider_aws_api_request_duration_seconds" and
// "cloudprovider_aws_api_request_errors", labelled by the operation
// ("describe_instance", "attach_volume", ...).
#pragma once

#include <memory>
#include <string>

#include "base/metrics/metrics.h"
#include "base/status.h"

namespace unicorv::pkg::cloudprovider::aws {

struct ApiMetrics {
  std::shared_ptr<base::metrics::HistogramVec> duration;
  std::shared_ptr<base::metrics::CounterVec> errors;
};
// Made and registered with the default registry on first use.
const ApiMetrics& Metrics();

// The metric name of an EC2 action, "" for one that is not measured.
std::string MetricNameOf(const std::string& ec2_action);
// An error counts once; a success observes its latency.
void RecordAwsMetric(const std::string& name, double seconds, const base::Status& err);

}  // namespace unicorv::pkg::cloudprovider::aws
