#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/util/flowcontrol/backoff.h"
#include "client/util/flowcontrol/throttle.h"

namespace unicorv::client::util::flowcontrol {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucket, BurstThenRefillAtRate) {
  base::clock::FakeClock clock;
  auto rl = NewTokenBucketRateLimiterWithClock(5, 10, &clock);
  ASSERT_TRUE(rl.ok()) << rl.status().ToString();
  EXPECT_EQ((*rl)->Saturation(), 0);
  for (int i = 0; i < 10; i++) EXPECT_TRUE((*rl)->TryAccept()) << i;
  EXPECT_FALSE((*rl)->TryAccept());
  EXPECT_EQ((*rl)->Saturation(), 1);
  clock.Step(199ms);
  EXPECT_FALSE((*rl)->TryAccept());
  clock.Step(1ms);
  EXPECT_TRUE((*rl)->TryAccept());
  EXPECT_FALSE((*rl)->TryAccept());
  EXPECT_FLOAT_EQ((*rl)->QPS(), 5);
}

TEST(TokenBucket, ReserveTakesTheTokenAndTellsTheWait) {
  base::clock::FakeClock clock;
  auto rl = *NewTokenBucketRateLimiterWithClock(10, 2, &clock);
  EXPECT_EQ(rl->Reserve(), 0ms);
  EXPECT_EQ(rl->Reserve(), 0ms);
  EXPECT_EQ(rl->Reserve(), 100ms);
  EXPECT_EQ(rl->Reserve(), 200ms);  // behind the reservation before it
  EXPECT_FALSE(rl->TryAccept());
  clock.Step(300ms);
  EXPECT_EQ(rl->Reserve(), 0ms);
  EXPECT_EQ(FakeAlwaysRateLimiter().Reserve(), 0ms);
}

// A rate so low that the wait for a token is past what a duration holds is
// the longest wait a clock can add to a time, not a wrapped number.
TEST(TokenBucket, AWaitPastTheDurationRangeIsTheLongestOne) {
  base::clock::FakeClock clock;
  auto rl = *NewTokenBucketRateLimiterWithClock(1e-12f, 1, &clock);
  EXPECT_EQ(rl->Reserve(), 0ms);
  const auto wait = rl->Reserve();
  EXPECT_GT(wait, std::chrono::hours(24 * 365 * 50));
  EXPECT_GT(clock.Now() + wait, clock.Now());
  EXPECT_GE(rl->Reserve(), wait);
}

TEST(TokenBucket, AcceptWaitsForItsTokenInTurn) {
  base::clock::FakeClock clock;
  auto rl = *NewTokenBucketRateLimiterWithClock(2, 1, &clock);
  rl->Accept();  // the full bucket's token, at once
  std::atomic<int> done{0};
  std::thread a([&] {
    rl->Accept();
    done++;
  });
  clock.BlockUntilWaiters(1);
  EXPECT_EQ(done.load(), 0);
  clock.Step(499ms);
  EXPECT_EQ(done.load(), 0);
  clock.Step(1ms);
  a.join();
  EXPECT_EQ(done.load(), 1);
}

TEST(TokenBucket, RefusesBucketsThatNeverFill) {
  for (auto [qps, burst] : {std::pair<float, int>{1, 0}, {1, -1}, {0, 10}, {-1, 10}}) {
    auto rl = NewTokenBucketRateLimiter(qps, burst);
    EXPECT_FALSE(rl.ok()) << qps << " " << burst;
  }
}

TEST(NeverRateLimiter, AcceptReturnsOnlyAfterStop) {
  auto rl = NewFakeNeverRateLimiter();
  EXPECT_FALSE(rl->TryAccept());
  std::atomic<bool> passed{false};
  std::thread t([&] {
    rl->Accept();
    passed = true;
  });
  EXPECT_FALSE(passed.load());
  rl->Stop();
  t.join();
  EXPECT_TRUE(passed.load());
  EXPECT_FALSE(rl->TryAccept());
  rl->Accept();  // released for good
}

TEST(Backoff, DoublesToTheCapAndStartsOverAfterAQuietPeriod) {
  base::clock::FakeClock clock;
  Backoff b(1s, 8s, &clock);
  EXPECT_EQ(b.Get("k"), 0s);
  EXPECT_FALSE(b.IsInBackOffSince("k", clock.Now()));
  EXPECT_FALSE(b.IsInBackOffSinceUpdate("k", clock.Now()));
  std::vector<Duration> got;
  for (int i = 0; i < 5; i++) {
    b.Next("k", clock.Now());
    got.push_back(b.Get("k"));
  }
  EXPECT_EQ(got, (std::vector<Duration>{1s, 2s, 4s, 8s, 8s}));
  // A pause of exactly twice the maximum still doubles; one more nanosecond
  // starts over.
  Time last = clock.Now();
  b.Next("k", last + 16s);
  EXPECT_EQ(b.Get("k"), 8s);
  clock.Step(1s);
  b.Next("k", clock.Now() + 16s + 1ns);
  EXPECT_EQ(b.Get("k"), 1s);
}

TEST(Backoff, ADelayAtOrBelowZeroNeverGrowsAndOneAboveTheCapFallsToIt) {
  struct Case {
    Duration initial, max, after;  // the delay after many failures
  };
  const std::vector<Case> cases = {
      {-10s, 60s, -10s},
      {0s, 60s, 0s},
      {90s, 60s, 60s},
  };
  for (const auto& c : cases) {
    base::clock::FakeClock clock;
    Backoff b(c.initial, c.max, &clock);
    for (int i = 0; i < 100; i++) b.Next("k", clock.Now());
    EXPECT_EQ(b.Get("k"), c.after) << c.initial.count() << " " << c.max.count();
  }
}

TEST(Backoff, InBackOffSinceAnEvent) {
  base::clock::FakeClock clock;
  Backoff b(10s, 60s, &clock);
  Time t = clock.Now();
  b.Next("k", t);
  EXPECT_TRUE(b.IsInBackOffSince("k", t));
  clock.Step(9s);
  EXPECT_TRUE(b.IsInBackOffSince("k", t));
  EXPECT_TRUE(b.IsInBackOffSinceUpdate("k", t + 9s));
  clock.Step(1s);
  EXPECT_FALSE(b.IsInBackOffSince("k", t));
  EXPECT_FALSE(b.IsInBackOffSinceUpdate("k", t + 10s));
  b.Reset("k");
  EXPECT_EQ(b.Get("k"), 0s);
}

TEST(Backoff, GCKeepsEntriesUpToTwiceTheMaximum) {
  base::clock::FakeClock clock;
  Backoff b(1s, 5s, &clock);
  b.Next("old", clock.Now());
  clock.Step(1ns);
  b.Next("edge", clock.Now());
  clock.Step(10s);
  b.GC();
  EXPECT_EQ(b.Get("old"), 0s);
  EXPECT_EQ(b.Get("edge"), 1s);
}

}  // namespace
}  // namespace unicorv::client::util::flowcontrol
