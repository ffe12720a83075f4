// The provider's latency and error metrics: one pair of vectors for single
// vCenter calls (label "request") and one for whole operations (label
// "operation"). A recorded outcome counts either an error or a latency.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/metrics/metrics.h"
#include "base/status.h"
#include "pkg/volume/vsphere_volume/vsphere_volume.h"

namespace unicorv::pkg::cloudprovider::vsphere {

struct MetricVecs {
  std::shared_ptr<base::metrics::HistogramVec> api_duration;
  std::shared_ptr<base::metrics::CounterVec> api_errors;
  std::shared_ptr<base::metrics::HistogramVec> operation_duration;
  std::shared_ptr<base::metrics::CounterVec> operation_errors;
};
// Made on first use; recording works whether or not they are registered.
const MetricVecs& Metrics();
// Puts the four vectors into the process registry; twice is fatal.
void RegisterMetrics();

// Seconds from `start` to `now`; an unset start gives 0.
double TimeTaken(base::clock::SteadyTime start, base::clock::SteadyTime now);
// "CreateVolume", "DeleteVolume", "AttachVolume" and "DetachVolume" are
// vCenter calls; every other name is an operation.
void RecordMetric(std::string_view name, double seconds, const base::Status& err);
// The creation's operation name, after what the request asked for.
std::string CreateVolumeMetricName(const volume::vsphere_volume::VSphereVolumeOptions& o);

}  // namespace unicorv::pkg::cloudprovider::vsphere
