/*
 * Tests the provider from both ends: first by driving its metric objects by hand against a
 * registry local to the test, then by working a real named queue after installation. Results are
 * read back from the registry's text output by searching for expected pieces, so unrelated metrics
 * in that text do no harm.
 */
#include "pkg/util/workqueue/prometheus/prometheus.h"

#include <gtest/gtest.h>

#include "client/util/workqueue/delaying_queue.h"
#include "client/util/workqueue/queue.h"

namespace unicorv::pkg::util::workqueue::prometheus {
namespace {

namespace wq = client::util::workqueue;

// A plain substring search. A leading and a trailing newline in the wanted text pin a whole line,
// so that "\njobs_adds 1\n" does not match a value of 10.
bool Has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

TEST(WorkQueueMetrics, EachMetricUnderItsQueueName) {
  base::metrics::Registry reg;
  auto p = NewProvider(reg);
  auto depth = p->NewDepthMetric("pods");
  auto adds = p->NewAddsMetric("pods");
  auto latency = p->NewLatencyMetric("pods");
  auto work = p->NewWorkDurationMetric("pods");
  auto retries = p->NewRetriesMetric("pods");
  depth->Inc();
  depth->Inc();
  depth->Dec();
  adds->Inc();
  latency->Observe(250);
  work->Observe(1000);
  retries->Inc();
  retries->Inc();
  const std::string text = reg.TextExposition();
  // Two increments and one decrement leave the depth at 1. For the summaries, the header lines and
  // the totals are looked up separately, so whatever is printed between them is not checked.
  for (const char* line : {
           "# HELP pods_depth Current depth of workqueue: pods\n# TYPE pods_depth gauge\npods_depth 1\n",
           "# HELP pods_adds Total number of adds handled by workqueue: pods\n# TYPE pods_adds counter\npods_adds 1\n",
           "# HELP pods_queue_latency How long an item stays in workqueuepods before being requested.\n"
           "# TYPE pods_queue_latency summary\n",
           "pods_queue_latency_sum 250\npods_queue_latency_count 1\n",
           "# HELP pods_work_duration How long processing an item from workqueuepods takes.\n"
           "# TYPE pods_work_duration summary\n",
           "pods_work_duration_count 1\n",
           "# TYPE pods_retries counter\npods_retries 2\n",
       }) {
    EXPECT_TRUE(Has(text, line)) << line << "\nnot in:\n" << text;
  }
}

TEST(WorkQueueMetrics, ASecondQueueOfTheSameNameCountsUnexported) {
  base::metrics::Registry reg;
  auto p = NewProvider(reg);
  auto first = p->NewAddsMetric("jobs");
  auto second = p->NewAddsMetric("jobs");
  // The uneven counts tell the cases apart: 1 means the first metric is exported, 2 would mean the
  // second, and 3 a shared one.
  second->Inc();
  second->Inc();
  first->Inc();
  EXPECT_TRUE(Has(reg.TextExposition(), "\njobs_adds 1\n")) << reg.TextExposition();
}

// What a controller's queue exports once the provider is installed (each
// case runs in a process of its own, so the install is this test's).
TEST(WorkQueueMetrics, InstalledNamedQueuesExportOnTheProcessRegistry) {
  // Must come before the queue is made, because a queue created earlier would report nothing.
  Install();
  auto q = wq::NewNamedDelayingQueue("installed_test");
  // The second "a" is dropped as a duplicate of a waiting item, so "a", "b" and "c" give 3 adds.
  // AddAfter also counts one retry, and its zero delay queues "c" at once. Get takes one item,
  // leaving a depth of 2 and one latency sample; Done adds the work duration sample.
  q->Add("a");
  q->Add("a");
  q->Add("b");
  q->AddAfter("c", std::chrono::seconds(0));
  auto got = q->Get();
  ASSERT_TRUE(got);
  q->Done(*got);
  auto unnamed = wq::New();
  unnamed->Add("x");
  const std::string text = base::metrics::DefaultRegistry().TextExposition();
  EXPECT_TRUE(Has(text, "\ninstalled_test_adds 3\n")) << text;
  EXPECT_TRUE(Has(text, "\ninstalled_test_depth 2\n")) << text;
  EXPECT_TRUE(Has(text, "\ninstalled_test_retries 1\n")) << text;
  EXPECT_TRUE(Has(text, "\ninstalled_test_queue_latency_count 1\n")) << text;
  EXPECT_TRUE(Has(text, "\ninstalled_test_work_duration_count 1\n")) << text;
  q->ShutDown();
}

}  // namespace
}  // namespace unicorv::pkg::util::workqueue::prometheus
