/*
 * Checks the watch-cache size table through its three public functions. The sizes are
 * process-wide, so each test starts with InitializeWatchCacheSizes, which also clears what an
 * earlier test left behind.
 */
#include "pkg/registry/cachesize/cachesize.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::registry::cachesize {
namespace {

TEST(WatchCacheSizesTest, DefaultsFromTheMemoryBudget) {
  // A zero budget gives n = 0, so each default falls to its floor: max(5 * 0, 100) = 100 for
  // replicationcontrollers.
  InitializeWatchCacheSizes(0);
  EXPECT_EQ(WatchCacheSizeFor("replicationcontrollers"), 100);
  EXPECT_EQ(WatchCacheSizeFor("endpoints"), 1000);
  EXPECT_EQ(WatchCacheSizeFor("pods"), 1000);
  EXPECT_EQ(WatchCacheSizeFor("apiservices"), 1000);
  EXPECT_EQ(WatchCacheSizeFor("events"), std::nullopt);
  // n = 120000 / 60 = 2000, which lifts each product above its floor, such as 50 * 2000 = 100000
  // for pods.
  InitializeWatchCacheSizes(120000);
  EXPECT_EQ(WatchCacheSizeFor("replicationcontrollers"), 10000);
  EXPECT_EQ(WatchCacheSizeFor("endpoints"), 20000);
  EXPECT_EQ(WatchCacheSizeFor("nodes"), 10000);
  EXPECT_EQ(WatchCacheSizeFor("pods"), 100000);
  EXPECT_EQ(WatchCacheSizeFor("services"), 10000);
  EXPECT_EQ(WatchCacheSizeFor("apiservices"), 10000);
  // A start inside the same process keeps nothing of the one before.
  ASSERT_TRUE(SetWatchCacheSizes({"events#7", "pods#3"}).ok());
  InitializeWatchCacheSizes(0);
  EXPECT_EQ(WatchCacheSizeFor("events"), std::nullopt);
  EXPECT_EQ(WatchCacheSizeFor("pods"), 1000);
}

TEST(WatchCacheSizesTest, OverridesSkipMalformedAndRefuseEmpty) {
  InitializeWatchCacheSizes(0);
  // The valid pods entry comes first, so a malformed one wrongly applied later would replace 5000.
  ASSERT_TRUE(SetWatchCacheSizes({"Pods#5000", "pods", "pods#x", "pods#1#2", "pods# 9", "pods#9 ", "pods#",
                                  "pods#99999999999", "Events#+7"})
                  .ok());
  EXPECT_EQ(WatchCacheSizeFor("pods"), 5000);
  EXPECT_EQ(WatchCacheSizeFor("events"), 7);
  for (const char* empty : {"nodes#0", "nodes#-3"}) {
    base::Status st = SetWatchCacheSizes({empty});
    EXPECT_FALSE(st.ok()) << empty;
    EXPECT_EQ(WatchCacheSizeFor("nodes"), 1000) << empty;
  }
}

}  // namespace
}  // namespace unicorv::pkg::registry::cachesize
