/*
 * Checks the metrics through the text the process-wide registry exposes. Registry, metric objects
 * and running-pods collector are shared by all tests here, and whichever test calls Register first
 * does the actual registration. Tests that depend on the source therefore set their own, and
 * values observed in one test remain visible to the others.
 */
#include "pkg/corvlet/metrics/metrics.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"

namespace unicorv::pkg::corvlet::metrics {
namespace {

// Producing the text gathers the metrics, so each call also runs the current pod source.
std::string Exposition() { return mx::DefaultRegistry().TextExposition(); }

// The containers are left at their defaults, since the collector looks only at how many there are.
container::PodPtr PodWith(int containers) {
  auto p = std::make_shared<container::Pod>();
  for (int i = 0; i < containers; ++i) p->Containers.push_back(std::make_shared<container::Container>());
  return p;
}

TEST(CorvletMetrics, RunningPodsFollowTheLatestSourceAndSkipFailures) {
  Register([] { return base::Result<std::vector<container::PodPtr>>(std::vector{PodWith(2), PodWith(1)}); });
  std::string text = Exposition();
  // The newline in the expected text ends the number, so 2 cannot match the start of 20.
  EXPECT_NE(text.find("corvlet_running_pod_count 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("corvlet_running_container_count 3\n"), std::string::npos) << text;
  // A restarted agent in the same process: registered once, read from the new one.
  Register([] { return base::Result<std::vector<container::PodPtr>>(std::vector{PodWith(4)}); });
  text = Exposition();
  // The new source replaces the old one: 1 pod with 4 containers, not 3 pods with 7 added up over
  // both.
  EXPECT_NE(text.find("corvlet_running_pod_count 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("corvlet_running_container_count 4\n"), std::string::npos) << text;
  // A failing source: both values left out of that gathering, one warning.
  Register([] { return base::Result<std::vector<container::PodPtr>>(base::Unavailable("runtime down")); });
  {
    // The capture covers exactly one gathering, which is why the warning must appear exactly once.
    base::testing::LogCapture log;
    text = Exposition();
    EXPECT_EQ(text.find("corvlet_running_pod_count"), std::string::npos) << text;
    EXPECT_EQ(text.find("corvlet_running_container_count"), std::string::npos) << text;
    auto lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Failed to get running container information while collecting metrics: runtime down"),
              1);
  }
  // A null source leaves the values out without asking anything.
  Register(nullptr);
  EXPECT_EQ(Exposition().find("corvlet_running_container_count"), std::string::npos);
}

// Two agents of one process overlapping: the older one ending must not
// take the newer one's counts with it; the newer one ending does.
TEST(CorvletMetrics, OnlyTheOwnerOfTheSourceClearsIt) {
  // Only the addresses serve as owner tags; the numbers are never read.
  int older = 0, newer = 0;
  Register([] { return base::Result<std::vector<container::PodPtr>>(std::vector{PodWith(1)}); }, &older);
  Register([] { return base::Result<std::vector<container::PodPtr>>(std::vector{PodWith(2), PodWith(3)}); }, &newer);
  // The owner is already &newer, so this must change nothing, and the counts stay at 2 pods and 2
  // + 3 = 5 containers.
  Unregister(&older);
  std::string text = Exposition();
  EXPECT_NE(text.find("corvlet_running_pod_count 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("corvlet_running_container_count 5\n"), std::string::npos) << text;
  Unregister(&newer);
  EXPECT_EQ(Exposition().find("corvlet_running_pod_count"), std::string::npos);
}

TEST(CorvletMetrics, NamesAndSummaries) {
  Register(nullptr);
  Get().PodWorkerLatency->WithLabelValues({"sync"})->Observe(5);
  // The count of 1 expected below holds only while no other test in this process observes this
  // metric.
  Get().ContainersPerPodCount->Observe(2);
  std::string text = Exposition();
  EXPECT_NE(text.find("# TYPE corvlet_pod_worker_latency_microseconds summary"), std::string::npos) << text;
  // With a single observation of 5, the 0.99 quantile is that same value.
  EXPECT_NE(text.find("corvlet_pod_worker_latency_microseconds{operation_type=\"sync\",quantile=\"0.99\"} 5"),
            std::string::npos)
      << text;
  // The first "count" belongs to the metric's name, the second is the suffix a summary adds for
  // its number of observations.
  EXPECT_NE(text.find("corvlet_containers_per_pod_count_count 1"), std::string::npos) << text;
  auto now = std::chrono::steady_clock::now();
  // Passing both times makes the result exact: 1999 ns is cut to 1 microsecond, not rounded to 2.
  EXPECT_EQ(SinceInMicroseconds(now - std::chrono::nanoseconds(1999), now), 1.0);
}

// Register puts every one of the agent's metrics into the process's
// registry: a second metric of any of those names is refused there.
TEST(CorvletMetrics, RegisterTakesEveryNameOnce) {
  Register(nullptr);
  // Without the once guard, this call would offer the same names to the registry a second time.
  Register(nullptr);  // again: nothing more, no conflict
  for (const char* name :
       {"pod_worker_latency_microseconds", "pod_start_latency_microseconds", "docker_operations_latency_microseconds",
        "cgroup_manager_latency_microseconds", "pod_worker_start_latency_microseconds", "containers_per_pod_count",
        "docker_operations", "docker_operations_errors", "docker_operations_timeout", "running_pod_count",
        "running_container_count", "pleg_relist_latency_microseconds", "pleg_relist_interval_microseconds",
        "runtime_operations", "runtime_operations_latency_microseconds", "runtime_operations_errors",
        "eviction_stats_age_microseconds"}) {
    // The help text, and for many names the type, differs from the registered metric, yet the
    // shared name alone must be enough for a refusal.
    auto again = mx::NewGauge({.Subsystem = "corvlet", .Name = name, .Help = "again"});
    EXPECT_FALSE(mx::DefaultRegistry().Register(again).ok()) << name;
  }
  // Label sets and help texts as exposed.
  Get().RuntimeOperationsErrors->WithLabelValues({"pull_image"})->Inc();
  Get().EvictionStatsAge->WithLabelValues({"memory.available"})->Observe(3);
  std::string text = Exposition();
  EXPECT_NE(text.find("# HELP corvlet_eviction_stats_age_microseconds Time between when stats are collected, and when "
                      "pod is evicted based on those stats by eviction signal\n"),
            std::string::npos)
      << text;
  // The label value appears only because it was used above, and the 1 relies on no other test
  // counting the same operation.
  EXPECT_NE(text.find("corvlet_runtime_operations_errors{operation_type=\"pull_image\"} 1"), std::string::npos);
  EXPECT_NE(text.find("corvlet_eviction_stats_age_microseconds{eviction_signal=\"memory.available\",quantile=\"0.5\"} 3"),
            std::string::npos);
}

// From a time stamp a source wrote: whole microseconds.
TEST(CorvletMetrics, SinceAWallClockTime) {
  auto now = metav1::Time::Unix(1'800'000'000, 5'000);
  // One second is 1,000,000,000 ns and 5,000 - 3,001 adds 1,999 ns; dividing 1,000,001,999 by 1000
  // drops the last 999.
  EXPECT_EQ(SinceInMicroseconds(metav1::Time::Unix(1'799'999'999, 3'001), now), 1'000'001.0);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::metrics
