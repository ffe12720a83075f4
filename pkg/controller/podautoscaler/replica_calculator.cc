/*
 * Compares measured usage with a target and scales a pod count by the ratio. For per-pod metrics
 * the values are fetched first, then the pods are listed and sorted by readiness, which also
 * removes unready pods from the usage map, so that step must come before a ratio is taken. If no
 * pod needs an assumed value, the first ratio decides; otherwise the map is filled in and a second
 * ratio confirms, shrinks or cancels the change. Object metrics skip the pods and scale the
 * current count directly. Usage values are in thousandths throughout.
 */
#include "pkg/controller/podautoscaler/replica_calculator.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <set>

#include "pkg/api/helper/helpers.h"

namespace unicorv::pkg::controller::podautoscaler {

namespace {

Error Errorf(std::string text) { return Error(base::Status(base::Code::kUnknown, std::move(text))); }

// The edges are not symmetric in floating point: 88% against 80% gives 1.1, whose distance from
// 1.0 comes out just above 0.1 and counts as outside, while 72% gives 0.9, which comes out just
// below and counts as inside.
bool WithinTolerance(double r) { return std::fabs(1.0 - r) <= kTolerance; }

class ClientsetPodLister final : public PodLister {
 public:
  explicit ClientsetPodLister(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  // The selector is sent as text, so the API server does the filtering. The list is handed back
  // along with the error, so callers must look at the error before using the pods.
  std::pair<std::vector<v1::Pod>, Error> List(const std::string& ns, const machinery::labels::Selector& sel) override {
    metrics::metav1::ListOptions opts;
    opts.LabelSelector = sel.String();
    auto [list, err] = cs_->CoreV1()->Pods(ns).List(opts);
    return {std::move(list.Items), err};
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

// The pods split by readiness against the metrics; unready pods' metrics
// are dropped.
struct PodSets {
  // The two sets never share a pod: unready ones are recorded whether or not they had a metric,
  // and missing holds only ready pods without one. The ready count covers just the pods that are
  // ready and measured.
  std::set<std::string> unready, missing;
  int ready = 0;
};
// Edits the caller's map as well as returning the split. With a ready and measured, b unready and
// measured, and c ready but unmeasured, the result is unready {b}, missing {c}, ready 1, and b is
// gone from the map.
PodSets Classify(const std::vector<v1::Pod>& pods, metrics::PodMetricsInfo* m) {
  PodSets s;
  for (const auto& p : pods) {
    const auto& name = p.ObjectMeta.Name;
    // Both conditions are needed: a Pending pod counts as unready even if its ready condition says
    // otherwise.
    if (p.Status.Phase != "Running" || !api::helper::IsPodReady(p)) {
      s.unready.insert(name);
      m->erase(name);
      continue;
    }
    if (!m->count(name)) {
      s.missing.insert(name);
      continue;
    }
    ++s.ready;
  }
  return s;
}

// A count past what 32 bits hold is the nearest one they hold.
int32_t Ceil(double v) {
  const double c = std::ceil(v);
  // The range is checked before the cast because converting an out-of-range double to int32_t is
  // undefined behaviour. The upper bound is 2^31, one past the largest value, hence >=; the lower
  // bound itself fits, hence a strict <.
  if (c >= 2147483648.0) return std::numeric_limits<int32_t>::max();
  if (c < -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(c);
}

}  // namespace

std::shared_ptr<PodLister> NewPodLister(std::shared_ptr<client::corvane::Clientset> cs) {
  return std::make_shared<ClientsetPodLister>(std::move(cs));
}

// Divides total usage by total requests, so large pods weigh more than small ones. Usage of 400,
// 450 and 500 against requests of 500 each gives 1350 * 100 / 1500 = 90%, a raw average of 450
// and, for a target of 80, a ratio of 1.125.
base::Result<UtilizationRatio> GetResourceUtilizationRatio(const metrics::PodMetricsInfo& m,
                                                           const std::map<std::string, int64_t>& requests,
                                                           int32_t target_utilization) {
  int64_t metric_sum = 0, request_sum = 0, count = 0;
  for (const auto& [pod, value] : m) {
    auto it = requests.find(pod);
    if (it == requests.end()) continue;
    metric_sum += value;
    request_sum += it->second;
    ++count;
  }
  // This also protects both divisions below: a nonzero sum means at least one pod matched, so
  // count is not 0 either.
  if (request_sum == 0) return base::Status(base::Code::kUnknown, "no metrics returned matched known pods");
  if (target_utilization <= 0) return base::InvalidArgument("the target utilization must be above 0");
  UtilizationRatio r;
  // The percentage is truncated before the ratio is formed, so the ratio moves in whole percent
  // steps: 999 of 1000 is 99%, not 99.9%.
  r.utilization = static_cast<int32_t>(metric_sum * 100 / request_sum);
  r.ratio = static_cast<double>(r.utilization) / target_utilization;
  r.raw_average = metric_sum / count;
  return r;
}

// The target must not be 0; the replica methods here reject targets of 0 or less before calling.
std::pair<double, int64_t> GetMetricUtilizationRatio(const metrics::PodMetricsInfo& m, int64_t target) {
  int64_t sum = 0;
  for (const auto& [pod, v] : m) sum += v;
  // The size is cast to a signed type so that the division stays signed; the fraction is dropped.
  int64_t average = m.empty() ? 0 : sum / static_cast<int64_t>(m.size());
  return {static_cast<double>(average) / static_cast<double>(target), average};
}

// Proposes a count from use as a percentage of requests. The utilization and raw average it
// reports come from the first pass over measured ready pods, even when assumed values decide the
// count.
std::pair<ResourceReplicas, Error> ReplicaCalculator::GetResourceReplicas(int32_t current, int32_t target_utilization,
                                                                          const std::string& resource,
                                                                          const std::string& ns,
                                                                          const machinery::labels::Selector& sel) {
  auto [m, timestamp, err] = metrics_->GetResourceMetric(resource, ns, sel);
  if (err) return {{}, Errorf(fmt::format("unable to get metrics for resource {}: {}", resource, err.Text()))};
  auto [pods, perr] = pods_->List(ns, sel);
  if (perr) return {{}, Errorf("unable to get pods while calculating replica count: " + perr.Text())};
  if (pods.empty()) return {{}, Errorf("no pods returned by selector while calculating replica count")};
  // Requests are gathered for all listed pods before readiness is considered, so one container
  // without a request fails the call even in an unready pod. The assumed values further down rely
  // on these entries.
  std::map<std::string, int64_t> requests;
  for (const auto& p : pods) {
    int64_t sum = 0;
    for (const auto& c : p.Spec.Containers) {
      auto it = c.Resources.Requests.find(resource);
      if (it == c.Resources.Requests.end()) {
        return {{}, Errorf(fmt::format("missing request for {} on container {} in pod {}/{}", resource, c.Name, ns,
                                       p.ObjectMeta.Name))};
      }
      sum += it->second.MilliValue();
    }
    requests[p.ObjectMeta.Name] = sum;
  }
  auto sets = Classify(pods, &m);
  if (m.empty()) return {{}, Errorf("did not receive metrics for any ready pods")};
  auto first = GetResourceUtilizationRatio(m, requests, target_utilization);
  if (!first.ok()) return {{}, Error(first.status())};
  // Starting from the current count lets the early returns below mean "no change".
  ResourceReplicas out{current, first->utilization, first->raw_average, timestamp};
  const double r = first->ratio;
  // Unready pods matter only when scaling up, where their capacity may still arrive; on a
  // scale-down they stay out of the sums.
  const bool rebalance = !sets.unready.empty() && r > 1.0;
  if (!rebalance && sets.missing.empty()) {
    // The multiplier is the number of measured ready pods, not the current count: 1.125 with 3
    // ready pods is 3.375, so 4.
    if (!WithinTolerance(r)) out.replicas = Ceil(r * sets.ready);
    return {out, {}};
  }
  // Missing pods: full use on a scale-down, none on a scale-up.
  if (r < 1.0) {
    // With a and b at 100, c missing and requests of 500, c is entered at 500: 700 of 1500 is 46%,
    // a ratio of 0.575, and times 3 pods that gives 2 instead of 1.
    for (const auto& name : sets.missing) m[name] = requests[name];
  } else if (r > 1.0) {
    for (const auto& name : sets.missing) m[name] = 0;
  }
  if (rebalance) {
    // One ready pod at 450 of 500 has a ratio of 1.125; an unready twin entered at 0 halves use to
    // 45%, which reverses the direction and cancels the scale-up.
    for (const auto& name : sets.unready) m[name] = 0;
  }
  auto second = GetResourceUtilizationRatio(m, requests, target_utilization);
  if (!second.ok()) return {{0, first->utilization, first->raw_average, timestamp}, Error(second.status())};
  const double r2 = second->ratio;
  // A correction that reverses the direction keeps the current count.
  if (WithinTolerance(r2) || (r < 1.0 && r2 > 1.0) || (r > 1.0 && r2 < 1.0)) return {out, {}};
  // The map now includes the assumed entries, so the multiplier matches the pods behind the second
  // ratio: 1000 and 0 against 500 each is 100%, and 1.25 times 2 gives 3.
  out.replicas = Ceil(r2 * static_cast<double>(m.size()));
  return {out, {}};
}

// Shared by the raw resource and custom metric paths. It takes the map by value because it edits
// it, and leaves the timestamp for the caller to set.
std::pair<PlainReplicas, Error> ReplicaCalculator::CalcPlainMetricReplicas(metrics::PodMetricsInfo m, int32_t current,
                                                                           int64_t target, const std::string& ns,
                                                                           const machinery::labels::Selector& sel) {
  if (target <= 0) return {{}, Errorf("the target value must be above 0")};
  auto [pods, perr] = pods_->List(ns, sel);
  if (perr) return {{}, Errorf("unable to get pods while calculating replica count: " + perr.Text())};
  if (pods.empty()) return {{}, Errorf("no pods returned by selector while calculating replica count")};
  auto sets = Classify(pods, &m);
  if (m.empty()) return {{}, Errorf("did not receive metrics for any ready pods")};
  auto [r, average] = GetMetricUtilizationRatio(m, target);
  PlainReplicas out{current, average, {}};
  const bool rebalance = !sets.unready.empty() && r > 1.0;
  if (!rebalance && sets.missing.empty()) {
    if (!WithinTolerance(r)) out.replicas = Ceil(r * sets.ready);
    return {out, {}};
  }
  // Unlike the utilization path, a ratio of exactly 1.0 also enters missing pods at 0, so the
  // second ratio can fall below target and shrink the count.
  for (const auto& name : sets.missing) m[name] = r < 1.0 ? target : 0;
  if (rebalance) {
    for (const auto& name : sets.unready) m[name] = 0;
  }
  auto [r2, unused] = GetMetricUtilizationRatio(m, target);
  // With a target of 10000, one pod at 15000 and one missing, the ratio goes from 1.5 to 0.75, so
  // the current count stays.
  if (WithinTolerance(r2) || (r < 1.0 && r2 > 1.0) || (r > 1.0 && r2 < 1.0)) return {out, {}};
  out.replicas = Ceil(r2 * static_cast<double>(m.size()));
  return {out, {}};
}

std::pair<PlainReplicas, Error> ReplicaCalculator::GetRawResourceReplicas(int32_t current, int64_t target,
                                                                          const std::string& resource,
                                                                          const std::string& ns,
                                                                          const machinery::labels::Selector& sel) {
  auto [m, timestamp, err] = metrics_->GetResourceMetric(resource, ns, sel);
  if (err) return {{}, Errorf(fmt::format("unable to get metrics for resource {}: {}", resource, err.Text()))};
  auto [out, cerr] = CalcPlainMetricReplicas(std::move(m), current, target, ns, sel);
  // Set on failure too, so callers must check the error rather than the timestamp.
  out.timestamp = timestamp;
  return {out, cerr};
}

std::pair<PlainReplicas, Error> ReplicaCalculator::GetMetricReplicas(int32_t current, int64_t target,
                                                                     const std::string& metric, const std::string& ns,
                                                                     const machinery::labels::Selector& sel) {
  auto [m, timestamp, err] = metrics_->GetRawMetric(metric, ns, sel);
  if (err) return {{}, Errorf(fmt::format("unable to get metric {}: {}", metric, err.Text()))};
  auto [out, cerr] = CalcPlainMetricReplicas(std::move(m), current, target, ns, sel);
  out.timestamp = timestamp;
  return {out, cerr};
}

// One value stands for the whole workload, so no pods are listed and the current count is the
// multiplier: 300 against 100 with 2 replicas gives 6. A current count of 0 therefore stays 0.
std::pair<PlainReplicas, Error> ReplicaCalculator::GetObjectMetricReplicas(int32_t current, int64_t target,
                                                                           const std::string& metric,
                                                                           const std::string& ns,
                                                                           const metrics::ObjectReference& ref) {
  // The fetch comes before the target check, so if both fail the fetch error is the one reported.
  auto [value, timestamp, err] = metrics_->GetObjectMetric(metric, ns, ref);
  if (err) {
    return {{}, Errorf(fmt::format("unable to get metric {}: {} on {} {}/{}", metric, err.Text(), ref.Kind, ns,
                                   ref.Name))};
  }
  if (target <= 0) return {{}, Errorf("the target value must be above 0")};
  double r = static_cast<double>(value) / static_cast<double>(target);
  PlainReplicas out{current, value, timestamp};
  if (!WithinTolerance(r)) out.replicas = Ceil(r * current);
  return {out, {}};
}

}  // namespace unicorv::pkg::controller::podautoscaler
