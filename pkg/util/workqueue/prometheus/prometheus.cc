/*
 * Connects the work queues' metric interfaces to the metric objects of a registry. A queue asks
 * the provider for a metric by queue name; the provider builds it, offers it to the registry and
 * wraps it in a small adapter that forwards the calls. The adapter shares ownership of the metric,
 * so counting goes on even when the registry refused it. Installing the provider makes it the
 * source of metrics for queues created afterwards.
 */
#include "pkg/util/workqueue/prometheus/prometheus.h"

#include <string>
#include <utility>

namespace unicorv::pkg::util::workqueue::prometheus {
namespace {

namespace wq = client::util::workqueue;
namespace metrics = base::metrics;

// Inside this class the bare name Gauge means the adapter, so the registry's type must keep its
// metrics:: qualifier. The same holds for the two adapters below.
class Gauge final : public wq::GaugeMetric {
 public:
  explicit Gauge(std::shared_ptr<metrics::Gauge> g) : g_(std::move(g)) {}
  void Inc() override { g_->Inc(); }
  void Dec() override { g_->Dec(); }

 private:
  std::shared_ptr<metrics::Gauge> g_;
};

class Counter final : public wq::CounterMetric {
 public:
  explicit Counter(std::shared_ptr<metrics::Counter> c) : c_(std::move(c)) {}
  void Inc() override { c_->Inc(); }

 private:
  std::shared_ptr<metrics::Counter> c_;
};

class Summary final : public wq::SummaryMetric {
 public:
  explicit Summary(std::shared_ptr<metrics::Summary> s) : s_(std::move(s)) {}
  // The value passes through unconverted, so the exported sum is in whatever unit the queue
  // observes.
  void Observe(double v) override { s_->Observe(v); }

 private:
  std::shared_ptr<metrics::Summary> s_;
};

// Nothing is cached: asking twice for the same name builds two metrics, and the second
// registration is then refused. The registry is held by reference and is not owned.
class Provider final : public wq::MetricsProvider {
 public:
  explicit Provider(metrics::Registry& registry) : registry_(registry) {}

  std::shared_ptr<wq::CounterMetric> NewAddsMetric(const std::string& name) override {
    return std::make_shared<Counter>(
        Registered(metrics::NewCounter(Opts(name, "adds", "Total number of adds handled by workqueue: " + name))));
  }
  std::shared_ptr<wq::GaugeMetric> NewDepthMetric(const std::string& name) override {
    return std::make_shared<Gauge>(
        Registered(metrics::NewGauge(Opts(name, "depth", "Current depth of workqueue: " + name))));
  }
  std::shared_ptr<wq::SummaryMetric> NewLatencyMetric(const std::string& name) override {
    return std::make_shared<Summary>(Registered(metrics::NewSummary(
        Opts(name, "queue_latency", "How long an item stays in workqueue" + name + " before being requested."))));
  }
  std::shared_ptr<wq::CounterMetric> NewRetriesMetric(const std::string& name) override {
    return std::make_shared<Counter>(Registered(
        metrics::NewCounter(Opts(name, "retries", "Total number of retries handled by workqueue: " + name))));
  }
  std::shared_ptr<wq::SummaryMetric> NewWorkDurationMetric(const std::string& name) override {
    return std::make_shared<Summary>(Registered(metrics::NewSummary(
        Opts(name, "work_duration", "How long processing an item from workqueue" + name + " takes."))));
  }

 private:
  // The queue name becomes the prefix and the metric name the suffix: "pods" with "depth" is
  // exported as pods_depth.
  static metrics::Opts Opts(const std::string& queue, std::string name, std::string help) {
    return {.Subsystem = queue, .Name = std::move(name), .Help = std::move(help)};
  }
  // A refusal (the name is taken, or not a metric name) leaves the metric
  // counting unexported.
  template <typename M>
  std::shared_ptr<M> Registered(std::shared_ptr<M> m) {
    (void)registry_.Register(m);
    return m;
  }

  metrics::Registry& registry_;
};

}  // namespace

std::shared_ptr<client::util::workqueue::MetricsProvider> NewProvider(base::metrics::Registry& registry) {
  return std::make_shared<Provider>(registry);
}

// The provider keeps a reference to its registry and stays in use after this call returns, which
// is why it gets the process-wide one.
void Install() { client::util::workqueue::SetProvider(NewProvider(base::metrics::DefaultRegistry())); }

}  // namespace unicorv::pkg::util::workqueue::prometheus
