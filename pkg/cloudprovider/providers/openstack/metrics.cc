/*
 * Keeps one process-wide pair of metrics for OpenStack API calls and records each finished
 * operation in one of them. The recorder reaches the pair through the accessor, so whichever is
 * called first creates and registers both metrics.
 */
#include "pkg/cloudprovider/providers/openstack/metrics.h"

namespace unicorv::pkg::cloudprovider::openstack {

namespace m = ::unicorv::base::metrics;

const ApiMetrics& Metrics() {
  // Initialisation of a function-local static runs once even with concurrent first callers. The
  // object is never deleted, so it stays usable during static destruction.
  static const ApiMetrics* metrics = [] {
    auto* a = new ApiMetrics;
    a->duration = m::NewHistogramVec({.Subsystem = "openstack",
                                      .Name = "cloudprovider_openstack_api_request_duration_seconds",
                                      .Help = "Latency of openstack api call"},
                                     {}, {"request"});
    a->errors = m::NewCounterVec({.Subsystem = "openstack",
                                  .Name = "cloudprovider_openstack_api_request_errors",
                                  .Help = "Cumulative number of openstack Api call errors"},
                                 {"request"});
    (void)m::DefaultRegistry().Register(a->duration);
    (void)m::DefaultRegistry().Register(a->errors);
    return a;
  }();
  return *metrics;
}

void RecordOpenstackOperationMetric(const std::string& operation, std::chrono::steady_clock::time_point start,
                                    const base::Status& err) {
  // A failed call leaves the histogram untouched, so latencies describe successes only.
  if (!err.ok()) {
    Metrics().errors->WithLabelValues({operation})->Inc();
    return;
  }
  Metrics().duration->WithLabelValues({operation})
      ->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace unicorv::pkg::cloudprovider::openstack
