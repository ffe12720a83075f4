/*
 * Keeps one process-wide pair of latency and error metrics for EC2 calls. MetricNameOf gives the
 * label under which RecordAwsMetric files a call's outcome, and the first use of Metrics() creates
 * and registers the pair.
 */
#include "pkg/cloudprovider/providers/aws/metrics.h"

#include <map>

namespace unicorv::pkg::cloudprovider::aws {

namespace m = ::unicorv::base::metrics;

const ApiMetrics& Metrics() {
  // The static is initialised once even with concurrent first calls, and the object is not
  // deleted, so it can still be used while the process exits.
  static const ApiMetrics* metrics = [] {
    auto* a = new ApiMetrics;
    a->duration = m::NewHistogramVec(
        {.Name = "cloudprovider_aws_api_request_duration_seconds", .Help = "Latency of aws api call"}, {}, {"request"});
    a->errors = m::NewCounterVec({.Name = "cloudprovider_aws_api_request_errors", .Help = "AWS Api errors"}, {"request"});
    (void)m::DefaultRegistry().Register(a->duration);
    (void)m::DefaultRegistry().Register(a->errors);
    return a;
  }();
  return *metrics;
}

std::string MetricNameOf(const std::string& ec2_action) {
  static const auto* names = new std::map<std::string, std::string>{
      {"DescribeInstances", "describe_instance"}, {"DescribeVolumes", "describe_volume"},
      {"AttachVolume", "attach_volume"},          {"DetachVolume", "detach_volume"},
      {"CreateVolume", "create_volume"},          {"DeleteVolume", "delete_volume"},
      {"CreateTags", "create_tags"}};
  auto it = names->find(ec2_action);
  return it == names->end() ? "" : it->second;
}

void RecordAwsMetric(const std::string& name, double seconds, const base::Status& err) {
  // A failed call leaves the histogram alone, so quick refusals do not pull the latency down.
  if (!err.ok()) {
    Metrics().errors->WithLabelValues({name})->Inc();
    return;
  }
  Metrics().duration->WithLabelValues({name})->Observe(seconds);
}

}  // namespace unicorv::pkg::cloudprovider::aws
