// Queue metrics: what a named queue reports (depth, adds, wait and work
// times, retries) to a provider the process installs once at start-up.
// Queues with the empty name, and queues made before a provider is
// installed, report nothing.
//
// Thread safety: SetProvider may race with queue construction; the metrics
// a provider returns are called from queue and timer threads.
#pragma once

#include <memory>
#include <string>

namespace unicorv::client::util::workqueue {

class GaugeMetric {
 public:
  virtual ~GaugeMetric() = default;
  virtual void Inc() = 0;
  virtual void Dec() = 0;
};

class CounterMetric {
 public:
  virtual ~CounterMetric() = default;
  virtual void Inc() = 0;
};

class SummaryMetric {
 public:
  virtual ~SummaryMetric() = default;
  virtual void Observe(double v) = 0;
};

// Each method takes the queue's name. Latency and work duration are
// observed in whole microseconds.
class MetricsProvider {
 public:
  virtual ~MetricsProvider() = default;
  virtual std::shared_ptr<CounterMetric> NewAddsMetric(const std::string& name) = 0;
  virtual std::shared_ptr<GaugeMetric> NewDepthMetric(const std::string& name) = 0;
  virtual std::shared_ptr<SummaryMetric> NewLatencyMetric(const std::string& name) = 0;
  virtual std::shared_ptr<CounterMetric> NewRetriesMetric(const std::string& name) = 0;
  virtual std::shared_ptr<SummaryMetric> NewWorkDurationMetric(const std::string& name) = 0;
};

// Installs the provider for queues made afterwards; only the first call in
// the process counts.
void SetProvider(std::shared_ptr<MetricsProvider> provider);

namespace internal {

// The metrics of one named queue; null members for an unnamed queue.
struct QueueMetricSet {
  std::shared_ptr<GaugeMetric> depth;
  std::shared_ptr<CounterMetric> adds;
  std::shared_ptr<SummaryMetric> latency;
  std::shared_ptr<SummaryMetric> work_duration;
};
QueueMetricSet NewQueueMetrics(const std::string& name);
// Null for the empty name.
std::shared_ptr<CounterMetric> NewRetryMetric(const std::string& name);

}  // namespace internal
}  // namespace unicorv::client::util::workqueue
