#include "pkg/corvlet/metrics/metrics.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::corvlet::metrics {
namespace {

std::string Exposition() { return mx::DefaultRegistry().TextExposition(); }

container::PodPtr PodWith(int containers) {
  auto p = std::make_shared<container::Pod>();
  for (int i = 0; i < containers; ++i) p->Containers.push_back(std::make_shared<container::Container>());
  return p;
}

TEST(CorvletMetrics, RunningPodsFollowTheLatestSourceAndSkipFailures) {
  Register([] { return base::Result<std::vector<container::PodPtr>>(std::vector{PodWith(2), PodWith(1)}); });
  std::string text = Exposition();
  EXPECT_NE(text.find("corvlet_running_pod_count 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("corvlet_running_container_count 3\n"), std::string::npos) << text;
  // A restarted agent in the same process: registered once, read from the new one.
  Register([] { return base::Result<std::vector<container::PodPtr>>(std::vector{PodWith(4)}); });
  text = Exposition();
  EXPECT_NE(text.find("corvlet_running_pod_count 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("corvlet_running_container_count 4\n"), std::string::npos) << text;
  Register([] { return base::Result<std::vector<container::PodPtr>>(base::Unavailable("runtime down")); });
  text = Exposition();
  EXPECT_EQ(text.find("corvlet_running_pod_count"), std::string::npos) << text;
  Register(nullptr);
  EXPECT_EQ(Exposition().find("corvlet_running_container_count"), std::string::npos);
}

TEST(CorvletMetrics, NamesAndSummaries) {
  Register(nullptr);
  Get().PodWorkerLatency->WithLabelValues({"sync"})->Observe(5);
  Get().ContainersPerPodCount->Observe(2);
  std::string text = Exposition();
  EXPECT_NE(text.find("# TYPE corvlet_pod_worker_latency_microseconds summary"), std::string::npos) << text;
  EXPECT_NE(text.find("corvlet_pod_worker_latency_microseconds{operation_type=\"sync\",quantile=\"0.99\"} 5"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("corvlet_containers_per_pod_count_count 1"), std::string::npos) << text;
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(SinceInMicroseconds(now - std::chrono::nanoseconds(1999), now), 1.0);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::metrics
