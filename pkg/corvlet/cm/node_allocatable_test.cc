/*
 * Checks how reserved resources and hard eviction thresholds cut into a node's capacity, with
 * quantities written as text. The first test keeps one config and changes its reservations step by
 * step, so its later checks still rest on the thresholds set at the start. The second looks at the
 * threshold reservation alone.
 */
#include "pkg/corvlet/cm/node_allocatable.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::corvlet::cm {
namespace {

using ::unicorv::machinery::api::resource::ParseQuantity;

ResourceList RL(std::map<std::string, std::string> m) {
  ResourceList out;
  for (auto& [k, v] : m) out[k] = *ParseQuantity(v);
  return out;
}

TEST(CorvletNodeAllocatable, DefaultsAndReservedLists) {
  NodeAllocatableConfig c{.EnforceNodeAllocatable = {"pods"}};
  auto hard = eviction::ParseThresholdConfig({}, "memory.available<100Mi,nodefs.available<10%,nodefs.inodesFree<5%",
                                             "", "", "");
  c.HardEvictionThresholds = *hard;
  ResourceList cap = RL({{"cpu", "4"}, {"memory", "8Gi"}, {"storage.corvane.internal/scratch", "1001"}});
  auto r = NodeAllocatableReservation(c, cap);
  // Three thresholds were parsed but only two entries come out: the inode one reserves nothing
  // here. 10% of 1001 is 100.1, and the expected value drops the fraction.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r["memory"].Cmp(*ParseQuantity("100Mi")), 0);
  EXPECT_EQ(r["storage.corvane.internal/scratch"].Value(), 100);
  EXPECT_EQ(NodeAllocatableAbsolute(c, cap), cap);
  auto cfg = GetCgroupConfig(cap);
  EXPECT_EQ(cfg->Memory, 8LL << 30);
  EXPECT_EQ(cfg->CpuShares, 4096);
  EXPECT_FALSE(cfg->CpuQuota);
  EXPECT_FALSE(GetCgroupConfig(std::nullopt));

  c.SystemReserved = RL({{"memory", "9Gi"}, {"nvidia", "1"}});
  c.CorvReserved = RL({{"cpu", "500m"}});
  // Eviction thresholds play no part in this figure: memory is 8Gi - 9Gi, held at zero, and cpu is
  // 4 - 500m = 3500m. A reserved resource that the capacity lacks gets no entry.
  auto abs = NodeAllocatableAbsolute(c, cap);
  EXPECT_TRUE(abs["memory"].IsZero()) << "never below zero";
  EXPECT_EQ(abs["cpu"].MilliValue(), 3500);
  EXPECT_FALSE(abs.contains("nvidia"));
  EXPECT_FALSE(NodeAllocatableReservation(c, cap).contains("nvidia"));
  EXPECT_TRUE(ValidateNodeAllocatable(c, cap).ok()) << "a reservation above capacity passes";
  // The 100Mi threshold is added to the negative reservation: -200Mi + 100Mi = -100Mi, the amount
  // in the message.
  c.SystemReserved = RL({{"memory", "-200Mi"}});
  EXPECT_EQ(ValidateNodeAllocatable(c, cap).message(),
            "Invalid Node Allocatable configuration. Resource \"memory\" has an allocatable of -100Mi");
}

TEST(CorvletNodeAllocatable, HardEvictionReservation) {
  ResourceList cap = RL({{"memory", "1Gi"}});
  // No thresholds at all give no value, while a list whose thresholds are all passed over gives an
  // empty result.
  EXPECT_FALSE(HardEvictionReservation({}, cap));
  auto two = eviction::ParseThresholdConfig({}, "memory.available<100Mi", "memory.available<200Mi",
                                            "memory.available=1m", "");
  auto r = HardEvictionReservation(*two, cap);
  EXPECT_EQ((*r)["memory"].Cmp(*ParseQuantity("200Mi")), 0) << "the later one";
  auto t = (*two)[0];
  t.op = "GreaterThan";
  EXPECT_TRUE(HardEvictionReservation({t}, cap)->empty());
  auto scratch = eviction::ParseThresholdConfig({}, "nodefs.available<10%", "", "", "");
  EXPECT_TRUE((*HardEvictionReservation(*scratch, cap))["storage.corvane.internal/scratch"].IsZero())
      << "no scratch capacity counts as zero";
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::cm
