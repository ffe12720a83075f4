// Turns current metric values into a proposed replica count. Pods that are
// not ready, or ready without a metric yet, are counted so that a proposal
// neither overshoots a scale-up nor undershoots a scale-down; a change
// within a tolerance of 10% keeps the current count.
//
// Thread safety: no mutable state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/api/v1/types.h"
#include "pkg/controller/podautoscaler/metrics/metrics_client.h"

namespace unicorv::pkg::controller::podautoscaler {

namespace v1 = ::unicorv::pkg::api::v1;
using metrics::Error;
using metrics::metav1::Time;

inline constexpr double kTolerance = 0.1;

// The pods a selector picks in a namespace.
class PodLister {
 public:
  virtual ~PodLister() = default;
  virtual std::pair<std::vector<v1::Pod>, Error> List(const std::string& ns,
                                                      const machinery::labels::Selector& sel) = 0;
};
std::shared_ptr<PodLister> NewPodLister(std::shared_ptr<client::corvane::Clientset> cs);

struct ResourceReplicas {
  int32_t replicas = 0;
  int32_t utilization = 0;  // percent of the requests
  int64_t raw_average = 0;  // thousandths
  Time timestamp;
};
struct PlainReplicas {
  int32_t replicas = 0;
  int64_t average = 0;  // thousandths (the object's value for object metrics)
  Time timestamp;
};

class ReplicaCalculator {
 public:
  ReplicaCalculator(std::shared_ptr<metrics::MetricsClient> metrics, std::shared_ptr<PodLister> pods)
      : metrics_(std::move(metrics)), pods_(std::move(pods)) {}

  std::pair<ResourceReplicas, Error> GetResourceReplicas(int32_t current, int32_t target_utilization,
                                                         const std::string& resource, const std::string& ns,
                                                         const machinery::labels::Selector& sel);
  std::pair<PlainReplicas, Error> GetRawResourceReplicas(int32_t current, int64_t target, const std::string& resource,
                                                         const std::string& ns, const machinery::labels::Selector& sel);
  std::pair<PlainReplicas, Error> GetMetricReplicas(int32_t current, int64_t target, const std::string& metric,
                                                    const std::string& ns, const machinery::labels::Selector& sel);
  std::pair<PlainReplicas, Error> GetObjectMetricReplicas(int32_t current, int64_t target, const std::string& metric,
                                                          const std::string& ns, const metrics::ObjectReference& ref);

 private:
  std::pair<PlainReplicas, Error> CalcPlainMetricReplicas(metrics::PodMetricsInfo m, int32_t current, int64_t target,
                                                          const std::string& ns, const machinery::labels::Selector& sel);

  std::shared_ptr<metrics::MetricsClient> metrics_;
  std::shared_ptr<PodLister> pods_;
};

// (usage ratio, utilization percent, raw average) of the entries with a request.
struct UtilizationRatio {
  double ratio = 0;
  int32_t utilization = 0;
  int64_t raw_average = 0;
};
base::Result<UtilizationRatio> GetResourceUtilizationRatio(const metrics::PodMetricsInfo& m,
                                                           const std::map<std::string, int64_t>& requests,
                                                           int32_t target_utilization);
// (usage ratio, average); `m` must not be empty.
std::pair<double, int64_t> GetMetricUtilizationRatio(const metrics::PodMetricsInfo& m, int64_t target);

}  // namespace unicorv::pkg::controller::podautoscaler
