// The monitoring-service client: resource metrics and per-pod custom metrics
// read through the API server's service proxy.
#include <fmt/format.h>

#include "base/log.h"
#include "machinery/reflect/json.h"
#include "metrics/pkg/apis/metrics/types.h"
#include "metrics/pkg/apis/monitoring/v1/types.h"
#include "pkg/controller/podautoscaler/metrics/metrics_client.h"

namespace unicorv::pkg::controller::podautoscaler::metrics {

namespace {

namespace monitoring = ::unicorv::metrics::pkg::apis::monitoring::v1;
namespace resource_api = ::unicorv::metrics::pkg::apis::metrics;

// Every failure this client reports itself goes through here and carries kUnknown, so callers can
// tell failures apart by text alone.
Error Errorf(std::string text) { return Error(base::Status(base::Code::kUnknown, std::move(text))); }

// Splits nanoseconds since the epoch into whole seconds and a remainder: 1.5 s is 1500000000 ns
// and becomes Unix(1, 500000000).
metav1::Time FromClock(base::clock::Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return metav1::Time::Unix(ns / 1000000000, ns % 1000000000);
}

// Both working methods take one course: Proxy fetches a raw body, DecodeJson fills a typed list,
// and a loop reduces it to one number per pod. A failure at any step returns early with an empty
// map and a zero time.
class GaugeryMetricsClient final : public MetricsClient {
 public:
  // A null clock selects the real one. A clock passed in is kept as a bare pointer, so it must
  // outlive the client.
  GaugeryMetricsClient(std::shared_ptr<client::corvane::Clientset> cs, std::string ns, std::string scheme,
                       std::string service, std::string port, base::clock::Clock* clock)
      : cs_(std::move(cs)),
        ns_(std::move(ns)),
        scheme_(std::move(scheme)),
        service_(std::move(service)),
        port_(std::move(port)),
        clock_(clock ? clock : &base::clock::RealClock::Get()) {}

  std::tuple<int64_t, metav1::Time, Error> GetObjectMetric(const std::string&, const std::string&,
                                                           const ObjectReference&) override {
    return {0, {}, Errorf("object metrics are not yet supported")};
  }

  // Sums MilliValue over a pod's containers, so 100m and 150m of cpu give 250. The selector is
  // applied by the service, through the labelSelector parameter.
  std::tuple<PodMetricsInfo, metav1::Time, Error> GetResourceMetric(const std::string& resource,
                                                                    const std::string& ns,
                                                                    const machinery::labels::Selector& sel) override {
    auto [body, err] = Proxy(fmt::format("/apis/metrics/v1alpha1/namespaces/{}/pods", ns),
                             {{"labelSelector", sel.String()}});
    if (err) return {{}, {}, Errorf("failed to get pod resource metrics: " + err.Text())};
    UNICORV_V(4)("Gaugery metrics result: {}", body);
    resource_api::PodMetricsList list;
    if (auto s = machinery::reflect::DecodeJson(body, machinery::reflect::TypeOf<resource_api::PodMetricsList>(), &list);
        !s.ok()) {
      return {{}, {}, Errorf("failed to unmarshal gaugery response: " + s.message())};
    }
    // An empty reply is an error, but a reply whose pods are all skipped below is a success with
    // an empty map.
    if (list.Items.empty()) return {{}, {}, Errorf("no metrics returned from gaugery")};
    PodMetricsInfo out;
    for (const auto& m : list.Items) {
      // Without this a pod with no containers would be entered with a sum of 0, as if it were
      // idle.
      if (m.Containers.empty()) continue;
      int64_t sum = 0;
      bool missing = false;
      for (const auto& c : m.Containers) {
        auto it = c.Usage.find(resource);
        if (it == c.Usage.end()) {
          UNICORV_V(2)("missing resource metric {} for container {} in pod {}/{}", resource, c.Name, ns,
                       m.ObjectMeta.Name);
          // One container without the resource drops the whole pod, since a partial sum would
          // understate its use. The loop still goes on, so each such container is logged.
          missing = true;
          continue;
        }
        sum += it->second.MilliValue();
      }
      if (!missing) out[m.ObjectMeta.Name] = sum;
    }
    // The time is that of the first item listed, even if that pod was itself skipped.
    return {std::move(out), list.Items.front().Timestamp, {}};
  }

  // Needs two requests: the pod list turns the selector into names, then the model path asks for
  // the metric of exactly those names. Results carry no name that is read here, so they are
  // matched to pods by position.
  std::tuple<PodMetricsInfo, metav1::Time, Error> GetRawMetric(const std::string& metric, const std::string& ns,
                                                               const machinery::labels::Selector& sel) override {
    metav1::ListOptions opts;
    opts.LabelSelector = sel.String();
    auto [pods, err] = cs_->CoreV1()->Pods(ns).List(opts);
    if (err) return {{}, {}, Errorf("failed to get pod list while fetching metrics: " + err.Text())};
    if (pods.Items.empty()) return {{}, {}, Errorf("no pods matched the provided selector")};
    std::vector<std::string> names;
    // The order of names must stay as it is from here on: it sets the order in the path and is the
    // index used to read the results.
    for (const auto& p : pods.Items) names.push_back(p.ObjectMeta.Name);
    auto start = FromClock(clock_->Now() - std::chrono::minutes(5));
    auto [body, perr] = Proxy(fmt::format("/api/v1/model/namespaces/{}/pod-list/{}/metrics/{}", ns,
                                          fmt::join(names, ","), metric),
                              {{"start", start.FormatRFC3339()}});
    if (perr) return {{}, {}, Errorf("failed to get pod metrics: " + perr.Text())};
    monitoring::MetricResultList results;
    if (auto s = machinery::reflect::DecodeJson(body, machinery::reflect::TypeOf<monitoring::MetricResultList>(),
                                                &results);
        !s.ok()) {
      return {{}, {}, Errorf("failed to unmarshal gaugery response: " + s.message())};
    }
    UNICORV_V(4)("Gaugery metrics result: {}", body);
    // Guards the indexing below. A pod without points still needs its own, empty, result, or the
    // positions would no longer line up.
    if (results.Items.size() != names.size()) {
      return {{}, {}, Errorf(fmt::format("requested metrics for {} pods, got metrics for {}", names.size(),
                                         results.Items.size()))};
    }
    PodMetricsInfo out;
    std::optional<metav1::Time> earliest;
    for (size_t i = 0; i < names.size(); ++i) {
      auto [value, ts, ok] = CollapseTimeSamples(results.Items[i], std::chrono::minutes(1));
      // A pod without points gets no entry and does not affect the time.
      if (!ok) continue;
      out[names[i]] = value;
      // Keeps the oldest of the pods' newest times, so the reported time is no later than that of
      // any value in the map.
      if (!earliest || ts.Before(*earliest)) earliest = ts;
    }
    // If no pod had points, this is an empty map with a zero time and no error.
    return {std::move(out), earliest.value_or(metav1::Time{}), {}};
  }

 private:
  std::pair<std::string, Error> Proxy(const std::string& path, const std::map<std::string, std::string>& params) {
    return cs_->CoreV1()->Services(ns_).ProxyGet(scheme_, service_, port_, path, params).DoRaw();
  }

  std::shared_ptr<client::corvane::Clientset> cs_;
  std::string ns_, scheme_, service_, port_;
  base::clock::Clock* clock_;
};

}  // namespace

// Takes two passes: the first finds the newest point, the second averages the points close to it.
// The window hangs on the newest point and not on the clock, so old data still gives a value.
std::tuple<int64_t, metav1::Time, bool> CollapseTimeSamples(const monitoring::MetricResult& result,
                                                            base::clock::Duration window) {
  const monitoring::MetricPoint* newest = nullptr;
  for (const auto& p : result.Metrics) {
    if (!newest || newest->Timestamp.Before(p.Timestamp)) newest = &p;
  }
  if (!newest) return {0, {}, false};
  // The window is cut to whole seconds. From one second up the newest point falls within its own
  // window, so the counts divided by below are not zero.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(window).count();
  auto within = [&](const metav1::Time& t) {
    // t + window strictly after the newest time.
    auto shifted = metav1::Time::Unix(t.UnixSeconds() + secs, t.Nanos());
    // The comparison is strict: with a one-minute window and a newest point at 10:01:30, a point
    // at 10:00:30 is out.
    return newest->Timestamp.Before(shifted);
  };
  int64_t int_sum = 0, int_count = 0, float_count = 0;
  double float_sum = 0;
  for (const auto& p : result.Metrics) {
    if (!within(p.Timestamp)) continue;
    int_sum += static_cast<int64_t>(p.Value);
    ++int_count;
    // Points without a float are left out of the float average altogether, not counted as 0.
    if (p.FloatValue) {
      float_sum += *p.FloatValue;
      ++float_count;
    }
  }
  // The newest point alone decides which average is used. Floats 1.5 and 2.5 average 2.0 and give
  // 2000.
  if (newest->FloatValue) return {static_cast<int64_t>(float_sum / float_count * 1000), newest->Timestamp, true};
  // Multiplying before the integer division keeps the thousandths: values 1 and 2 give 3000 / 2 =
  // 1500, where dividing first would give 1000.
  return {int_sum * 1000 / int_count, newest->Timestamp, true};
}

std::shared_ptr<MetricsClient> NewGaugeryMetricsClient(std::shared_ptr<client::corvane::Clientset> cs,
                                                       std::string ns, std::string scheme, std::string service,
                                                       std::string port, base::clock::Clock* clock) {
  return std::make_shared<GaugeryMetricsClient>(std::move(cs), std::move(ns), std::move(scheme), std::move(service),
                                                std::move(port), clock);
}

}  // namespace unicorv::pkg::controller::podautoscaler::metrics
