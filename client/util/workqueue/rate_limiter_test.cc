#include "client/util/workqueue/rate_limiter.h"

#include <gtest/gtest.h>

#include "client/util/workqueue/rate_limiting_queue.h"

namespace unicorv::client::util::workqueue {
namespace {

using namespace std::chrono_literals;
using base::clock::Duration;

TEST(ItemExponentialFailureRateLimiter, DoublesPerFailureUpToTheCap) {
  ItemExponentialFailureRateLimiter rl(5ms, 1000s);
  for (int i = 0; i < 18; i++) EXPECT_EQ(rl.When("x"), 5ms * (int64_t{1} << i)) << "failure " << i + 1;
  // 19th and far beyond: capped, no overflow of the power or the count.
  for (int i = 18; i < 1000; i++) ASSERT_EQ(rl.When("x"), 1000s) << "failure " << i + 1;
  EXPECT_EQ(rl.NumRequeues("x"), 1000);
  EXPECT_EQ(rl.NumRequeues("y"), 0);
  EXPECT_EQ(rl.When("y"), 5ms);  // keys are independent
  rl.Forget("x");
  EXPECT_EQ(rl.NumRequeues("x"), 0);
  EXPECT_EQ(rl.When("x"), 5ms);
}

TEST(MaxOfRateLimiter, LargestAnswerAndEveryLimiterRecords) {
  auto fast = std::make_shared<ItemExponentialFailureRateLimiter>(1ms, 1s);
  auto slow = std::make_shared<ItemExponentialFailureRateLimiter>(10ms, 15ms);
  MaxOfRateLimiter rl({fast, slow});
  // fast: 1, 2, 4, 8, 16, 32 ms; slow: 10, 15, 15, ... ms
  for (Duration want : {10ms, 15ms, 15ms, 15ms, 16ms, 32ms}) EXPECT_EQ(rl.When("x"), want);
  EXPECT_EQ(rl.NumRequeues("x"), 6);
  rl.Forget("x");
  EXPECT_EQ(fast->NumRequeues("x"), 0);
  EXPECT_EQ(slow->NumRequeues("x"), 0);

  MaxOfRateLimiter empty({});
  EXPECT_EQ(empty.When("x"), 0s);
  EXPECT_EQ(empty.NumRequeues("x"), 0);
}

TEST(DefaultControllerRateLimiter, BucketBoundsManyKeysAtOnce) {
  base::clock::FakeClock clock;
  auto rl = DefaultControllerRateLimiter(&clock);
  for (int i = 0; i < 100; i++) ASSERT_EQ(rl->When("k" + std::to_string(i)), 5ms) << i;
  EXPECT_EQ(rl->When("k100"), 100ms);
  EXPECT_EQ(rl->When("k101"), 200ms);  // the token is taken even when waited for
  clock.Step(300ms);                   // refills the deficit and one more
  EXPECT_EQ(rl->When("k102"), 5ms);
}

TEST(RateLimitingQueue, BackOffStepsUnderAFakeClock) {
  base::clock::FakeClock clock;
  RateLimitingQueue q(DefaultControllerRateLimiter(&clock), "", &clock);
  // 5, 10 and 20 ms asked for: the earliest wins.
  for (int i = 0; i < 3; i++) q.AddRateLimited("x");
  EXPECT_EQ(q.NumRequeues("x"), 3);
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Step(4ms);
  EXPECT_EQ(q.Len(), 0);
  clock.Step(1ms);
  EXPECT_EQ(q.Get(), "x");
  EXPECT_EQ(clock.Waiters(), 0u);

  // Fails again while held: 40 ms from now.
  q.AddRateLimited("x");
  q.Done("x");
  clock.Step(39ms);
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Step(1ms);
  EXPECT_EQ(q.Get(), "x");
  q.Done("x");

  q.Forget("x");
  EXPECT_EQ(q.NumRequeues("x"), 0);
  q.AddRateLimited("x");
  clock.Step(5ms);
  EXPECT_EQ(q.Get(), "x");
}

}  // namespace
}  // namespace unicorv::client::util::workqueue
