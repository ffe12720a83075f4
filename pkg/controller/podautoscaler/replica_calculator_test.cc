/*
 * Runs the replica calculator on fake metric and pod sources, so each case states usage and
 * readiness directly. One table covers utilization against a fixed 80% target, a second pins the
 * exact error texts, and the last test covers plain and object metrics, including counts too large
 * for 32 bits. The calculator holds the fakes by shared pointer, which lets the later tests change
 * the inputs between calls without building a new one.
 */
#include "pkg/controller/podautoscaler/replica_calculator.h"

#include <gtest/gtest.h>

#include <limits>

#include "pkg/controller/podautoscaler/test_fakes.h"

namespace unicorv::pkg::controller::podautoscaler {
namespace {

using namespace testing;

// Pods listed by name alone rely on the fake's default request; the expected percentages work out
// with 500 per pod. Several rows sit right at the edges of the tolerance, so a change to the
// rounding or to the comparison shows up here.
TEST(ReplicaCalculator, ResourceUtilization) {
  struct Case {
    const char* what;
    // The current count is only what a case falls back to when nothing changes. In the 88% row it
    // is 4, yet with one listed pod the proposal is 1.1 * 1 rounded up, so 2.
    int32_t current;
    std::vector<PodSpec> pods;
    metrics::PodMetricsInfo usage;
    // Utilization and raw average are those of the first pass. The row that ends at 2 replicas
    // because of an assumed 46% still expects 20% and 100.
    int32_t want_replicas, want_utilization;
    int64_t want_raw;
  } cases[] = {
      {"90% of 80% scales 3 to 4", 3, {{"a"}, {"b"}, {"c"}}, {{"a", 400}, {"b", 450}, {"c", 500}}, 4, 90, 450},
      {"88% is outside the tolerance", 4, {{"a"}}, {{"a", 440}}, 2, 88, 440},
      {"87% is inside", 4, {{"a"}}, {{"a", 435}}, 4, 87, 435},
      {"72% is inside", 4, {{"a"}}, {{"a", 360}}, 4, 72, 360},
      {"71% is outside", 4, {{"a"}}, {{"a", 355}}, 1, 71, 355},
      {"999m of 1000m truncates to 99%", 2, {{"a", "1000m"}}, {{"a", 999}}, 2, 99, 999},
      {"an unready pod counts as idle on a scale-up and cancels it", 2,
       {{"a"}, {"b", "500m", false}}, {{"a", 450}, {"b", 900}}, 2, 90, 450},
      {"a pending pod is never ready", 2, {{"a"}, {"b", "500m", true, "Pending"}}, {{"a", 450}}, 2, 90, 450},
      // 20% alone would give 1; with c at its full request, 46% of 3 pods gives 2.
      {"a ready pod without metrics counts as fully used on a scale-down", 3,
       {{"a"}, {"b"}, {"c"}}, {{"a", 100}, {"b", 100}}, 2, 20, 100},
      {"a ready pod without metrics counts as idle on a scale-up", 2,
       {{"a"}, {"b"}}, {{"a", 1000}}, 3, 200, 1000},
      // Counted as idle, c would pull 80% down to 53% and shrink 3 to 2.
      {"exactly on target, a pod without metrics is left out", 3,
       {{"a"}, {"b"}, {"c"}}, {{"a", 400}, {"b", 400}}, 3, 80, 400},
  };
  // Fresh fakes and a fresh calculator per row keep one case's pods and usage out of the next.
  for (const auto& c : cases) {
    auto m = std::make_shared<FakeMetrics>();
    m->pods = c.usage;
    auto pods = std::make_shared<FakePods>();
    pods->pods = MakePods(c.pods);
    ReplicaCalculator calc(m, pods);
    auto [r, err] = calc.GetResourceReplicas(c.current, 80, "cpu", "ns", machinery::labels::Selector::Everything());
    // A failed assertion here ends the whole test, since the values below mean nothing after an
    // error; the later checks only record a mismatch and go on.
    ASSERT_FALSE(err) << c.what << ": " << err.Text();
    EXPECT_EQ(r.replicas, c.want_replicas) << c.what;
    EXPECT_EQ(r.utilization, c.want_utilization) << c.what;
    EXPECT_EQ(r.raw_average, c.want_raw) << c.what;
  }
}

// Each row must fail at its own check, so its other inputs have to get past the earlier ones. The
// zero utilization target, for instance, needs a pod with a nonzero request, because the request
// sum is tested first.
TEST(ReplicaCalculator, FailuresAreErrorsNeverCrashes) {
  auto m = std::make_shared<FakeMetrics>();
  auto pods = std::make_shared<FakePods>();
  ReplicaCalculator calc(m, pods);
  auto all = machinery::labels::Selector::Everything();
  struct Case {
    const char* what;
    std::vector<PodSpec> pods;
    metrics::PodMetricsInfo usage;
    // The lambdas capture the calculator and selector by reference and run only in the loop, after
    // that row's fakes are in place.
    std::function<Error()> call;
    std::string want;
  } cases[] = {
      {"a container without a request, even in an unready pod", {{"a"}, {"b", nullptr, false}}, {{"a", 1}},
       [&] { return calc.GetResourceReplicas(2, 80, "cpu", "ns", all).second; },
       "missing request for cpu on container c in pod ns/b"},
      {"no pods", {}, {{"a", 1}}, [&] { return calc.GetResourceReplicas(2, 80, "cpu", "ns", all).second; },
       "no pods returned by selector while calculating replica count"},
      {"no ready pod with metrics", {{"a", "500m", false}}, {{"a", 1}},
       [&] { return calc.GetResourceReplicas(2, 80, "cpu", "ns", all).second; },
       "did not receive metrics for any ready pods"},
      {"a zero request sum", {{"a", "0"}}, {{"a", 1}},
       [&] { return calc.GetResourceReplicas(2, 80, "cpu", "ns", all).second; },
       "no metrics returned matched known pods"},
      {"a zero utilization target", {{"a"}}, {{"a", 1}},
       [&] { return calc.GetResourceReplicas(2, 0, "cpu", "ns", all).second; },
       "the target utilization must be above 0"},
      {"a zero plain target", {{"a"}}, {{"a", 1}}, [&] { return calc.GetMetricReplicas(2, 0, "qps", "ns", all).second; },
       "the target value must be above 0"},
      {"a zero object target", {}, {}, [&] { return calc.GetObjectMetricReplicas(2, 0, "qps", "ns", {}).second; },
       "the target value must be above 0"},
  };
  // The fakes must be loaded before the call, as the calculator reads them through its shared
  // pointers at that moment.
  for (const auto& c : cases) {
    m->pods = c.usage;
    pods->pods = MakePods(c.pods);
    EXPECT_EQ(c.call().Text(), c.want) << c.what;
  }
}

// Reuses one calculator throughout, so each block has to replace the inputs it depends on.
TEST(ReplicaCalculator, PlainAndObjectMetrics) {
  auto m = std::make_shared<FakeMetrics>();
  auto pods = std::make_shared<FakePods>();
  ReplicaCalculator calc(m, pods);
  auto all = machinery::labels::Selector::Everything();

  // Average 15 against 10: 1.5 x 2 ready pods.
  pods->pods = MakePods({{"a"}, {"b"}});
  // Values are thousandths: 10000 and 20000 average 15000, and the target is written in the same
  // unit.
  m->pods = {{"a", 10000}, {"b", 20000}};
  auto [r, err] = calc.GetMetricReplicas(2, 10000, "qps", "ns", all);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r.replicas, 3);
  EXPECT_EQ(r.average, 15000);

  // Exactly on target with a pod missing: the missing pod counts as 0 and
  // the corrected ratio (2/3) shrinks the proposal.
  pods->pods = MakePods({{"a"}, {"b"}, {"c"}});
  // The average of 20000 over 3 pods truncates to 6666, a ratio of 0.6666; times 3 that is 1.9998,
  // which rounds up to 2.
  m->pods = {{"a", 10000}, {"b", 10000}};
  auto [r2, err2] = calc.GetMetricReplicas(3, 10000, "qps", "ns", all);
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(r2.replicas, 2);

  // Three times the target with 2 current replicas gives 6; the pods left over from the block
  // above play no part.
  m->object_value = 300;
  auto [o, oerr] = calc.GetObjectMetricReplicas(2, 100, "qps", "ns", {});
  ASSERT_FALSE(oerr) << oerr.Text();
  EXPECT_EQ(o.replicas, 6);

  // A proposal past what 32 bits hold is the largest count, not a wrapped
  // (negative) one that would scale down.
  m->object_value = int64_t{1} << 50;
  // The ratio is 2^50 and doubling it gives 2^51, far beyond the 2^31 limit, so the result is
  // clamped.
  auto [big, berr] = calc.GetObjectMetricReplicas(2, 1, "qps", "ns", {});
  ASSERT_FALSE(berr) << berr.Text();
  EXPECT_EQ(big.replicas, std::numeric_limits<int32_t>::max());
  pods->pods = MakePods({{"a"}});
  // Drives the same clamp through the per-pod path, where the multiplier is the single ready pod.
  m->pods = {{"a", int64_t{1} << 50}};
  auto [bigp, bperr] = calc.GetMetricReplicas(1, 1, "qps", "ns", all);
  ASSERT_FALSE(bperr) << bperr.Text();
  EXPECT_EQ(bigp.replicas, std::numeric_limits<int32_t>::max());
}

}  // namespace
}  // namespace unicorv::pkg::controller::podautoscaler
