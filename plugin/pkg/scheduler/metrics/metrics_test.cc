/*
 * Checks the histograms as the default registry exposes them in text form, and the conversion of
 * elapsed time to microseconds. The first test works on process-wide state, the second on a fake
 * clock, so no real time has to pass.
 */
#include "plugin/pkg/scheduler/metrics/metrics.h"

#include <gtest/gtest.h>

#include <sstream>

namespace unicorv::plugin::pkg::scheduler::metrics {
namespace {

using namespace std::chrono_literals;

// The lines a scraper reads for one histogram: help, type and the bucket
// bounds, each histogram once however often the scheduler is made.
TEST(SchedulerMetrics, ExposedOnceWithTheirHelpAndBuckets) {
  // The second call must have no effect; the search for a repeated help line below depends on it.
  Register();
  Register();
  const std::string text = base::metrics::DefaultRegistry().TextExposition();
  struct {
    const char* name;
    const char* help;
  } all[] = {
      {"scheduler_e2e_scheduling_latency_microseconds", "E2e scheduling latency (scheduling algorithm + binding)"},
      {"scheduler_scheduling_algorithm_latency_microseconds", "Scheduling algorithm latency"},
      {"scheduler_binding_latency_microseconds", "Binding latency"},
  };
  for (const auto& m : all) {
    SCOPED_TRACE(m.name);
    const std::string help = std::string("# HELP ") + m.name + " " + m.help + "\n";
    auto at = text.find(help);
    ASSERT_NE(at, std::string::npos) << text;
    // Searching again from just past the first match finds a duplicate if there is one.
    EXPECT_EQ(text.find(help, at + 1), std::string::npos) << "registered twice";
    EXPECT_NE(text.find(std::string("# TYPE ") + m.name + " histogram\n"), std::string::npos);
    // 1000 * 2^k for k = 0..14, then the overflow bucket.
    std::vector<std::string> bounds;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const std::string prefix = std::string(m.name) + "_bucket{le=\"";
      if (!line.starts_with(prefix)) continue;
      // Takes the text between the opening quote and the next one, so a line with le="1000" yields
      // 1000.
      bounds.push_back(line.substr(prefix.size(), line.find('"', prefix.size()) - prefix.size()));
    }
    ASSERT_EQ(bounds.size(), 16u) << text;
    EXPECT_EQ(bounds.front(), "1000");
    EXPECT_EQ(bounds[1], "2000");
    // Compared as a number, so the test does not depend on how a large bound is printed.
    EXPECT_EQ(std::stod(bounds[14]), 16384000.0);
    EXPECT_EQ(bounds.back(), "+Inf");
  }
}

TEST(SchedulerMetrics, SinceInWholeMicroseconds) {
  base::clock::FakeClock clock;
  const auto start = clock.SteadyNow();
  clock.Step(1999ns);
  EXPECT_EQ(SinceInMicroseconds(clock, start), 1.0);
  clock.Step(2ms);
  // The steps add up to 2001999 ns, and the last 999 are dropped.
  EXPECT_EQ(SinceInMicroseconds(clock, start), 2001.0);
}

}  // namespace
}  // namespace unicorv::plugin::pkg::scheduler::metrics
