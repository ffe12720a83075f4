#include "client/util/workqueue/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "base/mutex.h"
#include "client/util/workqueue/delaying_queue.h"

namespace unicorv::client::util::workqueue {
namespace {

using namespace std::chrono_literals;

struct Recorded {
  base::Mutex mu;
  std::map<std::string, double> values;   // counters and gauges
  std::map<std::string, std::vector<double>> samples;
  std::vector<std::string> asked;
};

class Metric final : public GaugeMetric, public CounterMetric, public SummaryMetric {
 public:
  Metric(Recorded* r, std::string key) : r_(r), key_(std::move(key)) {}
  void Inc() override { Add(1); }
  void Dec() override { Add(-1); }
  void Observe(double v) override {
    base::MutexLock l(r_->mu);
    r_->samples[key_].push_back(v);
  }

 private:
  void Add(double d) {
    base::MutexLock l(r_->mu);
    r_->values[key_] += d;
  }
  Recorded* r_;
  std::string key_;
};

class Provider final : public MetricsProvider {
 public:
  explicit Provider(Recorded* r) : r_(r) {}
  std::shared_ptr<CounterMetric> NewAddsMetric(const std::string& n) override { return Make(n + "/adds"); }
  std::shared_ptr<GaugeMetric> NewDepthMetric(const std::string& n) override { return Make(n + "/depth"); }
  std::shared_ptr<SummaryMetric> NewLatencyMetric(const std::string& n) override { return Make(n + "/latency"); }
  std::shared_ptr<CounterMetric> NewRetriesMetric(const std::string& n) override { return Make(n + "/retries"); }
  std::shared_ptr<SummaryMetric> NewWorkDurationMetric(const std::string& n) override { return Make(n + "/work"); }

 private:
  std::shared_ptr<Metric> Make(const std::string& key) {
    {
      base::MutexLock l(r_->mu);
      r_->asked.push_back(key);
    }
    return std::make_shared<Metric>(r_, key);
  }
  Recorded* r_;
};

// The provider is process-wide and set once: one test covers it all.
TEST(QueueMetrics, NamedQueuesReportToTheFirstProviderOnly) {
  // Static: the provider outlives the test (and stays installed on repeats).
  static Recorded first, second;
  {
    base::MutexLock l(first.mu);
    first.values.clear();
    first.samples.clear();
    first.asked.clear();
  }
  SetProvider(std::make_shared<Provider>(&first));
  SetProvider(std::make_shared<Provider>(&second));

  base::clock::FakeClock clock;
  DelayingQueue unnamed("", &clock);
  unnamed.Add("x");
  unnamed.AddAfter("y", 0s);
  {
    base::MutexLock l(first.mu);
    EXPECT_TRUE(first.asked.empty());
  }

  DelayingQueue q("pods", &clock);
  q.Add("x");
  clock.Step(1500ns);
  q.Add("x");  // already waiting: not an add
  q.Add("y");
  clock.Step(2ms);
  ASSERT_EQ(q.Get(), "x");
  clock.Step(7ms);
  q.Add("x");  // marked while processing: counts, and waits from now
  q.Done("x");
  q.AddAfter("z", 0s);
  q.AddAfter("z", -1s);
  q.AddAfter("w", 1s);

  {
    base::MutexLock l(first.mu);
    EXPECT_TRUE(second.asked.empty());
    EXPECT_EQ(first.values["pods/adds"], 4);   // x, y, x again, z
    EXPECT_EQ(first.values["pods/depth"], 3);  // y, x, z queued
    EXPECT_EQ(first.values["pods/retries"], 3);
    // Whole microseconds from the first add.
    EXPECT_EQ(first.samples["pods/latency"], std::vector<double>{2001});
    EXPECT_EQ(first.samples["pods/work"], std::vector<double>{7000});
  }

  // The key added again while processed waited from that add, not from its
  // first; each hand-out is timed to its own Done.
  clock.Step(3ms);
  ASSERT_EQ(q.Get(), "y");
  q.Done("y");
  ASSERT_EQ(q.Get(), "x");
  clock.Step(5ms);
  q.Done("x");
  q.Done("x");  // not held: nothing to time
  base::MutexLock l(first.mu);
  EXPECT_EQ(first.values["pods/depth"], 1);  // z
  EXPECT_EQ(first.samples["pods/latency"], (std::vector<double>{2001, 12000, 3000}));
  EXPECT_EQ(first.samples["pods/work"], (std::vector<double>{7000, 0, 5000}));
}

}  // namespace
}  // namespace unicorv::client::util::workqueue
