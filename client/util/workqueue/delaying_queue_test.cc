#include "client/util/workqueue/delaying_queue.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace unicorv::client::util::workqueue {
namespace {

using namespace std::chrono_literals;

// Each waiting key holds one armed clock timer, so the fake clock's waiter
// count shows exactly what still waits.
class DelayingQueueTest : public ::testing::Test {
 protected:
  base::clock::FakeClock clock;
  DelayingQueue q{"", &clock};
};

TEST_F(DelayingQueueTest, KeyIsAddedWhenDueAndNotBefore) {
  q.AddAfter("x", 1s);
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Step(999ms);
  EXPECT_EQ(clock.Waiters(), 1u);
  EXPECT_EQ(q.Len(), 0);
  clock.Step(1ms);
  EXPECT_EQ(clock.Waiters(), 0u);
  EXPECT_EQ(q.Get(), "x");  // handed over by the queue's thread
}

TEST_F(DelayingQueueTest, ZeroOrNegativeDelayAddsAtOnce) {
  q.AddAfter("x", 0s);
  q.AddAfter("y", -5s);
  EXPECT_EQ(q.Len(), 2);
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST_F(DelayingQueueTest, EarliestRequestWins) {
  struct Case {
    const char* name;
    base::clock::Duration first, second, due;
  };
  for (const Case& c : {Case{"later-then-earlier", 10s, 1s, 1s}, Case{"earlier-then-later", 1s, 10s, 1s}}) {
    SCOPED_TRACE(c.name);
    base::clock::FakeClock clk;
    DelayingQueue dq{"", &clk};
    dq.AddAfter("x", c.first);
    dq.AddAfter("x", c.second);
    EXPECT_EQ(clk.Waiters(), 1u);  // one timer for the key, never two
    clk.Step(c.due - 1ms);
    EXPECT_EQ(clk.Waiters(), 1u);
    clk.Step(1ms);
    EXPECT_EQ(clk.Waiters(), 0u);  // nothing of the other request remains
    EXPECT_EQ(dq.Get(), "x");
    dq.Done("x");
    EXPECT_EQ(dq.Len(), 0);
  }
}

TEST_F(DelayingQueueTest, ManyKeysComeOutInDueOrder) {
  q.AddAfter("c", 3s);
  q.AddAfter("a", 1s);
  q.AddAfter("b", 2s);
  for (const char* want : {"a", "b", "c"}) {
    clock.Step(1s);
    EXPECT_EQ(q.Get(), want);
  }
}

TEST_F(DelayingQueueTest, ShutDownDropsWaitingKeysAndLaterRequests) {
  q.AddAfter("x", 1s);
  q.ShutDown();
  EXPECT_EQ(clock.Waiters(), 0u);
  q.AddAfter("y", 1s);
  q.AddAfter("z", 0s);
  EXPECT_EQ(clock.Waiters(), 0u);
  clock.Step(2s);
  EXPECT_EQ(q.Get(), std::nullopt);
}

// Many threads asking for keys at once, with the clock moving under them:
// every key arrives (a key asked for again after it fired may come twice),
// and no timer is left behind.
TEST(DelayingQueue, ConcurrentRequestsAllArriveOnce) {
  base::clock::FakeClock clock;
  DelayingQueue q("", &clock);
  constexpr int kThreads = 8, kKeys = 200;
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; t++) {
    adders.emplace_back([&, t] {
      for (int k = 0; k < kKeys; k++) q.AddAfter(std::to_string(k), std::chrono::milliseconds(1 + (k * 7 + t) % 50));
    });
  }
  std::thread stepper([&] {
    for (int i = 0; i < 20; i++) clock.Step(1ms);
  });
  for (auto& t : adders) t.join();
  stepper.join();
  clock.Step(1s);
  EXPECT_EQ(clock.Waiters(), 0u);
  std::set<std::string> seen;
  while (seen.size() < kKeys) {
    auto key = q.Get();
    ASSERT_TRUE(key);
    seen.insert(*key);
    q.Done(*key);
  }
}

TEST(DelayingQueue, RealClockDelivers) {
  DelayingQueue q;
  q.AddAfter("x", 1ms);
  EXPECT_EQ(q.Get(), "x");
}

}  // namespace
}  // namespace unicorv::client::util::workqueue
