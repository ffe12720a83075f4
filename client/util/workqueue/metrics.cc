/*
 * Keeps the one metrics provider of the process and creates each queue's metrics from it. Until
 * SetProvider succeeds, a built-in provider hands out metrics that do nothing, so named queues can
 * be made at any time. Queues keep the metric objects they got at construction, so a later
 * installation doesn't reach them.
 */
#include "client/util/workqueue/metrics.h"

#include "base/mutex.h"

namespace unicorv::client::util::workqueue {
namespace {

// One Inc serves both the gauge and the counter interface, so a single class can stand in for
// every kind of metric.
class NoopMetric final : public GaugeMetric, public CounterMetric, public SummaryMetric {
 public:
  void Inc() override {}
  void Dec() override {}
  void Observe(double) override {}
};

class NoopProvider final : public MetricsProvider {
 public:
  std::shared_ptr<CounterMetric> NewAddsMetric(const std::string&) override { return Noop(); }
  std::shared_ptr<GaugeMetric> NewDepthMetric(const std::string&) override { return Noop(); }
  std::shared_ptr<SummaryMetric> NewLatencyMetric(const std::string&) override { return Noop(); }
  std::shared_ptr<CounterMetric> NewRetriesMetric(const std::string&) override { return Noop(); }
  std::shared_ptr<SummaryMetric> NewWorkDurationMetric(const std::string&) override { return Noop(); }

 private:
  static std::shared_ptr<NoopMetric> Noop() { return std::make_shared<NoopMetric>(); }
};

base::Mutex provider_mu;
bool provider_set GUARDED_BY(provider_mu) = false;

// The returned reference may be used only while provider_mu is held; Current copies the pointer
// out for use after that.
std::shared_ptr<MetricsProvider>& Provider() REQUIRES(provider_mu) {
  static auto* p = new std::shared_ptr<MetricsProvider>(std::make_shared<NoopProvider>());
  return *p;
}

std::shared_ptr<MetricsProvider> Current() {
  base::MutexLock l(provider_mu);
  return Provider();
}

}  // namespace

void SetProvider(std::shared_ptr<MetricsProvider> provider) {
  base::MutexLock l(provider_mu);
  // A null provider is ignored without using up the single installation, so a later call can still
  // succeed.
  if (provider_set || !provider) return;
  provider_set = true;
  Provider() = std::move(provider);
}

namespace internal {

QueueMetricSet NewQueueMetrics(const std::string& name) {
  if (name.empty()) return {};
  // Fetched once, so all four metrics come from the same provider even if SetProvider runs
  // meanwhile.
  auto p = Current();
  QueueMetricSet m;
  m.depth = p->NewDepthMetric(name);
  m.adds = p->NewAddsMetric(name);
  m.latency = p->NewLatencyMetric(name);
  m.work_duration = p->NewWorkDurationMetric(name);
  return m;
}

std::shared_ptr<CounterMetric> NewRetryMetric(const std::string& name) {
  // Callers must test for null before counting, as AddAfter does.
  if (name.empty()) return nullptr;
  return Current()->NewRetriesMetric(name);
}

}  // namespace internal
}  // namespace unicorv::client::util::workqueue
