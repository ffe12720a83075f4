/*
 * Tests the gauge against a fake clock and a limiter whose saturation the test sets, so no real
 * time passes. Each tracker gets its own registry, which lets the first test compare the entire
 * exposition text.
 */
#include "pkg/util/metrics/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/log.h"

namespace unicorv::pkg::util::metrics {
namespace {

using machinery::util::clock::FakeClock;

// The value is atomic because the update task may read it while the test writes it.
class FakeLimiter : public RateLimiter {
 public:
  double Saturation() const override { return saturation.load(); }
  std::atomic<double> saturation{0};
};

TEST(RateLimiterMetricsTest, GaugeFollowsTheLimiterEveryFiveSeconds) {
  base::metrics::Registry reg;
  FakeClock clk;
  RateLimiterMetrics tracker(reg, clk);
  auto limiter = std::make_shared<FakeLimiter>();
  limiter->saturation = 0.25;
  ASSERT_TRUE(tracker.Track("serviceaccount_controller", limiter).ok());
  clk.BlockUntilWaiters(1);  // updated at once, now waiting for the next round
  EXPECT_EQ(reg.TextExposition(),
            "# HELP serviceaccount_controller_rate_limiter_use A metric measuring the saturation of the rate "
            "limiter for serviceaccount_controller\n"
            "# TYPE serviceaccount_controller_rate_limiter_use gauge\n"
            "serviceaccount_controller_rate_limiter_use 0.25\n");

  limiter->saturation = 1;
  // Four of the five seconds pass, so the gauge must still show 0.25 although the limiter already
  // reads 1. The next step completes the period.
  clk.Step(std::chrono::seconds(4));
  EXPECT_NE(reg.TextExposition().find("_use 0.25\n"), std::string::npos) << "not due yet";
  clk.Step(std::chrono::seconds(1));
  // Waits until the task is back waiting on the clock, which it reaches only after its update.
  clk.BlockUntilWaiters(1);
  EXPECT_NE(reg.TextExposition().find("_use 1\n"), std::string::npos);

  // A second request for the owner is refused and starts no second task.
  auto other = std::make_shared<FakeLimiter>();
  EXPECT_EQ(tracker.Track("serviceaccount_controller", other).message(),
            "Metric for serviceaccount_controller already registered");
  // Still one waiter: the refused call added no task.
  EXPECT_EQ(clk.Waiters(), 1u);
}

TEST(RateLimiterMetricsTest, NameTheRegistryRefusesIsFatal) {
  base::InitLogging();  // fatal lines go to standard error, where the death test looks
  base::metrics::Registry reg;
  FakeClock clk;
  RateLimiterMetrics tracker(reg, clk);
  // The "-" is not allowed in a metric name. EXPECT_DEATH runs the statement in a child process,
  // so the test itself survives the fatal error.
  EXPECT_DEATH((void)tracker.Track("bad-owner", std::make_shared<FakeLimiter>()), "not a valid metric name");
}

}  // namespace
}  // namespace unicorv::pkg::util::metrics
