/*
 * Exercises both caches through their public methods. The sharded cache gets keys chosen by their
 * remainder modulo 32, so that evictions land in a known shard. The LRU cache runs on a fake clock
 * that the test steps by hand, which makes expiry exact to the nanosecond.
 */
#include "machinery/util/cache/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"

namespace unicorv::machinery::util::cache {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

TEST(ShardedCacheTest, ShardSizesFollowTheMaximum) {
  // The maximum is raised to 32 before the division, so 10 and -5 both give 1; 100 / 32 rounds
  // down to 3.
  EXPECT_EQ(Cache<int>(10).ShardCapacity(), 1u);
  EXPECT_EQ(Cache<int>(100).ShardCapacity(), 3u);
  EXPECT_EQ(Cache<int>(-5).ShardCapacity(), 1u);
}

TEST(ShardedCacheTest, AFullShardEvictsToMakeRoom) {
  // A maximum of 32 leaves one entry per shard, so the victim is certain even though eviction is
  // arbitrary: 1 and 33 share shard 1, and 5 and 37 share shard 5.
  Cache<std::string> c(32);
  EXPECT_FALSE(c.Add(1, "one"));
  EXPECT_FALSE(c.Add(33, "thirty-three"));  // same shard as 1
  EXPECT_EQ(c.Get(1), std::nullopt);
  EXPECT_THAT(c.Get(33), Optional(std::string("thirty-three")));
  EXPECT_TRUE(c.Add(33, "again")) << "replacing evicts nothing";
  EXPECT_THAT(c.Get(33), Optional(std::string("again")));
  EXPECT_FALSE(c.Add(5, "five"));
  EXPECT_FALSE(c.Add(6, "six"));  // another shard: 5 stays
  EXPECT_THAT(c.Get(5), Optional(std::string("five")));
  EXPECT_FALSE(c.Add(37, "x"));  // 5's shard
  EXPECT_EQ(c.Get(5), std::nullopt);
  EXPECT_EQ(c.Get(999), std::nullopt);
}

TEST(LRUExpireCacheTest, EvictsTheLeastRecentlyUsed) {
  clock::FakeClock clk;
  LRUExpireCache<std::string, int> c(2, clk);
  c.Add("a", 1, std::chrono::hours(1));
  c.Add("b", 2, std::chrono::hours(1));
  // This lookup moves "a" behind "b", so "b" is the one to go when "c" exceeds the size of 2.
  EXPECT_THAT(c.Get("a"), Optional(1));
  c.Add("c", 3, std::chrono::hours(1));
  EXPECT_EQ(c.Get("b"), std::nullopt);
  EXPECT_THAT(c.Keys(), ElementsAre("a", "c"));
  c.Add("a", 10, std::chrono::hours(1));  // replace makes it most recent
  EXPECT_THAT(c.Keys(), ElementsAre("c", "a"));
  EXPECT_THAT(c.Get("a"), Optional(10));
  c.Remove("c");
  c.Remove("absent");
  EXPECT_THAT(c.Keys(), ElementsAre("a"));
}

TEST(LRUExpireCacheTest, EntryIsValidAtItsExpiryInstantAndGoneAfter) {
  clock::FakeClock clk;
  LRUExpireCache<int, std::string> c(4, clk);
  c.Add(1, "x", std::chrono::seconds(10));
  c.Add(2, "zero", clock::Duration(0));
  EXPECT_THAT(c.Get(2), Optional(std::string("zero"))) << "ttl 0 holds while the clock stands";
  clk.Step(std::chrono::seconds(10));
  // Now equals the expiry of 1, and Get removes an entry only when now is strictly later. Entry 2
  // is already past its time but stays listed, since nothing has looked it up since the step.
  EXPECT_THAT(c.Get(1), Optional(std::string("x")));
  EXPECT_THAT(c.Keys(), ElementsAre(2, 1)) << "expired entries stay until Get meets them";
  clk.Step(std::chrono::nanoseconds(1));
  EXPECT_EQ(c.Get(1), std::nullopt);
  EXPECT_THAT(c.Keys(), ElementsAre(2));
}

TEST(LRUExpireCacheDeathTest, RefusesANonPositiveSize) {
  base::InitLogging();  // the fatal message goes to stderr, where the death test reads it
  EXPECT_EXIT((LRUExpireCache<int, int>(0)), ::testing::ExitedWithCode(255), "Must provide a positive size");
  EXPECT_EXIT((LRUExpireCache<int, int>(-3)), ::testing::ExitedWithCode(255), "Must provide a positive size");
}

}  // namespace
}  // namespace unicorv::machinery::util::cache
