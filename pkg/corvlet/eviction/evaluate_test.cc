/*
 * Checks the pure functions behind a monitoring pass: which thresholds are met, whether their
 * figures are new, how long they have been met, and which node conditions and starved resources
 * follow. Small builders make thresholds and observations from quantity strings, and the results
 * of one call are fed into the next as successive passes would do. Time is passed in as a value,
 * so the cases pin the exact second at which a period ends without waiting.
 */
#include "pkg/corvlet/eviction/evaluate.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::corvlet::eviction {
namespace {

using ::unicorv::machinery::api::resource::ParseQuantity;
using std::chrono::seconds;

// The parse result is dereferenced unchecked, so callers must pass a valid quantity.
Quantity Q(std::string_view s) { return *ParseQuantity(s); }
// A fresh allocation on each call, so two thresholds built from the same text hold different
// pointers and compare equal only by value.
std::shared_ptr<const Quantity> P(std::string_view s) { return std::make_shared<const Quantity>(Q(s)); }

// Without a reclaim argument min_reclaim stays null, and no grace period is set, so the result
// counts as a hard threshold.
Threshold Mem(std::string_view q, std::string_view reclaim = "") {
  Threshold t{.signal = kSignalMemoryAvailable, .value = {.quantity = P(q)}};
  if (!reclaim.empty()) t.min_reclaim = std::make_shared<const ThresholdValue>(ThresholdValue{.quantity = P(reclaim)});
  return t;
}

// Callers give available before capacity, while the observation itself is filled capacity first.
// The default time is the zero time.
SignalObservations Avail(std::string_view signal, std::string_view available, std::string_view capacity,
                         metav1::Time at = {}) {
  return {{std::string(signal), {Q(capacity), Q(available), at}}};
}

TEST(EvictionEvaluate, ThresholdsMet) {
  auto t = Mem("100Mi", "500Mi");
  EXPECT_TRUE(ThresholdsMet({t}, Avail(kSignalMemoryAvailable, "100Mi", "1Gi"), false).empty()) << "equal is not met";
  // 99Mi is strictly below 100Mi, so the threshold is met.
  EXPECT_EQ(ThresholdsMet({t}, Avail(kSignalMemoryAvailable, "99Mi", "1Gi"), false).size(), 1u);
  // With the minimum reclaim enforced it stays met below 600Mi.
  EXPECT_EQ(ThresholdsMet({t}, Avail(kSignalMemoryAvailable, "599Mi", "1Gi"), true).size(), 1u);
  EXPECT_TRUE(ThresholdsMet({t}, Avail(kSignalMemoryAvailable, "599Mi", "1Gi"), false).empty());
  EXPECT_TRUE(ThresholdsMet({t}, Avail(kSignalMemoryAvailable, "600Mi", "1Gi"), true).empty());
  Threshold other = t;
  // An operator other than the default is not evaluated: 1Mi would be far below the 100Mi value,
  // yet nothing is met.
  other.op = "GreaterThan";
  EXPECT_TRUE(ThresholdsMet({other}, Avail(kSignalMemoryAvailable, "1Mi", "1Gi"), false).empty());
  // A percentage is taken of the observed capacity: a tenth of 1000 is 100, so 99 is met and 100
  // is not.
  Threshold pct{.signal = kSignalNodeFsAvailable, .value = {.percentage = 0.1f}};
  EXPECT_EQ(ThresholdsMet({pct}, Avail(kSignalNodeFsAvailable, "99", "1000"), false).size(), 1u);
  EXPECT_TRUE(ThresholdsMet({pct}, Avail(kSignalNodeFsAvailable, "100", "1000"), false).empty());
  EXPECT_TRUE(ThresholdsMet({pct}, {}, false).empty()) << "no observation: skipped";
}

TEST(EvictionEvaluate, UpdatedStats) {
  auto t = Mem("100Mi");
  auto at = metav1::Time::Unix(1000, 0);
  auto now = Avail(kSignalMemoryAvailable, "1Gi", "2Gi", at);
  EXPECT_EQ(ThresholdsUpdatedStats({t}, now, {}).size(), 1u);
  // The same timestamp on both sides means no new figures, so the threshold is dropped; one second
  // later it counts again.
  EXPECT_TRUE(ThresholdsUpdatedStats({t}, now, now).empty());
  EXPECT_EQ(ThresholdsUpdatedStats({t}, Avail(kSignalMemoryAvailable, "1Gi", "2Gi", metav1::Time::Unix(1001, 0)), now)
                .size(),
            1u);
  EXPECT_EQ(ThresholdsUpdatedStats({t}, Avail(kSignalMemoryAvailable, "1Gi", "2Gi"), now).size(), 1u)
      << "no time: always new";
}

TEST(EvictionEvaluate, GracePeriodAndConditions) {
  TimePoint t0{seconds(10000)};
  Threshold soft = Mem("1Gi");
  soft.grace_period = seconds(30);
  Threshold hard = Mem("100Mi");
  auto first = ThresholdsFirstObservedAt({soft, hard}, {}, t0);
  auto later = ThresholdsFirstObservedAt({soft, hard}, first, t0 + seconds(29));
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].second, t0);
  auto met = ThresholdsMetGracePeriod(later, t0 + seconds(29));
  // At 29 seconds only the hard threshold passes, having no grace period to wait for. At exactly
  // 30 the soft one joins it.
  ASSERT_EQ(met.size(), 1u);
  EXPECT_EQ(met[0], hard);
  EXPECT_EQ(ThresholdsMetGracePeriod(later, t0 + seconds(30)).size(), 2u);
  // No longer met: dropped, so its grace period starts again.
  auto gone = ThresholdsFirstObservedAt({hard}, later, t0 + seconds(40));
  EXPECT_EQ(ThresholdsFirstObservedAt({soft, hard}, gone, t0 + seconds(41))[0].second, t0 + seconds(41));

  Threshold alloc{.signal = kSignalAllocatableMemoryAvailable, .value = {.quantity = P("0")}};
  // Both signals map to one condition, reported once, whereas the starved resources below keep
  // their duplicates.
  EXPECT_EQ(NodeConditions({hard, alloc}), std::vector<std::string>{"MemoryPressure"});
  EXPECT_EQ(GetStarvedResources({hard, alloc}), (std::vector<std::string>{"memory", "memory"}));
  // A condition not seen now keeps its old time instead of vanishing; its age is judged separately
  // below.
  auto at = NodeConditionsLastObservedAt({"MemoryPressure"}, {{"DiskPressure", t0}}, t0 + seconds(1));
  EXPECT_EQ(at["DiskPressure"], t0);
  // The period's end is exclusive: 299 seconds still falls within five minutes, 300 does not.
  EXPECT_EQ(NodeConditionsObservedSince({{"MemoryPressure", t0}}, std::chrono::minutes(5), t0 + seconds(299)).size(),
            1u);
  EXPECT_TRUE(NodeConditionsObservedSince({{"MemoryPressure", t0}}, std::chrono::minutes(5), t0 + seconds(300)).empty());

  // One hard threshold on the resource is enough to make it not soft. With no threshold on the
  // resource, as for "nodefs" below, the answer is true.
  EXPECT_FALSE(IsSoftEvictionThresholds({soft, alloc}, "memory"));
  EXPECT_TRUE(IsSoftEvictionThresholds({soft}, "memory"));
  EXPECT_TRUE(IsSoftEvictionThresholds({hard}, "nodefs"));
}

TEST(EvictionEvaluate, Merge) {
  auto a = std::vector<Threshold>{Mem("100Mi"), Mem("100Mi")};
  // Merging with nothing leaves the first list as it is, its own duplicates included.
  EXPECT_EQ(MergeThresholds(a, {}), a);
  // Equal values under different pointers and reclaims are the same threshold.
  EXPECT_EQ(MergeThresholds({Mem("100Mi")}, {Mem("100Mi", "1Gi"), Mem("200Mi")}).size(), 2u);
  // A quantity never equals a percentage, even when both are zero.
  EXPECT_FALSE(CompareThresholdValue({.quantity = P("0")}, {.percentage = 0}));
  EXPECT_TRUE(CompareThresholdValue({.percentage = 0.5f}, {.percentage = 0.5f}));
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::eviction
