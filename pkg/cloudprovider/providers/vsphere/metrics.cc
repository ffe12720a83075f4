/*
 * Keeps the provider's four metric vectors and decides which one an outcome goes to. Metrics()
 * builds them once for the process, RegisterMetrics() exposes them, and RecordMetric() picks a
 * vector by call name and outcome. Callers take a duration from TimeTaken() and, for creations, a
 * name from CreateVolumeMetricName().
 */
#include "pkg/cloudprovider/providers/vsphere/metrics.h"

namespace unicorv::pkg::cloudprovider::vsphere {

namespace m = ::unicorv::base::metrics;

const MetricVecs& Metrics() {
  // Built under the language's thread-safe static initialisation and never freed, so recording
  // still works while other statics are destroyed at exit.
  static const MetricVecs* vecs = [] {
    auto* v = new MetricVecs;
    v->api_duration = m::NewHistogramVec(
        {.Name = "cloudprovider_vsphere_api_request_duration_seconds", .Help = "Latency of vsphere api call"}, {},
        {"request"});
    v->api_errors =
        m::NewCounterVec({.Name = "cloudprovider_vsphere_api_request_errors", .Help = "vsphere Api errors"}, {"request"});
    v->operation_duration = m::NewHistogramVec(
        {.Name = "cloudprovider_vsphere_operation_duration_seconds", .Help = "Latency of vsphere operation call"}, {},
        {"operation"});
    v->operation_errors = m::NewCounterVec(
        {.Name = "cloudprovider_vsphere_operation_errors", .Help = "vsphere operation errors"}, {"operation"});
    return v;
  }();
  return *vecs;
}

void RegisterMetrics() {
  const MetricVecs& v = Metrics();
  auto& r = m::DefaultRegistry();
  r.MustRegister(v.api_duration);
  r.MustRegister(v.api_errors);
  r.MustRegister(v.operation_duration);
  r.MustRegister(v.operation_errors);
}

double TimeTaken(base::clock::SteadyTime start, base::clock::SteadyTime now) {
  if (start == base::clock::SteadyTime{}) return 0;
  return std::chrono::duration<double>(now - start).count();
}

void RecordMetric(std::string_view name, double seconds, const base::Status& err) {
  const MetricVecs& v = Metrics();
  // The match is exact: "AttachVolume" goes to the api pair, "AttachVolumeOperation" to the
  // operation pair.
  const bool api = name == "CreateVolume" || name == "DeleteVolume" || name == "AttachVolume" || name == "DetachVolume";
  const std::vector<std::string> label{std::string(name)};
  // On an error `seconds` is dropped, so failed calls do not distort the latencies.
  if (!err.ok()) {
    (api ? v.api_errors : v.operation_errors)->WithLabelValues(label)->Inc();
  } else {
    (api ? v.api_duration : v.operation_duration)->WithLabelValues(label)->Observe(seconds);
  }
}

std::string CreateVolumeMetricName(const volume::vsphere_volume::VSphereVolumeOptions& o) {
  // The policy name is tested first, so a request with both a policy and VSAN data counts as a
  // policy creation.
  if (!o.StoragePolicyName.empty()) return "CreateVolumeWithPolicyOperation";
  if (!o.VSANStorageProfileData.empty()) return "CreateVolumeWithRawVSANPolicyOperation";
  return "CreateVolumeOperation";
}

}  // namespace unicorv::pkg::cloudprovider::vsphere
