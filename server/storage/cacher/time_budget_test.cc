/*
 * Steps a fake clock by hand to check the budget to the millisecond without sleeping. The checks
 * form one sequence: each starts from the budget and the part of a second the one before left.
 */
#include "server/storage/cacher/time_budget.h"

#include <gtest/gtest.h>

namespace unicorv::server::storage::cacher {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TimeBudgetTest, GrowsEachSecondUpToTheCapAndIsTakenWhole) {
  base::clock::FakeClock clock;
  TimeBudget b(&clock);
  EXPECT_EQ(b.TakeAvailable(), milliseconds(0));
  clock.Step(milliseconds(999));
  EXPECT_EQ(b.TakeAvailable(), milliseconds(0));
  clock.Step(milliseconds(1));
  EXPECT_EQ(b.TakeAvailable(), milliseconds(50));
  EXPECT_EQ(b.TakeAvailable(), milliseconds(0));  // taken whole
  // Ten periods at 50 ms would be 500 ms; the cap leaves 100.
  clock.Step(seconds(10));
  EXPECT_EQ(b.TakeAvailable(), milliseconds(100));  // capped

  // The clock stands still here, so only returned time can be taken.
  b.ReturnUnused(milliseconds(30));
  b.ReturnUnused(milliseconds(-5));  // ignored
  EXPECT_EQ(b.TakeAvailable(), milliseconds(30));
  b.ReturnUnused(milliseconds(500));
  EXPECT_EQ(b.TakeAvailable(), milliseconds(100));
  // Part of a second carries over to the next refresh.
  clock.Step(milliseconds(1500));
  EXPECT_EQ(b.TakeAvailable(), milliseconds(50));
  clock.Step(milliseconds(500));
  EXPECT_EQ(b.TakeAvailable(), milliseconds(50));
}

}  // namespace
}  // namespace unicorv::server::storage::cacher
