#include "pkg/controller/node/rate_limited_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace unicorv::pkg::controller::node {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Drain(RateLimitedTimedQueue& q, std::function<std::pair<bool, clock::Duration>()> answer) {
  std::vector<std::string> seen;
  q.Try([&](const TimedValue& v) {
    seen.push_back(v.Value);
    return answer();
  });
  return seen;
}

TEST(UniqueQueue, ValuesStayKnownUntilRemoved) {
  UniqueQueue q;
  clock::Time t0{};
  EXPECT_TRUE(q.Add({"a", {}, t0, t0 + 2s}));
  EXPECT_TRUE(q.Add({"b", {}, t0, t0 + 1s}));
  EXPECT_FALSE(q.Add({"a", {}, t0, t0}));  // waiting: times unchanged
  TimedValue head;
  ASSERT_TRUE(q.Head(&head));
  EXPECT_EQ(head.Value, "b");
  EXPECT_TRUE(q.RemoveFromQueue("b"));  // acted on: still known
  EXPECT_FALSE(q.Add({"b", {}, t0, t0}));
  EXPECT_FALSE(q.RemoveFromQueue("b"));
  EXPECT_TRUE(q.Remove("b"));  // known only in the set
  EXPECT_FALSE(q.Remove("b"));
  EXPECT_TRUE(q.Add({"b", {}, t0, t0 + 3s}));
  EXPECT_TRUE(q.Replace({"b", {}, t0, t0}));
  EXPECT_FALSE(q.Replace({"zz", {}, t0, t0}));
  ASSERT_TRUE(q.Get(&head));
  EXPECT_EQ(head.Value, "b");
  ASSERT_TRUE(q.Get(&head));
  EXPECT_EQ(head.Value, "a");
  EXPECT_EQ(head.ProcessAt, t0 + 2s);
  EXPECT_FALSE(q.Get(&head));
  EXPECT_TRUE(q.Add({"a", {}, t0, t0}));
  q.Clear();
  EXPECT_FALSE(q.Head(&head));
  EXPECT_TRUE(q.Add({"a", {}, t0, t0}));
}

TEST(RateLimitedTimedQueue, TryActsOnDueValuesWithinTheLimiter) {
  clock::FakeClock clk;
  RateLimitedTimedQueue q(1, &clk);  // one token, then one per second
  EXPECT_TRUE(Drain(q, [] { return std::pair{true, clock::Duration{}}; }).empty());  // empty: no token taken
  EXPECT_TRUE(q.Add("a", std::string("uid-a")));
  EXPECT_TRUE(q.Add("b", std::string("uid-b")));
  EXPECT_EQ(Drain(q, [] { return std::pair{true, clock::Duration{}}; }).size(), 1u);
  EXPECT_FALSE(q.Add("a", {}));  // acted on
  EXPECT_FALSE(q.Add("b", {}));  // waiting
  EXPECT_TRUE(Drain(q, [] { return std::pair{true, clock::Duration{}}; }).empty());  // no token
  clk.Step(1s);
  EXPECT_EQ(Drain(q, [] { return std::pair{true, clock::Duration{}}; }).size(), 1u);
  TimedValue head;
  EXPECT_FALSE(q.Head(&head));
}

TEST(RateLimitedTimedQueue, NotDoneComesBackAfterItsDelay) {
  clock::FakeClock clk;
  RateLimitedTimedQueue q(100, &clk);
  q.Add("a", {});
  auto checked = clk.Now();
  EXPECT_EQ(Drain(q, [] { return std::pair{false, clock::Duration(5s)}; }), std::vector<std::string>{"a"});
  TimedValue head;
  ASSERT_TRUE(q.Head(&head));
  EXPECT_EQ(head.ProcessAt, checked + 5s + 1ns);
  EXPECT_EQ(head.AddedAt, checked);
  clk.Step(4s);
  EXPECT_TRUE(Drain(q, [] { return std::pair{true, clock::Duration{}}; }).empty());
  clk.Step(2s);
  EXPECT_EQ(Drain(q, [] { return std::pair{true, clock::Duration{}}; }), std::vector<std::string>{"a"});
}

// Looking at a head that is not due yet costs a token: a value added right
// after waits for the next one.
TEST(RateLimitedTimedQueue, HeadNotYetDueSpendsAToken) {
  clock::FakeClock clk;
  RateLimitedTimedQueue q(1, &clk);
  q.Add("later", {});
  ASSERT_EQ(Drain(q, [] { return std::pair{false, clock::Duration(1h)}; }).size(), 1u);
  clk.Step(1s);
  EXPECT_TRUE(Drain(q, [] { return std::pair{true, clock::Duration{}}; }).empty());  // not due: token spent
  q.Add("now", {});
  EXPECT_TRUE(Drain(q, [] { return std::pair{true, clock::Duration{}}; }).empty());
  clk.Step(1s);
  EXPECT_EQ(Drain(q, [] { return std::pair{true, clock::Duration{}}; }), std::vector<std::string>{"now"});
}

TEST(RateLimitedTimedQueue, SwapLimiter) {
  clock::FakeClock clk;
  RateLimitedTimedQueue q(1, &clk);
  q.Add("a", {});
  q.Add("b", {});
  q.Add("c", {});
  auto act = [] { return std::pair{true, clock::Duration{}}; };
  ASSERT_EQ(Drain(q, act).size(), 1u);  // the token is spent
  q.SwapLimiter(1);                      // same rate: same limiter
  EXPECT_TRUE(Drain(q, act).empty());
  q.SwapLimiter(0);
  clk.Step(10s);
  EXPECT_TRUE(Drain(q, act).empty());  // never admits
  EXPECT_EQ(q.Rate(), 0);
  // Back to the configured rate of 1: a real change although the never
  // limiter reports 1; the new bucket starts with its token taken.
  q.SwapLimiter(1);
  EXPECT_EQ(q.Rate(), 1);
  EXPECT_TRUE(Drain(q, act).empty());
  clk.Step(1s);
  EXPECT_EQ(Drain(q, act).size(), 1u);
  q.SwapLimiter(-3);
  clk.Step(5s);
  EXPECT_TRUE(Drain(q, act).empty());
}

// On the real clock the new bucket refills between any two looks at it:
// the swap out of the never-admitting limiter must still end, having taken
// the one token.
TEST(RateLimitedTimedQueue, SwapOutOfTheNeverLimiterEndsOnTheRealClock) {
  auto* q = new RateLimitedTimedQueue(0.1f, nullptr);
  q->SwapLimiter(0);
  auto swapped = std::make_shared<std::promise<void>>();
  std::thread([q, swapped] {
    q->SwapLimiter(0.1f);
    swapped->set_value();
  }).detach();
  if (swapped->get_future().wait_for(60s) != std::future_status::ready) {
    FAIL() << "SwapLimiter(0.1) out of the never limiter did not return";  // q stays: the thread still uses it
  }
  EXPECT_EQ(q->Rate(), 0.1f);
  q->Add("a", {});
  EXPECT_TRUE(Drain(*q, [] { return std::pair{true, clock::Duration{}}; }).empty()) << "the token was carried over";
  delete q;
}

}  // namespace
}  // namespace unicorv::pkg::controller::node
