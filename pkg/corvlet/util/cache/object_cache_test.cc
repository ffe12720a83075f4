/*
 * Drives the cache with a fake clock and an updater that returns its own call count, so the value
 * of each Get tells whether the updater ran again.
 */
#include "pkg/corvlet/util/cache/object_cache.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::corvlet::util::cache {
namespace {

using namespace std::chrono_literals;

TEST(ObjectCache, KeepsForTheLifetimeAndRetriesFailures) {
  base::clock::FakeClock clock;
  int calls = 0;
  bool fail = true;
  ObjectCache<int> c(
      [&]() -> base::Result<int> {
        ++calls;
        if (fail) return base::Unavailable("down");
        return calls;
      },
      60s, &clock);
  EXPECT_EQ(c.Get("k").status().message(), "down");
  fail = false;
  // The failed call was counted too, so the first stored value is 2.
  EXPECT_EQ(*c.Get("k"), 2) << "a failure stored nothing";
  clock.Step(60s);
  EXPECT_EQ(*c.Get("k"), 2) << "still within the lifetime";
  clock.Step(1ms);
  EXPECT_EQ(*c.Get("k"), 3);
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::util::cache
