#include "pkg/corvlet/eviction/api.h"

#include <gtest/gtest.h>

#include <limits>

namespace unicorv::pkg::corvlet::eviction {
namespace {

using ::unicorv::machinery::api::resource::Format;
using ::unicorv::machinery::api::resource::ParseQuantity;

Quantity Q(std::string_view s) { return *ParseQuantity(s); }

TEST(EvictionThresholds, DefaultsGiveFiveThresholdsInOrder) {
  auto got = ParseThresholdConfig({"pods"}, "memory.available<100Mi,nodefs.available<10%,nodefs.inodesFree<5%", "",
                                  "", "");
  ASSERT_TRUE(got.ok()) << got.status().ToString();
  ASSERT_EQ(got->size(), 5u);
  const auto& t = *got;
  EXPECT_EQ(t[0].signal, "allocatableMemory.available");
  EXPECT_TRUE(t[0].value.quantity->IsZero());
  ASSERT_TRUE(t[0].min_reclaim && t[0].min_reclaim->quantity);
  EXPECT_TRUE(t[0].min_reclaim->quantity->IsZero());
  EXPECT_EQ(t[1].signal, "allocatableNodeFs.available");
  EXPECT_EQ(t[2].signal, "memory.available");
  EXPECT_EQ(t[2].value.quantity->Cmp(Q("100Mi")), 0);
  EXPECT_EQ(t[2].min_reclaim, nullptr);
  EXPECT_EQ(t[3].signal, "nodefs.available");
  EXPECT_EQ(t[3].value.quantity, nullptr);
  EXPECT_FLOAT_EQ(t[3].value.percentage, 0.1f);
  EXPECT_FLOAT_EQ(t[4].value.percentage, 0.05f);
  for (const auto& th : t) {
    EXPECT_EQ(th.op, "LessThan");
    EXPECT_EQ(th.grace_period.count(), 0);
  }
  auto hard_only =
      ParseThresholdConfig({}, "memory.available<100Mi,nodefs.available<10%,nodefs.inodesFree<5%", "", "", "");
  EXPECT_EQ(hard_only->size(), 3u);
  EXPECT_EQ(ParseThresholdConfig({"pods", "pods"}, "", "", "", "")->size(), 2u);
  EXPECT_TRUE(ParseThresholdConfig({"system-reserved"}, "", "", "", "")->empty());
}

TEST(EvictionThresholds, SoftGraceAndMinimumReclaim) {
  auto got = ParseThresholdConfig({}, "memory.available<1Gi", "memory.available<2Gi,nodefs.available<20%%",
                                  "memory.available=1m30s,nodefs.available=0,imagefs.available=5s",
                                  "memory.available=500Mi,nodefs.available=5%,imagefs.available=0");
  ASSERT_TRUE(got.ok()) << got.status().ToString();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].grace_period.count(), 0);
  EXPECT_EQ((*got)[1].grace_period, std::chrono::seconds(90));
  EXPECT_FLOAT_EQ((*got)[2].value.percentage, 0.2f);
  ASSERT_NE((*got)[0].min_reclaim, nullptr);
  EXPECT_EQ((*got)[0].min_reclaim->quantity->Cmp(Q("500Mi")), 0);
  // Each threshold holds its own copy of the reclaim.
  EXPECT_NE((*got)[0].min_reclaim.get(), (*got)[1].min_reclaim.get());
  EXPECT_FLOAT_EQ((*got)[2].min_reclaim->percentage, 0.05f);
}

TEST(EvictionThresholds, Errors) {
  struct Case {
    std::string hard, soft, grace, reclaim, want;
  } cases[] = {
      {"memory.available<1Gi,memory.available<2Gi", "", "", "",
       "found duplicate eviction threshold for signal memory.available"},
      {" memory.available<1Gi", "", "", "", "unsupported eviction signal  memory.available"},
      {"memory.available<1Gi,", "", "", "",
       "invalid eviction threshold syntax , expected <signal><operator><value>"},
      {"memory.available>1Gi", "", "", "",
       "invalid eviction threshold syntax memory.available>1Gi, expected <signal><operator><value>"},
      {"memory.available<0", "", "", "", "eviction threshold memory.available must be positive: 0"},
      {"nodefs.available<0%", "", "", "", "eviction percentage threshold nodefs.available must be positive: 0%"},
      {"nodefs.available<nan%", "", "", "", "eviction percentage threshold nodefs.available must be positive: nan%"},
      {"", "", "", "memory.available=nan%", "eviction percentage minimum reclaim memory.available must be positive: nan%"},
      {"", "memory.available<1Gi", "nodefs.available=1m", "",
       "grace period must be specified for the soft eviction threshold memory.available"},
      {"", "", "memory.available", "", "invalid eviction grace period syntax memory.available, expected <signal>=<duration>"},
      {"", "", "memory.available=-1s", "",
       "invalid eviction grace period specified: -1s, must be a positive value"},
      {"", "", "memory.available=1s,memory.available=2s", "",
       "duplicate eviction grace period specified for memory.available"},
      {"", "", "", "memory.available=0%", "eviction percentage minimum reclaim memory.available must be positive: 0%"},
      {"", "", "", "memory.available=-1", "negative eviction minimum reclaim specified for memory.available"},
      {"", "", "", "memory.available=1,memory.available=2",
       "duplicate eviction minimum reclaim specified for memory.available"},
      // A percentage is checked before the duplicate, a quantity after it
      // (an unparsable second quantity is still a duplicate).
      {"", "", "", "memory.available=5%,memory.available=0%",
       "eviction percentage minimum reclaim memory.available must be positive: 0%"},
      {"", "", "", "memory.available=5%,memory.available=6%",
       "duplicate eviction minimum reclaim specified for memory.available"},
      {"", "", "", "memory.available=1Gi,memory.available=bad",
       "duplicate eviction minimum reclaim specified for memory.available"},
      {"", "", "", "memory.available", "invalid eviction minimum reclaim syntax: memory.available, expected <signal>=<value>"},
      {"", "", "", "cpu=1", "unsupported eviction signal cpu"},
      // The number parser's error names the text with escapes.
      {"nodefs.available<x\"y%", "", "", "", "parsing \"x\\\"y\": invalid syntax"},
      {"", "", "", "memory.available=1e99%", "parsing \"1e99\": value out of range"},
  };
  for (const auto& c : cases) {
    auto got = ParseThresholdConfig({"pods"}, c.hard, c.soft, c.grace, c.reclaim);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.status().message(), c.want);
  }
  // "<=" leaves "=" in the value: the quantity parser's own error.
  auto le = ParseThresholdConfig({}, "memory.available<=1Gi", "", "", "");
  ASSERT_FALSE(le.ok());
  EXPECT_TRUE(base::Is(le.status(), machinery::api::resource::kErrQuantityFormat));
  EXPECT_TRUE(ParseThresholdConfig({}, "", "", "", "")->empty());
}

TEST(EvictionThresholds, QuantityAndTables) {
  EXPECT_EQ(GetThresholdQuantity({.percentage = 0.1f}, Q("1001")).Value(), 100);
  EXPECT_EQ(GetThresholdQuantity({.percentage = 0.1f}, Q("1001")).format(), Format::kBinarySI);
  // Percentages past what the amount can hold saturate.
  for (float huge : {1e30f, std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(GetThresholdQuantity({.percentage = huge}, Q("1Gi")).Value(), std::numeric_limits<int64_t>::max());
  }
  // A percentage may be written with a plus sign.
  auto plus = ParseThresholdConfig({}, "nodefs.available<+10%", "", "", "nodefs.available=+5%");
  ASSERT_TRUE(plus.ok()) << plus.status().ToString();
  EXPECT_FLOAT_EQ((*plus)[0].value.percentage, 0.1f);
  EXPECT_FLOAT_EQ((*plus)[0].min_reclaim->percentage, 0.05f);
  EXPECT_FALSE(ParseThresholdConfig({}, "nodefs.available<+-10%", "", "", "").ok());
  auto inf = ParseThresholdConfig({}, "memory.available<inf%", "", "", "");
  ASSERT_TRUE(inf.ok()) << inf.status().ToString();
  EXPECT_EQ(GetThresholdQuantity((*inf)[0].value, Q("1Gi")).Value(), std::numeric_limits<int64_t>::max());
  auto abs = std::make_shared<const Quantity>(Q("5Gi"));
  Quantity copy = GetThresholdQuantity({.quantity = abs}, Q("1"));
  copy.Add(Q("1Gi"));
  EXPECT_EQ(abs->Cmp(Q("5Gi")), 0);
  EXPECT_EQ(SignalToNodeCondition("allocatableMemory.available"), "MemoryPressure");
  EXPECT_EQ(SignalToNodeCondition("imagefs.inodesFree"), "DiskPressure");
  EXPECT_EQ(SignalToResource("allocatableNodeFs.available"), "nodefs");
  EXPECT_EQ(ResourceToSignal("nodefs"), "nodefs.available");
  EXPECT_EQ(ResourceToSignal("imagefsInodes"), "imagefs.inodesFree");
  EXPECT_EQ(FormatThresholdValue({.percentage = 0.1f}), "10.000000%");
  EXPECT_EQ(FormatThresholdValue({.quantity = abs}), "5Gi");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::eviction
